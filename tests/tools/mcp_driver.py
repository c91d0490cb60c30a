"""Drives `tarvick serve` as an MCP client would, one JSON-RPC message per
line over its standard input and output. Python standard library only."""

import fcntl
import json
import os
import select
import subprocess
import termios
import time

INITIALIZE = {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "tests", "version": "1"}}


# The number of the `read` system call, as /proc/<pid>/task/<tid>/syscall
# shows it.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63}[os.uname().machine]


def _link(path):
    try:
        return os.readlink(path)
    except FileNotFoundError:
        return None


def compact(message) -> bytes:
    return json.dumps(message, separators=(",", ":")).encode()


def no_target_notice(directory) -> bytes:
    """What `serve --no-sandbox` says on standard error when it starts in
    `directory` and finds no configuration there: its cells run on this host."""
    return (b"tarvick: no .agents/tarvick/config.yaml in " + os.fsencode(os.path.realpath(directory))
            + b", so no target is configured: with --no-sandbox, cells run on this host without a sandbox\n")


class McpSession:
    def __init__(self, tarvick, cwd, args=("--no-sandbox",), env=None, own_process_group=False, user=None):
        """`user`: the numeric user (and group) the server runs as, with no
        supplementary groups; this process's own when None."""
        environment = dict(os.environ)
        # Settings the server reads from its environment come from the test
        # alone, never from the shell that runs the suite.
        for setting in ("TARVICK_LANGUAGES", "TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"):
            environment.pop(setting, None)
        # A variable given as None is left out of the server's environment.
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        # The test suite's R home without a resolver (tests/e2e/conftest.py).
        serve_r_home = environment.pop("TARVICK_TEST_SERVE_R_HOME", None)
        if serve_r_home and "R_HOME" not in environment:
            environment["R_HOME"] = serve_r_home
        identity = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.process = subprocess.Popen([str(tarvick), "serve", *args], cwd=cwd, env=environment,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=own_process_group, **identity)
        self.cwd = cwd
        self.args = tuple(args)
        self._buffer = b""
        self._next_id = 1

    def write(self, raw: bytes, timeout=30):
        """Writes all of `raw` to the server's standard input; fails when the
        server has not taken it within `timeout` seconds (a server that stops
        reading must not hang the client in a full pipe)."""
        fd = self.process.stdin.fileno()
        rest = memoryview(raw)
        deadline = time.monotonic() + timeout
        os.set_blocking(fd, False)
        try:
            while rest:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the server did not read its input within %s s: %d of %d bytes unwritten"
                                       % (timeout, len(rest), len(raw)))
                _, ready, _ = select.select([], [fd], [], left)
                if ready:
                    try:
                        rest = rest[os.write(fd, rest):]
                    except BlockingIOError:
                        pass
        finally:
            os.set_blocking(fd, True)

    def notify(self, method, params=None):
        message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self.write(compact(message) + b"\n")

    def request(self, method, params=None, timeout=30):
        """Sends a request and returns the raw line of its answer."""
        request_id = self._next_id
        self._next_id += 1
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.write(compact(message) + b"\n", timeout)
        return self.read_line(timeout)

    def initialize(self, version="2025-06-18"):
        line = self.request("initialize", dict(INITIALIZE, protocolVersion=version))
        self.notify("notifications/initialized")
        return line

    def call_send(self, arguments, timeout=30):
        return json.loads(self.request("tools/call", {"name": "send", "arguments": arguments}, timeout))

    def read_line(self, timeout=30) -> bytes:
        """The next line the server wrote, without its line feed."""
        deadline = time.monotonic() + timeout
        out = self.process.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer within %s s" % timeout)
            ready, _, _ = select.select([out], [], [], left)
            if ready:
                chunk = os.read(out, 65536)
                if not chunk:
                    raise EOFError("server closed its standard output")
                self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line

    def pending_output(self, wait=0.3) -> bytes:
        """Whatever the server writes within `wait` seconds."""
        out = self.process.stdout.fileno()
        ready, _, _ = select.select([out], [], [], wait)
        if ready:
            self._buffer += os.read(out, 65536)
        data, self._buffer = self._buffer, b""
        return data

    def wait_until_input_read(self, timeout=30):
        """Waits until the server has handled everything written to it so
        far: its standard input is drained and one of its threads is blocked
        reading it again. The server reads its next line only once it has
        handled the one before, so a blocked read means the last line took
        effect, however late the client reads the answers (Linux: the pipe's
        fill level and each thread's current system call)."""
        deadline = time.monotonic() + timeout
        pipe = "pipe:[%d]" % os.fstat(self.process.stdin.fileno()).st_ino
        proc = "/proc/%d" % self.process.pid
        while time.monotonic() < deadline:
            unread = fcntl.ioctl(self.process.stdin.fileno(), termios.FIONREAD, b"\0\0\0\0")
            if int.from_bytes(unread, "little") == 0:
                # A blocked read shows as "<read's number> <fd in hex> ...";
                # a running thread shows "running".
                reads = {"%d %#x" % (READ_SYSCALL, int(fd)) for fd in os.listdir(proc + "/fd")
                         if _link(proc + "/fd/" + fd) == pipe}
                for task in os.listdir(proc + "/task"):
                    try:
                        with open("%s/task/%s/syscall" % (proc, task)) as call:
                            if " ".join(call.read().split()[:2]) in reads:
                                return
                    except FileNotFoundError:
                        pass
            time.sleep(0.002)
        raise TimeoutError("the server did not come back to read its input within %s s" % timeout)

    def close(self, timeout=30):
        """Closes standard input and returns (status, rest of stdout, stderr)."""
        # Without input, communicate closes standard input first.
        rest, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, self._buffer + rest, err
