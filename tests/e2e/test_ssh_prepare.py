"""`tarvick ssh-prepare`, the host end of the SSH preparation session, driven
as the server's client drives it: length-prefixed JSON messages on its
standard input, answers read from its standard output."""

import json
import os
import select
import shutil
import struct
import subprocess
import time

import pytest

from conftest import require

BUILD = "0.0.4"
# Wherever R lives, but no `ir` and no `uv`: the host has no R package
# resolver.
HOST_PATH = "/usr/bin:/bin"


def frame(message):
    payload = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">I", len(payload)) + payload


def open_message(workspace, version=3, build=BUILD, r_home=None, python=None):
    return {"Open": {"version": version, "build": build, "workspace": str(workspace),
                     "selections": {"r_home": r_home, "python": python}}}


class Host:
    """A running `ssh-prepare` with a reader of its frames that never waits
    past a deadline."""

    def __init__(self, tarvick, workspace, env_changes=None, command=None):
        env = {k: v for k, v in os.environ.items() if k not in ("RETICULATE_PYTHON", "R_HOME")}
        env["PATH"] = HOST_PATH
        env.update(env_changes or {})
        self.process = subprocess.Popen(command or [str(tarvick), "ssh-prepare"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=workspace, env=env)
        self.buffer = b""

    def send(self, message):
        self.process.stdin.write(frame(message))
        self.process.stdin.flush()

    def _fill(self, size, deadline, what):
        fd = self.process.stdout.fileno()
        while len(self.buffer) < size:
            left = deadline - time.monotonic()
            assert left > 0, f"timed out waiting for {what}; stderr so far unavailable"
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            assert chunk, f"ssh-prepare ended its output while {what} was expected: {self.stderr_after_exit()}"
            self.buffer += chunk

    def receive(self, what, timeout=60):
        deadline = time.monotonic() + timeout
        self._fill(4, deadline, what)
        (length,) = struct.unpack(">I", self.buffer[:4])
        self._fill(4 + length, deadline, what)
        payload, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
        return json.loads(payload)

    def close_input(self):
        self.process.stdin.close()
        # communicate() would flush it again.
        self.process.stdin = None

    def finish(self, timeout=30):
        """Exit status, all remaining output and standard error."""
        try:
            rest, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            pytest.fail(f"ssh-prepare did not exit within {timeout} s")
        return self.process.returncode, self.buffer + rest, err.decode()

    def stderr_after_exit(self):
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            return "(still running)"
        return self.process.stderr.read().decode()


@pytest.fixture
def host_r():
    found = shutil.which("R", path=HOST_PATH)
    require(found is not None, f"R on {HOST_PATH}")
    home = subprocess.run([found, "RHOME"], capture_output=True, text=True, timeout=60).stdout.strip()
    return home


def test_a_scripted_session_gets_its_answers_in_order_and_ends_with_closed(tarvick, tmp_path, host_r):
    host = Host(tarvick, tmp_path)
    host.send(open_message(tmp_path))
    assert host.receive("Hello") == {"Hello": {"version": 3, "build": BUILD}}
    discovery = host.receive("the discovery's completion")
    assert discovery == {"Completed": {"id": 0, "result": {"Ok": {
        "managed": True, "selections": {"r_home": host_r, "python": None}}}, "control": None, "confirmed": True}}

    host.send({"Run": {"id": 1, "operation": "Bootstrap"}})
    assert host.receive("the Bootstrap completion") == {"Completed": {
        "id": 1, "result": {"Err": "remote dynamic environment resolution is unavailable"}, "control": None,
        "confirmed": True}}
    # A control for an id that is not running is answered at once, false.
    host.send({"Control": {"id": 7, "control": "Interrupted"}})
    assert host.receive("the control's answer") == {"Controlled": {"id": 7, "result": {"Ok": False}}}
    host.send({"Run": {"id": 4, "operation": {"R": {"requirements": ["cli"]}}}})
    assert host.receive("the R completion") == {"Completed": {
        "id": 4, "result": {"Err": "remote R bootstrap has not been prepared"}, "control": None, "confirmed": True}}
    host.send("Close")
    assert host.receive("Closed") == "Closed"
    host.close_input()
    status, rest, err = host.finish()
    assert (status, rest, err) == (0, b"", "")


def test_the_client_selections_become_the_hosts_r_home_and_python(tarvick, tmp_path, host_r):
    host = Host(tarvick, tmp_path)
    host.send(open_message(tmp_path, r_home=host_r, python="/opt/python/bin/python3"))
    assert host.receive("Hello") == {"Hello": {"version": 3, "build": BUILD}}
    discovery = host.receive("the discovery's completion")
    assert discovery["Completed"]["result"] == {"Ok": {
        "managed": False, "selections": {"r_home": host_r, "python": "/opt/python/bin/python3"}}}
    # A user-selected Python refuses managed Python work, and the session
    # goes on.
    host.send({"Run": {"id": 2, "operation": {"Python": {"requirements": {"packages": ["numpy"]}, "r": None}}}})
    assert host.receive("the Python completion")["Completed"]["result"] == {"Err": (
        "managed Python requirements are disabled because the session uses a user-selected Python environment")}
    host.send("Close")
    assert host.receive("Closed") == "Closed"
    host.close_input()
    assert host.finish()[0] == 0


def test_a_host_error_naming_a_path_that_is_not_utf8_reaches_the_client_readable(tarvick, tmp_path):
    # An R_HOME with a Latin-1 byte (0xE9) that names no R installation: the
    # discovery fails with the host's own text, which names the path. Python's
    # reader refuses a payload that is not UTF-8, as the server's client does.
    home = "/opt/R-caf\udce9"
    host = Host(tarvick, tmp_path, {"R_HOME": home})
    host.send(open_message(tmp_path))
    assert host.receive("Hello") == {"Hello": {"version": 3, "build": BUILD}}
    shown = "/opt/R-caf\ufffd"
    assert host.receive("the discovery's completion") == {"Completed": {"id": 0, "result": {"Err": (
        f"R was not found at R_HOME `{shown}`: `{shown}/bin/Rscript` does not exist; unset R_HOME or point it at an "
        "R installation")}, "control": None, "confirmed": True}}
    host.send("Close")
    assert host.receive("Closed") == "Closed"
    host.close_input()
    status, rest, err = host.finish()
    assert (status, rest, err) == (0, b"", "")


REFUSED_OPENINGS = [
    ("another protocol version", lambda ws: [open_message(ws, version=2)],
     "incompatible SSH preparation protocol or Tarvick build"),
    ("another build", lambda ws: [open_message(ws, build="0.0.3")],
     "incompatible SSH preparation protocol or Tarvick build"),
    ("a first message that is not Open", lambda ws: [{"Run": {"id": 1, "operation": "Bootstrap"}}],
     "expected SSH preparation open"),
    ("a NUL in the R home selection", lambda ws: [open_message(ws, r_home="/usr/lib/R\u0000x")],
     "remote R_HOME selection must not contain NUL"),
    ("a NUL in the Python selection", lambda ws: [open_message(ws, python="py\u0000")],
     "remote RETICULATE_PYTHON selection must not contain NUL"),
    ("a workspace that is not absolute", lambda ws: [open_message("relative/dir")],
     "target.workspace must be an absolute remote directory path"),
]


@pytest.mark.parametrize("case,messages,text", REFUSED_OPENINGS, ids=[c[0] for c in REFUSED_OPENINGS])
def test_a_refused_opening_writes_nothing_and_exits_1(tarvick, tmp_path, case, messages, text):
    host = Host(tarvick, tmp_path)
    for message in messages(tmp_path):
        host.send(message)
    status, out, err = host.finish()
    assert (status, out, err) == (1, b"", text + "\n"), case


def test_without_open_in_30_seconds_the_host_gives_up_silently(tarvick, tmp_path):
    host = Host(tarvick, tmp_path)
    started = time.monotonic()
    # Input stays open and silent.
    try:
        host.process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        host.process.kill()
        pytest.fail("ssh-prepare still waited for Open after 60 s")
    host.close_input()
    status, out, err = host.finish()
    assert status == 1 and out == b""
    assert err == "truncated SSH frame length: target operation deadline exceeded\n"
    assert time.monotonic() - started >= 29


SESSION_FAILURES = [
    ("a request id not above the last", [{"Run": {"id": 5, "operation": "Bootstrap"}},
                                         {"Run": {"id": 3, "operation": "Bootstrap"}}],
     ["Completed"], "unexpected SSH preparation request"),
    ("a second Open", [open_message("/")], [], "unexpected SSH preparation request"),
    ("input ending without Close", None, [],
     "truncated SSH frame length: failed to fill whole buffer"),
]


@pytest.mark.parametrize("case,messages,answers,text", SESSION_FAILURES, ids=[c[0] for c in SESSION_FAILURES])
def test_a_failed_session_ends_without_closed_and_exits_1(tarvick, tmp_path, host_r, case, messages, answers,
                                                          text):
    host = Host(tarvick, tmp_path)
    host.send(open_message(tmp_path))
    host.receive("Hello")
    assert host.receive("the discovery")["Completed"]["id"] == 0
    for message in messages or []:
        host.send(message)
    for answer in answers:
        assert answer in host.receive(f"a {answer}")
    host.close_input()
    status, rest, err = host.finish()
    assert status == 1, case
    assert rest == b"", f"{case}: nothing after the failure, no Closed: {rest!r}"
    assert err == text + "\n", case


def test_the_session_runs_across_a_real_ssh_connection(tarvick, tmp_path, host_r, sshd_target):
    # The remote command as the server builds it: the target's command word
    # and the subcommand, each quoted for the remote shell.
    command = ["ssh", "-T", "-o", "BatchMode=yes", "--", sshd_target.alias, f"'{tarvick}' 'ssh-prepare'"]
    host = Host(tarvick, tmp_path, {"PATH": f"{sshd_target.bin_dir}:{HOST_PATH}"}, command=command)
    host.send(open_message(tmp_path))
    assert host.receive("Hello over ssh") == {"Hello": {"version": 3, "build": BUILD}}
    discovery = host.receive("the discovery over ssh")["Completed"]
    assert discovery["id"] == 0 and discovery["confirmed"] is True
    assert discovery["result"]["Ok"]["selections"]["r_home"] == host_r
    host.send("Close")
    assert host.receive("Closed over ssh") == "Closed"
    host.close_input()
    status, rest, err = host.finish()
    assert (status, rest) == (0, b""), err
