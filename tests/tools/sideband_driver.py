"""Drives `tarvick worker` without the relay or the server: starts it with
the two sideband descriptors and piped standard streams, sends server
messages, reads worker messages, sends SIGINT and plays the host for
resolver requests. Python standard library only."""

import base64
import json
import os
import select
import signal
import struct
import subprocess
import time


class WorkerExited(Exception):
    """The worker closed its sideband before the expected message came."""


class SidebandDriver:
    def __init__(self, tarvick, env=None, cwd=None, r_home="/usr/lib/R"):
        to_worker_r, self._to_worker = os.pipe()
        self._from_worker, from_worker_w = os.pipe()
        environment = dict(os.environ if env is None else env)
        environment.pop("LD_LIBRARY_PATH", None)
        environment.setdefault("R_HOME", r_home)
        environment["TARVICK_SIDEBAND_READ_FD"] = str(to_worker_r)
        environment["TARVICK_SIDEBAND_WRITE_FD"] = str(from_worker_w)
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [str(tarvick), "worker"], env=environment, cwd=cwd, pass_fds=(to_worker_r, from_worker_w),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(to_worker_r)
        os.close(from_worker_w)
        self._buffer = b""
        self.closed = False

    # ---- the sideband

    def send(self, message):
        self.write_raw((json.dumps(message, separators=(",", ":")) + "\n").encode())

    @property
    def sideband_write_fd(self):
        return self._to_worker

    def write_raw(self, data: bytes):
        """Writes bytes to the sideband as they are, a message or part of one."""
        os.write(self._to_worker, data)

    def evaluate(self, source, language="r"):
        self.send({"kind": "evaluate", "language": language, "source": source})

    def read(self, timeout=60):
        """The next worker message; WorkerExited when the sideband ends."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no worker message within %s s" % timeout)
            ready, _, _ = select.select([self._from_worker], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_worker, 65536)
            if not chunk:
                self.closed = True
                raise WorkerExited("worker sideband closed")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def until(self, kind, timeout=60, host=None):
        """Messages up to and including the first of `kind`. `host`, when
        given, answers resolver requests: called with the request, it returns
        the server message to send back."""
        seen = []
        while True:
            message = self.read(timeout)
            seen.append(message)
            if host is not None and message["kind"] in ("resolve_r", "resolve_python", "resolve_python_version"):
                self.send(host(message))
            if message["kind"] == kind:
                return seen

    def cell(self, source, language="r", timeout=60, host=None):
        """Evaluates one cell; its messages up to and including `completed`."""
        self.evaluate(source, language)
        return self.until("completed", timeout, host)

    # ---- the standard streams and signals

    def close_stdin(self):
        self.process.stdin.close()

    def write_stdin(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def finish(self, timeout=30):
        """Closes the sideband and standard input; exit status and the
        standard streams."""
        if self._to_worker >= 0:
            os.close(self._to_worker)
        self._to_worker = -1
        if self.process.stdin is not None:
            if not self.process.stdin.closed:
                self.process.stdin.close()
            self.process.stdin = None
        try:
            out, err = self.process.communicate(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            os.close(self._from_worker)
            self._from_worker = -1
        return self.process.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        for fd in (self._to_worker, self._from_worker):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self._to_worker = self._from_worker = -1


def output_of(messages, kind="console_output"):
    """The data of all messages of one kind, joined."""
    return "".join(m["data"] for m in messages if m["kind"] == kind)


def start_worker(tarvick, **kwargs):
    """A worker that has sent its first message, which must be `ready`."""
    driver = SidebandDriver(tarvick, **kwargs)
    try:
        first = driver.read(60)
    except BaseException:
        driver.close()
        raise
    if first != {"kind": "ready"}:
        driver.close()
        raise AssertionError("first worker message was %r" % (first,))
    return driver


def png_size(data):
    """Width and height of a base64 PNG, from its IHDR chunk."""
    raw = base64.b64decode(data, validate=True)
    if raw[:8] != b"\x89PNG\r\n\x1a\n" or raw[12:16] != b"IHDR":
        raise ValueError("not a PNG image")
    return struct.unpack(">II", raw[16:24])
