"""`tarvick worker-relay` driven as the server drives it: relay commands on its
standard input, relay events read from its standard output."""

import json
import select
import os
import shutil
import subprocess
import sys
import time

import pytest

from conftest import ROOT, require

ECHO_WORKER = ROOT / "tests" / "standins" / "echo_worker.py"
CLOSING = [{"kind": "stdout_closed"}, {"kind": "stderr_closed"}, {"kind": "worker_sideband_closed"}]


def relay(tarvick, *command, stdin=b"", timeout=30):
    """Runs a relay to its end; gives (events, stderr, status)."""
    done = subprocess.run([str(tarvick), "worker-relay", *command], input=stdin, capture_output=True, timeout=timeout)
    events = [json.loads(line) for line in done.stdout.decode().splitlines()]
    return events, done.stderr.decode(), done.returncode


def line(message) -> bytes:
    return json.dumps(message, separators=(",", ":")).encode() + b"\n"


def test_stdin_reaches_the_worker_and_its_exit_code_comes_back(tarvick):
    done = subprocess.run(
        f"{{ printf '{{\"kind\":\"stdin\",\"data\":\"hi\\\\n\"}}\\n'; sleep 1; }} | "
        f"{tarvick} worker-relay sh -c 'read x; echo \"got $x\"; exit 4'",
        shell=True, capture_output=True, timeout=30)
    assert done.stdout.decode().splitlines() == [
        '{"kind":"stdout","data":"got hi\\n"}',
        '{"kind":"stdout_closed"}',
        '{"kind":"stderr_closed"}',
        '{"kind":"worker_sideband_closed"}',
        '{"kind":"worker_exited","code":4}',
    ]
    assert done.returncode == 0
    assert done.stderr == b""


def test_input_larger_than_a_pipe_reaches_the_worker_whole(tarvick):
    # 1 MiB in one chunk: the worker's standard input takes it in several
    # partial writes. Numbered lines show where anything went missing.
    data = "".join("%07d %s\n" % (i, "abcdefghijklmnopqrstuvwxyz"[i % 26] * 55) for i in range(16384))
    assert len(data) == 1 << 20
    commands = line({"kind": "stdin", "data": data}) + line({"kind": "shutdown", "grace_millis": 30000})
    events, stderr, status = relay(tarvick, "cat", stdin=commands, timeout=60)
    echoed = "".join(e["data"] for e in events if e["kind"] == "stdout")
    first = next((i for i, (a, b) in enumerate(zip(echoed, data)) if a != b), min(len(echoed), len(data)))
    whole = echoed == data
    assert whole, f"{len(echoed)} of {len(data)} bytes came back, the first difference at byte {first}"
    assert events[-1] == {"kind": "worker_exited", "code": 0}
    assert (stderr, status) == ("", 0)


