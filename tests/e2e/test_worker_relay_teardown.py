"""How a relay run ends when the host reads late or slowly, when the worker
misbehaves, and what becomes of the worker's processes: no output is lost
without a `fatal` saying how much, no line is torn, the closing events always
come, and no process of the worker's tree outlives the relay."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from test_worker_relay import CLOSING, LiveRelay, line, relay

PY = sys.executable if os.path.exists(sys.executable) else "/usr/bin/python3"


def read_late(tarvick, *command, delay, commands=b"", timeout=60):
    """Starts a relay, sends `commands`, reads nothing for `delay` seconds,
    then reads to the end; gives (events, stderr, status). Every line must be
    whole JSON."""
    process = subprocess.Popen([str(tarvick), "worker-relay", *command], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdin.write(commands)
    process.stdin.flush()
    time.sleep(delay)
    out, err = process.communicate(timeout=timeout)
    lines = out.split(b"\n")
    assert lines[-1] == b"", f"the stream ends inside a line: {lines[-1][:80]!r}"
    events = [json.loads(raw) for raw in lines[:-1]]
    return events, err.decode(), process.returncode


def stdout_text(events):
    return "".join(e["data"] for e in events if e["kind"] == "stdout")


def writer_of(size):
    return [PY, "-c", f"import sys; sys.stdout.write('a' * {size}); sys.stdout.flush()"]


@pytest.mark.parametrize("delay", [0.6, 1.5])
def test_output_written_before_the_worker_exits_reaches_a_late_reader(tarvick, delay):
    # The worker's output outgrows the event queue and the pipe; it exits
    # while the host is not reading.
    size = 4_300_000
    events, stderr, status = read_late(tarvick, *writer_of(size), delay=delay)
    text = stdout_text(events)
    assert set(text) <= {"a"}
    # Nothing is lost silently: a reader that stayed away past the relay's
    # stall limit is told in a `fatal` exactly how much was dropped.
    fatal = [e["message"] for e in events if e["kind"] == "fatal"]
    if fatal:
        prefix = "relay stdout stalled: dropped "
        assert len(fatal) == 1 and fatal[0].startswith(prefix)
        assert len(text) + int(fatal[0][len(prefix):].split()[0]) == size
    else:
        assert len(text) == size
    assert events[-1] == {"kind": "worker_exited", "code": 0}
    assert (stderr, status) == ("", 0)


def test_a_host_that_stops_reading_is_told_how_much_output_was_dropped(tarvick):
    # 3 MB fit in the relay's queue, so the worker exits at once; the host
    # then takes nothing for longer than the relay waits.
    size = 3_000_000
    events, _, status = read_late(tarvick, *writer_of(size), delay=3.5)
    fatal = [e["message"] for e in events if e["kind"] == "fatal"]
    assert len(fatal) == 1, events[-6:]
    prefix = "relay stdout stalled: dropped "
    assert fatal[0].startswith(prefix) and fatal[0].endswith(" bytes of worker output and 0 worker messages")
    dropped = int(fatal[0][len(prefix):].split()[0])
    assert dropped > 0
    assert len(stdout_text(events)) + dropped == size
    assert [e["kind"] for e in events[-5:]] == [
        "stdout_closed", "stderr_closed", "fatal", "worker_sideband_closed", "worker_exited"]
    assert status == 0


def test_a_huge_failure_text_is_cut_and_the_closing_events_still_come(tarvick):
    # A message whose kind is 70 KB long: the failure quotes it whole.
    message = '{"kind":"' + "k" * 70_000 + '"}\n'
    worker = f'printf \'%s\' \'{message}\' >&"$TARVICK_SIDEBAND_WRITE_FD"; sleep 30'
    events, stderr, status = relay(tarvick, "sh", "-c", worker)
    assert [e["kind"] for e in events] == [
        "stdout_closed", "stderr_closed", "fatal", "worker_sideband_closed", "worker_signaled"]
    text = events[2]["message"]
    assert len(text.encode()) <= 4096
    assert text.startswith("worker sideband read failed: unknown variant `kkk")
    assert " bytes omitted ...] " in text
    assert text.endswith("`, expected one of `ready`, `console_output`, `console_diagnostic`, `image`, "
                         "`input_requested`, `input_received`, `input_cancelled`, `r_prepared`, "
                         "`r_preparation_failed`, `resolve_r`, `r_activated`, `r_activation_failed`, "
                         "`resolve_python`, `resolve_python_version`, `python_activated`, `python_prepared`, "
                         "`python_preparation_failed`, `completed`, `python_started` at line 1 column 70010")
    assert (stderr, status) == ("", 0)


def test_twenty_interrupts_while_the_host_lags_lose_nothing(tarvick):
    # The worker ignores interrupts and, once it has said so, writes 20 MB;
    # the host sends twenty interrupts and then reads nothing for two seconds.
    worker = ("import signal, sys, time\n"
              "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
              "print('ready', flush=True)\n"
              "time.sleep(0.5)\n"
              "sys.stdout.write('b' * 20_000_000); sys.stdout.flush()\n")
    relay_run = LiveRelay(tarvick, PY, "-c", worker)
    relay_run.read_until(lambda e: "ready\n" in stdout_text(relay_run.events))
    for n in range(20):
        relay_run.send({"kind": "interrupt", "request_id": n})
    time.sleep(2)
    relay_run.read_until(lambda e: e["kind"] == "worker_exited", timeout=60)
    events, stderr, status = relay_run.finish(timeout=60)
    assert [e["request_id"] for e in events if e["kind"] == "interrupt_result"] == list(range(20))
    assert all("error" not in e for e in events if e["kind"] == "interrupt_result")
    assert stdout_text(events) == "ready\n" + "b" * 20_000_000
    assert events[-4:] == [*CLOSING, {"kind": "worker_exited", "code": 0}]
    assert (stderr, status) == ("", 0)


@pytest.mark.parametrize("grace", [10**13, 2**63 - 1, 2**64 - 1])
def test_a_long_shutdown_grace_lets_the_worker_finish(tarvick, grace):
    commands = line({"kind": "shutdown", "grace_millis": grace})
    events, _, _ = relay(tarvick, "sh", "-c", "sleep 1; exit 6", stdin=commands)
    assert events == [{"kind": "shutdown_started"}, *CLOSING, {"kind": "worker_exited", "code": 6}]


def test_input_for_a_worker_that_closed_its_stdin_is_dropped_and_the_worker_lives(tarvick):
    relay_run = LiveRelay(tarvick, "sh", "-c", "exec 0<&-; echo ready; sleep 1; echo alive; exit 3")
    relay_run.read_until(lambda e: e == {"kind": "stdout", "data": "ready\n"})
    relay_run.send({"kind": "stdin", "data": "hello\n"})
    relay_run.read_until(lambda e: e["kind"] == "worker_exited")
    events, stderr, status = relay_run.finish()
    assert {"kind": "console_diagnostic", "data": "worker standard input is closed: dropped 6 bytes of input\n"} \
        in events
    assert {"kind": "stdout", "data": "alive\n"} in events
    assert not [e for e in events if e["kind"] == "fatal"]
    assert events[-1] == {"kind": "worker_exited", "code": 3}
    assert (stderr, status) == ("", 0)


def alive(pid):
    """Whether the process runs (a zombie waiting for its reaper does not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def gone_within(pids, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not any(alive(pid) for pid in pids):
            return True
        time.sleep(0.05)
    return False


def pids_printed(events):
    return [int(word) for word in stdout_text(events).split() if word.isdigit()]


def test_children_of_a_worker_that_exits_do_not_outlive_the_relay(tarvick):
    events, _, _ = relay(tarvick, "sh", "-c", "sleep 30 & echo $!; exit 0")
    [child] = pids_printed(events)
    assert events[-1] == {"kind": "worker_exited", "code": 0}
    assert gone_within([child])


def test_a_shutdown_stops_the_children_of_the_worker_too(tarvick):
    relay_run = LiveRelay(tarvick, "sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait")
    child = int(relay_run.read_until(lambda e: e["kind"] == "stdout")["data"])
    relay_run.send({"kind": "shutdown", "grace_millis": 0})
    events, _, _ = relay_run.finish()
    assert events[-1] == {"kind": "worker_signaled", "signal": 9}
    assert gone_within([child])


def test_interrupts_reach_the_children_of_the_worker(tarvick):
    child = ("import signal, sys, time\n"
             "signal.signal(signal.SIGINT, lambda *_: (print('child interrupted', flush=True), sys.exit(0)))\n"
             "print('child ready', flush=True)\n"
             "time.sleep(30)\n")
    relay_run = LiveRelay(tarvick, "sh", "-c", f"trap '' INT; {PY} -c \"$0\"; exit 4", child)
    relay_run.read_until(lambda e: "child ready\n" in stdout_text(relay_run.events))
    relay_run.send({"kind": "interrupt", "request_id": 1})
    relay_run.read_until(lambda e: "child interrupted\n" in stdout_text(relay_run.events))
    events, _, _ = relay_run.finish()
    assert events[-1] == {"kind": "worker_exited", "code": 4}


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGHUP])
def test_a_relay_ended_by_a_signal_takes_the_worker_tree_with_it(tarvick, ending):
    relay_run = LiveRelay(tarvick, "sh", "-c", "sleep 30 & echo $! $$; wait")
    relay_run.read_until(lambda e: e["kind"] == "stdout")
    pids = pids_printed(relay_run.events)
    assert len(pids) == 2
    relay_run.process.send_signal(ending)
    relay_run.process.communicate(timeout=30)
    assert relay_run.process.returncode == -ending
    assert gone_within(pids)


