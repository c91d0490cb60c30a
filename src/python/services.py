# The console hooks of the worker's Python: standard output and error,
# `input` and SIGINT go to the worker's console protocol, but only in the
# worker process and on its main thread. Child processes and other threads
# keep Python's own streams and input. Runs once in the namespace of
# `_tarvick_services`, whose methods `write`, `diagnostic`, `readline` and
# `interrupt` the worker has added before.
import builtins as _builtins
import os as _os
import signal as _signal
import sys as _sys
import threading as _threading

_recorded_pid = _os.getpid()
_recorded_thread = _threading.get_ident()
_recorded_input = _builtins.input


def _managed():
    return _os.getpid() == _recorded_pid and _threading.get_ident() == _recorded_thread


class ConsoleStream:
    """A standard stream that publishes to the console on the main thread."""

    def __init__(self, target, publish):
        self._target = target
        self._publish = publish

    def write(self, text):
        if _managed():
            self._publish(text)
            return len(text)
        return self._target.write(text)

    def flush(self):
        if not _managed():
            self._target.flush()
            return
        # `buffer` and other threads write to the target, whose own buffer
        # holds them until flushed; the console itself keeps nothing back.
        try:
            self._target.flush()
        except (OSError, ValueError):
            pass

    def isatty(self):
        return True if _managed() else self._target.isatty()

    def close(self):
        pass

    def __getattr__(self, name):
        return getattr(self._target, name)


def console_input(prompt=""):
    if _managed():
        return readline(str(prompt))
    return _recorded_input(prompt)


def install_interrupt():
    _signal.signal(_signal.SIGINT, interrupt)


_sys.stdout = ConsoleStream(_sys.stdout, write)
_sys.stderr = ConsoleStream(_sys.stderr, diagnostic)
_builtins.input = console_input
install_interrupt()