class LiveRelay:
    """A relay whose events are read while commands are still being sent."""

    def __init__(self, tarvick, *command, wrapper=()):
        self.process = subprocess.Popen([*wrapper, str(tarvick), "worker-relay", *command], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = []
        self.pending = b""

    def send(self, message):
        self.process.stdin.write(line(message))
        self.process.stdin.flush()

    def read_until(self, predicate, timeout=30):
        """Reads events until one matches; fails (and ends the relay) when none
        comes within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        while True:
            while b"\n" in self.pending:
                raw, self.pending = self.pending.split(b"\n", 1)
                event = json.loads(raw)
                self.events.append(event)
                if predicate(event):
                    return event
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                self.process.kill()
                raise AssertionError(f"no awaited event within {timeout} s after {self.events}")
            chunk = os.read(fd, 65536)
            assert chunk, f"relay ended early after {self.events}"
            self.pending += chunk

    def finish(self, timeout=30):
        out, err = self.process.communicate(timeout=timeout)
        rest = self.pending + out
        self.events += [json.loads(l) for l in rest.decode().splitlines()]
        return self.events, err.decode(), self.process.returncode


def test_messages_reach_the_worker_through_the_sideband(tarvick):
    evaluate = {"kind": "evaluate", "language": "r", "source": "1 + 1"}
    shutdown = {"kind": "shutdown", "grace_millis": 10000}
    relay_run = LiveRelay(tarvick, "/usr/bin/python3", str(ECHO_WORKER))
    relay_run.send(evaluate)
    relay_run.read_until(lambda e: e["kind"] == "completed")
    relay_run.send(shutdown)
    events, stderr, status = relay_run.finish()
    assert events == [
        {"kind": "ready"},
        {"kind": "console_output", "data": json.dumps(evaluate, separators=(",", ":"))},
        {"kind": "completed"},
        {"kind": "shutdown_started"},
        {"kind": "console_output", "data": '{"kind":"shutdown"}'},
        *CLOSING,
        {"kind": "worker_exited", "code": 0},
    ]
    assert (stderr, status) == ("", 0)


def test_closed_input_stops_a_worker_within_a_second(tarvick):
    started = time.monotonic()
    events, stderr, status = relay(tarvick, "sleep", "30")
    elapsed = time.monotonic() - started
    assert events == [*CLOSING, {"kind": "worker_signaled", "signal": 9}]
    assert (stderr, status) == ("", 0)
    assert 0.9 < elapsed < 10


def test_output_is_chunked_and_non_utf8_is_base64(tarvick):
    events, _, _ = relay(tarvick, "sh", "-c", "head -c 20000 /dev/zero | tr '\\0' a; printf '\\377\\376' >&2")
    chunks = [e["data"] for e in events if e["kind"] == "stdout"]
    assert all(len(c) <= 8192 for c in chunks)
    assert "".join(chunks) == "a" * 20000
    assert {"kind": "stderr_bytes", "data": "//4="} in events
    assert events[-4:] == [*CLOSING, {"kind": "worker_exited", "code": 0}]


def test_a_line_cut_short_on_the_sideband_is_fatal(tarvick):
    events, _, status = relay(tarvick, "sh", "-c", 'printf \'{"kind":"ready"\' >&"$TARVICK_SIDEBAND_WRITE_FD"')
    assert events == [
        {"kind": "stdout_closed"},
        {"kind": "stderr_closed"},
        {"kind": "fatal", "message": "worker sideband read failed: worker sideband closed midway through a frame"},
        {"kind": "worker_sideband_closed"},
        {"kind": "worker_exited", "code": 0},
    ]
    assert status == 0


def test_relay_survives_a_reader_that_goes_away(tarvick):
    done = subprocess.run(f"{tarvick} worker-relay yes | head -c 100 >/dev/null; echo status ${{PIPESTATUS[0]}}",
                          shell=True, executable="/bin/bash", capture_output=True, timeout=30)
    assert "relay stdout write failed: Broken pipe (os error 32)" in done.stderr.decode()
    assert done.stdout.decode().strip() == "status 1"  # reported, not killed by SIGPIPE


def test_interrupt_is_answered_and_signals_the_worker(tarvick):
    # A shell waiting for a child may discard a SIGINT that the child did not
    # see, so the worker is a Python program whose handler always runs.
    worker = ("import signal, sys, time\n"
              "signal.signal(signal.SIGINT, lambda *_: (print('interrupted', flush=True), sys.exit(7)))\n"
              "print('ready', flush=True)\n"
              "time.sleep(30)\n")
    relay_run = LiveRelay(tarvick, "/usr/bin/python3", "-c", worker)
    # A print may reach the pipe in two writes.
    printed = lambda: "".join(e["data"] for e in relay_run.events if e["kind"] == "stdout")
    relay_run.read_until(lambda e: printed() == "ready\n")
    relay_run.send({"kind": "interrupt", "request_id": 18446744073709551615})
    # Wait for the trap's output before closing the relay's input, which
    # would give the worker only one more second.
    relay_run.read_until(lambda e: printed().endswith("interrupted\n"))
    events, _, _ = relay_run.finish()
    assert {"kind": "interrupt_result", "request_id": 18446744073709551615} in events
    assert printed() == "ready\ninterrupted\n"
    assert events[-1] == {"kind": "worker_exited", "code": 7}


def test_interrupt_of_a_worker_that_ignores_it_still_gets_a_result(tarvick):
    relay_run = LiveRelay(tarvick, "sh", "-c", "trap '' INT; echo ready; sleep 30")
    relay_run.read_until(lambda e: e == {"kind": "stdout", "data": "ready\n"})
    relay_run.send({"kind": "interrupt", "request_id": 3})
    relay_run.read_until(lambda e: e["kind"] == "interrupt_result")
    relay_run.send({"kind": "shutdown", "grace_millis": 0})
    events, _, _ = relay_run.finish()
    assert {"kind": "interrupt_result", "request_id": 3} in events
    assert events[-1] == {"kind": "worker_signaled", "signal": 9}


def test_commands_after_shutdown_are_ignored(tarvick):
    commands = line({"kind": "shutdown", "grace_millis": 3000}) + line({"kind": "stdin", "data": "late\n"})
    events, _, _ = relay(tarvick, "sh", "-c", "cat; echo eof", stdin=commands)
    assert {"kind": "shutdown_started"} in events
    assert [e for e in events if e["kind"] == "stdout"] == [{"kind": "stdout", "data": "eof\n"}]
    assert events[-1] == {"kind": "worker_exited", "code": 0}


@pytest.mark.parametrize("send_shutdown, last", [
    (False, {"kind": "worker_signaled", "signal": 9}),
    (True, {"kind": "worker_exited", "code": 5}),
])
def test_shutdown_replaces_the_deadline_of_a_closed_sideband(tarvick, send_shutdown, last):
    # The worker closes its sideband, then runs on for 2.5 s: one second after
    # the close it is killed, unless a shutdown with a longer grace came first.
    worker = 'eval "exec $TARVICK_SIDEBAND_WRITE_FD>&-"; echo closed; sleep 2.5; exit 5'
    relay_run = LiveRelay(tarvick, "sh", "-c", worker)
    relay_run.read_until(lambda e: e == {"kind": "stdout", "data": "closed\n"})
    if send_shutdown:
        relay_run.send({"kind": "shutdown", "grace_millis": 10000})
    events, _, _ = relay_run.finish()
    assert events[-1] == last


def test_a_stopped_worker_is_not_reported_as_exited(tarvick):
    commands = line({"kind": "shutdown", "grace_millis": 500})
    process = subprocess.Popen([str(tarvick), "worker-relay", "sh", "-c", "kill -STOP $$; exit 3"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)  # the worker is stopped by now
    out, _ = process.communicate(commands, timeout=30)
    events = [json.loads(l) for l in out.decode().splitlines()]
    assert events[-1] == {"kind": "worker_signaled", "signal": 9}


def test_an_invalid_command_line_ends_the_worker(tarvick):
    events, stderr, status = relay(tarvick, "sleep", "30", stdin=b"\n")
    assert events == [
        {"kind": "stdout_closed"},
        {"kind": "stderr_closed"},
        {"kind": "fatal", "message": "relay stdin frame is invalid: EOF while parsing a value at line 1 column 0"},
        {"kind": "worker_sideband_closed"},
        {"kind": "worker_signaled", "signal": 9},
    ]
    assert (stderr, status) == ("", 0)


def test_a_worker_that_cannot_start_is_reported(tarvick):
    message = "failed to launch worker: No such file or directory (os error 2)"
    events, stderr, status = relay(tarvick, "/nonexistent/worker")
    assert events == [{"kind": "fatal", "message": message}]
    assert (stderr, status) == (message + "\n", 1)


def test_worker_starts_with_default_sigpipe(tarvick):
    # The relay ignores SIGPIPE; the worker must not inherit that.
    events, _, _ = relay(tarvick, "sh", "-c", "yes | head -1; grep SigIgn /proc/self/status")
    text = "".join(e["data"] for e in events if e["kind"] == "stdout")
    assert text.startswith("y\n")
    ignored = int(text.split("SigIgn:")[1].split()[0], 16)
    assert ignored & (1 << (13 - 1)) == 0


CAP_SYS_RESOURCE = 24
# A user namespace of its own gives the relay, as its root, every capability
# there, CAP_SYS_RESOURCE included, which this machine's root may lack.
IN_USER_NAMESPACE = ("unshare", "--user", "--map-root-user")


def capability_sets(status: str) -> dict:
    """{"Inh": mask, "Prm": ..., "Eff": ..., "Bnd": ..., "Amb": ...} from the
    Cap lines of a /proc/<pid>/status text."""
    return {line[3:6]: int(line.split()[1], 16) for line in status.splitlines() if line.startswith("Cap")}


def test_the_worker_gives_up_the_resource_override_the_relay_holds(tarvick):
    require(shutil.which("unshare") is not None
            and subprocess.run([*IN_USER_NAMESPACE, "true"], capture_output=True).returncode == 0,
            "unprivileged user namespaces (unshare --user --map-root-user)")
    # The worker shows its relay's sets, then its own (those of what it runs).
    relay_run = LiveRelay(tarvick, "sh", "-c", "cat /proc/$PPID/status; echo --; cat /proc/self/status",
                          wrapper=IN_USER_NAMESPACE)
    relay_run.read_until(lambda e: e["kind"] == "worker_exited")
    events, stderr, status = relay_run.finish()
    assert events[-1] == {"kind": "worker_exited", "code": 0}, events
    assert (stderr, status) == ("", 0)
    relay_status, worker_status = "".join(e["data"] for e in events if e["kind"] == "stdout").split("--\n")
    relay_sets, worker_sets = capability_sets(relay_status), capability_sets(worker_status)
    override = 1 << CAP_SYS_RESOURCE
    # The relay keeps it: it is what makes the worker's preference a floor.
    assert all(relay_sets[name] & override for name in ("Prm", "Eff", "Bnd")), relay_sets
    # Gone from every set of the worker's, so that nothing it runs (root's
    # programs, set-user-ID ones) can take it again; nothing else went.
    assert all(mask & override == 0 for mask in worker_sets.values()), worker_sets
    assert worker_sets["Bnd"] == relay_sets["Bnd"] & ~override, (relay_sets, worker_sets)
    assert worker_sets["Prm"] == worker_sets["Eff"] == worker_sets["Bnd"], worker_sets