def processes_carrying(marker):
    """Live processes whose command line holds `marker`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if marker.encode() in cmdline.read() and alive(int(entry)):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def test_a_relay_killed_with_sigkill_leaves_no_process_of_the_worker_tree(tarvick):
    # SIGKILL runs no handler in the relay: the worker dies of its parent-death
    # signal, and its children, which have none, must not live on.
    marker = f"tarvick-sigkill-{os.getpid()}-{time.monotonic_ns()}"
    sleeper = f"{PY} -c 'import time; time.sleep(300)' {marker}"
    relay_run = LiveRelay(tarvick, "sh", "-c", f"{sleeper} & {sleeper} & echo started; wait", marker)
    relay_run.read_until(lambda e: e["kind"] == "stdout")
    deadline = time.monotonic() + 10
    while len(processes_carrying(marker)) < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    # The relay, its worker and the two sleepers at least.
    assert len(processes_carrying(marker)) >= 4
    relay_run.process.kill()
    relay_run.process.communicate(timeout=30)
    assert relay_run.process.returncode == -signal.SIGKILL
    deadline = time.monotonic() + 10
    while processes_carrying(marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_carrying(marker) == []


def test_descriptors_of_the_relay_parent_do_not_reach_the_worker(tarvick):
    read_end, write_end = os.pipe()
    os.dup2(read_end, 57, inheritable=True)
    try:
        check = ('for fd in 57 "$TARVICK_SIDEBAND_READ_FD" "$TARVICK_SIDEBAND_WRITE_FD"; do '
                 'if [ -e /proc/self/fd/$fd ]; then echo open; else echo closed; fi; done')
        done = subprocess.run([str(tarvick), "worker-relay", "sh", "-c", check], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30, pass_fds=(57,))
    finally:
        for fd in (57, read_end, write_end):
            os.close(fd)
    events = [json.loads(l) for l in done.stdout.decode().splitlines()]
    assert stdout_text(events).split() == ["closed", "open", "open"]


def relay_cpu_seconds(tarvick, size):
    """Processor time of a relay (and its `wc`) given one stdin command of
    `size` bytes."""
    commands = line({"kind": "stdin", "data": "x" * size}) + line({"kind": "shutdown", "grace_millis": 10000})
    started = os.times()
    done = subprocess.run([str(tarvick), "worker-relay", "sh", "-c", "wc -c"], input=commands,
                          capture_output=True, timeout=300)
    ended = os.times()
    events = [json.loads(l) for l in done.stdout.decode().splitlines()]
    assert stdout_text(events).strip() == str(size)
    return (ended.children_user - started.children_user) + (ended.children_system - started.children_system)


def test_a_long_command_line_costs_time_in_proportion_to_its_length(tarvick):
    # A long command arrives in 8 KiB reads. Searching the whole line again
    # for every read makes four times the length cost sixteen times as much.
    small = relay_cpu_seconds(tarvick, 8_000_000)
    large = relay_cpu_seconds(tarvick, 32_000_000)
    assert large < 8 * max(small, 0.05), f"8 MB: {small:.2f} s, 32 MB: {large:.2f} s of processor time"


def test_stdin_larger_than_the_pipe_reaches_the_worker_whole(tarvick):
    # One command of 1 MiB, far more than the pipe takes at once, through
    # `cat` and back.
    data = "".join(chr(ord("a") + i % 26) for i in range(1 << 20))
    commands = line({"kind": "stdin", "data": data}) + line({"kind": "shutdown", "grace_millis": 10000})
    events, stderr, status = relay(tarvick, "cat", stdin=commands)
    assert stdout_text(events) == data
    assert events[-1] == {"kind": "worker_exited", "code": 0}
    assert (stderr, status) == ("", 0)


def test_a_thread_that_cannot_be_created_is_a_start_failure(tarvick):
    # Address-space limits at which some of the relay's threads can no longer
    # get a stack: the relay reports the failure and stops the worker; it
    # never ends abnormally.
    thread_failures = []
    for kib in range(20_000, 90_000, 5_000):
        done = subprocess.run(["sh", "-c", f'ulimit -v {kib}; exec "$0" worker-relay true', str(tarvick)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        stderr = done.stderr.decode()
        assert done.returncode in (0, 1), f"{kib} KiB: status {done.returncode}, {stderr}"
        if done.returncode == 1:
            continue  # could not start at all: said so on standard error
        events = [json.loads(l) for l in done.stdout.decode().splitlines()]
        assert [e["kind"] for e in events if e["kind"] != "fatal"][:3] == [
            "stdout_closed", "stderr_closed", "worker_sideband_closed"], f"{kib} KiB: {events}"
        thread_failures += [e["message"] for e in events
                            if e["kind"] == "fatal" and e["message"].startswith("failed to start ")]
    assert thread_failures, "no limit made a thread fail to start"
    assert all(m.endswith(" thread: Resource temporarily unavailable (os error 11)") for m in thread_failures)
