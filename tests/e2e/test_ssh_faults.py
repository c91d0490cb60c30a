"""Faults of an SSH target through `tarvick serve`, with a stand-in `ssh`
first on the server's PATH (tests/standins/ssh/ssh) that logs each
of its invocations: a launch whose retirement cannot be confirmed breaks the
session for good without `ssh` ever being started again, and a preparation
session that never answers ends the start-up after its deadline with its
`ssh` killed and reaped."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import ROOT
from mcp_driver import McpSession

FAULT_SSH = ROOT / "tests" / "standins" / "ssh" / "ssh"
HOST = "fault-host"
BROKEN = f"SSH target '{HOST}' retirement is unconfirmed; this session cannot start a replacement"
# How long the preparation session waits for the host's greeting and
# discovery.
SETUP_DEADLINE = 30


class FaultTarget:
    """A project whose target is an SSH host reached only through the
    stand-in `ssh`, and the stand-in's log."""

    def __init__(self, tarvick, tmp_path, mode):
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        (bin_dir / "ssh").symlink_to(FAULT_SSH)
        self.project = tmp_path / "project"
        config = self.project / ".agents" / "tarvick" / "config.yaml"
        config.parent.mkdir(parents=True)
        config.write_text(f"target:\n  transport: {{kind: ssh, host: {HOST}}}\n  workspace: /srv/workspace\n"
                          f"  command: ['{tarvick}']\n")
        self.log_path = tmp_path / "ssh.jsonl"
        self.env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                    "FAKE_SSH_LOG": str(self.log_path), "FAKE_SSH_MODE": mode}
        self.tarvick = tarvick

    def invocations(self):
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def subcommands(self):
        return [entry["subcommand"] for entry in self.invocations()]

    def serve(self):
        return McpSession(self.tarvick, self.project, env=self.env)

    def kill_left_stand_ins(self):
        """Ends a stand-in the server left behind (that is the fault under
        test; the assertions report it), by its own pid."""
        for entry in self.invocations():
            try:
                os.kill(entry["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass


def alive(pid):
    """Whether the process exists, zombies included: a process that was
    never reaped still has its /proc entry."""
    return os.path.exists(f"/proc/{pid}")


def text_of(answer):
    result = answer["result"]
    return "".join(item["text"] for item in result["content"] if item["type"] == "text"), result["isError"]


def test_an_unconfirmed_launch_retirement_refuses_every_later_start_without_starting_ssh(tarvick, tmp_path):
    target = FaultTarget(tarvick, tmp_path, "unmanaged")
    session = target.serve()
    try:
        session.initialize()
        # The connection drops before the launcher said anything: nothing
        # proves that the remote processes ended.
        text, is_error = text_of(session.call_send({"r": "1 + 1"}, timeout=60))
        assert is_error and "remote retirement is unconfirmed (SSH exit is not a cleanup barrier)" in text, text
        assert text.endswith("; cell was not run]"), text
        assert target.subcommands() == ["ssh-prepare", "ssh-launch"]

        # Every later start, by a cell or by a restart, fails with the
        # recorded text and reaches no host.
        refusals = [
            ({"r": "1 + 1"}, f"[{BROKEN}; cell was not run]"),
            ({"control": "restart"}, f"[starting new worker]\n[{BROKEN}]"),
            ({"python": "print(1)"}, f"[{BROKEN}; cell was not run]"),
        ]
        for arguments, expected in refusals:
            assert text_of(session.call_send(arguments, timeout=60)) == (expected, True), arguments
        assert target.subcommands() == ["ssh-prepare", "ssh-launch"]

        # The preparation session itself was sound: it closes cleanly.
        status, _, err = session.close(timeout=60)
        assert status == 0, err
        assert not [entry for entry in target.invocations() if alive(entry["pid"])]
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
        target.kill_left_stand_ins()


def test_a_preparation_session_that_never_answers_ends_the_start_up_and_its_ssh(tarvick, tmp_path):
    target = FaultTarget(tarvick, tmp_path, "silent")
    began = time.monotonic()
    session = target.serve()
    try:
        # The handshake does not wait for the target; the first call does.
        session.initialize()
        session.write(json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                  "params": {"name": "send", "arguments": {"r": "1"}}}).encode() + b"\n")
        try:
            status = session.process.wait(timeout=SETUP_DEADLINE + 60)
        except subprocess.TimeoutExpired:
            pytest.fail("the server did not end its start-up within the preparation session's deadline and a minute")
        took = time.monotonic() - began
        err = session.process.stderr.read()
        # The stand-in started and never answered: what it started may still
        # run, so the unconfirmed retirement follows the explanation.
        assert (status, err) == (
            1, f"the SSH preparation session on '{HOST}' ended before it was ready (ssh was killed by signal 9)\n"
               f"what it started on '{HOST}' may still run there: nothing confirmed that it ended\n"
               "SSH preparation retirement is unconfirmed: SSH preparation setup or retirement deadline exceeded\n"
               .encode())
        # The call that waited for the start-up is answered with the same text.
        assert json.loads(session.read_line(timeout=5)) == {
            "jsonrpc": "2.0", "id": 2, "error": {"code": -32603, "message": err.decode().removesuffix("\n")}}
        assert took >= SETUP_DEADLINE, took
        # The stand-in ignores SIGTERM: it is gone only because the server
        # killed it, and it is no zombie because the server reaped it.
        [prepare] = target.invocations()
        assert prepare["subcommand"] == "ssh-prepare"
        assert not alive(prepare["pid"]), "the silent ssh was left running"
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
        target.kill_left_stand_ins()
