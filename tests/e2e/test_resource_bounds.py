"""What bounds a cell that `tarvick serve` runs, as root like the suite runs:
the worker's tree is the kernel's first choice when memory runs out, and a
cell cannot take that back (so an exhausted cell ends its own worker and the
session starts a new one, while the server and the relay live on), the
sandbox's /dev/shm holds a bounded size and the rest of /dev takes no files,
where a control group can be made a fork storm stops with EAGAIN at the
worker's process bound, and without the sandbox nothing a cell started
outlives a restart or the server, even when the cell stopped its relay."""

import errno
import os
import shutil
import stat
import time

import pytest

from conftest import STAGE, require
from cell_bounds import (PIDS_LIMIT, STORM_MILLIS, UNDO_OOM_PREFERENCE, cgroup_directory, fork_storm_cell,
                         group_can_be_made, group_of, holds_resource_override, undone_preference)
from mcp_driver import McpSession
from session_processes import descendants, stat_fields

# A PATH without `uv` or `ir`, so that nothing is resolved on the host.
WORKER_ENV = {"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}
MIB = 1024 * 1024


def text_of(answer) -> str:
    assert "error" not in answer, answer
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


def start(tarvick, project, sandboxed=True, program=None):
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    if sandboxed:
        require(shutil.which("bwrap") is not None, "bubblewrap")
    session = McpSession(program or tarvick, project, args=() if sandboxed else ("--no-sandbox",), env=WORKER_ENV)
    session.initialize()
    return session


def own_oom_score_adj(pid="self") -> str:
    with open(f"/proc/{pid}/oom_score_adj") as f:
        return f.read().strip()


def staged_processes_below(server: int) -> dict:
    """{pid: argument words} of the staged programs running below the server:
    the runner, bubblewrap, the relay, its group keeper and the worker."""
    found = {}
    for pid, _ in descendants(server):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = [word.decode() for word in f.read().split(b"\0") if word]
        except OSError:
            continue
        if words and words[0].startswith(str(STAGE)):
            found[pid] = words
    return found


@pytest.fixture(scope="module", params=["sandbox", "no-sandbox"])
def served(request, tarvick, tmp_path_factory):
    require(os.geteuid() == 0, "root (the suite runs the server as root)")
    session = start(tarvick, tmp_path_factory.mktemp(request.param), sandboxed=request.param == "sandbox")
    yield request.param, session
    session.close(timeout=60)


@pytest.mark.parametrize("language, code", [
    ("python", "print(open('/proc/self/oom_score_adj').read().strip())"),
    ("r", "cat(readLines('/proc/self/oom_score_adj'), '\\n', sep = '')"),
    # What a cell starts inherits it.
    ("r", "cat(system2('cat', '/proc/self/oom_score_adj', stdout = TRUE), '\\n', sep = '')"),
], ids=["python", "r", "child"])
def test_the_worker_tree_is_the_first_choice_when_memory_runs_out(served, language, code):
    mode, session = served
    assert text_of(session.call_send({language: code}, timeout=120)) == "1000\n", mode
    # The server keeps the value it was given. In the sandbox everything the
    # server starts for the worker has the worker's value (the process that
    # starts the sandbox sets it); without it the relay keeps its own.
    server = session.process.pid
    assert own_oom_score_adj(server) == own_oom_score_adj(), mode
    staged = staged_processes_below(server)
    assert sorted(words[1] for words in staged.values() if words[1] == "worker") == ["worker"], (mode, staged)
    for pid, words in staged.items():
        expected = "1000" if mode == "sandbox" or words[1] == "worker" else own_oom_score_adj()
        assert own_oom_score_adj(pid) == expected, (mode, words)


def test_a_cell_cannot_take_its_worker_out_of_the_first_choice(served):
    mode, session = served
    # Without the sandbox the relay, with the server's privileges, sets it.
    expected = undone_preference(mode == "sandbox", holds_resource_override())
    assert text_of(session.call_send({"python": UNDO_OOM_PREFERENCE}, timeout=120)) == expected, mode


def meminfo_total() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no MemTotal in /proc/meminfo")


def shm_bound() -> int:
    return min(max(meminfo_total() // 8, 64 * MIB), 1024 * MIB)


SHM_CHECK = """import errno, os
s = os.statvfs('/dev/shm')
print(s.f_blocks * s.f_frsize)
with open('/dev/shm/tarvick-bounds', 'w') as f:
    f.write('shared')
os.unlink('/dev/shm/tarvick-bounds')
try:
    open('/dev/tarvick-bounds', 'w')
    print('allowed')
except OSError as e:
    print(errno.errorcode[e.errno])
"""


@pytest.mark.parametrize("served", ["sandbox"], indirect=True)
def test_the_sandbox_shared_memory_has_a_bound_and_dev_takes_no_files(served):
    _, session = served
    size, dev = text_of(session.call_send({"python": SHM_CHECK}, timeout=120)).split()
    assert int(size) == shm_bound()
    assert dev == "EROFS"


@pytest.mark.parametrize("served", ["sandbox", "no-sandbox"], indirect=True)
def test_a_fork_storm_stops_at_the_worker_bound_and_the_session_goes_on(served):
    mode, session = served
    require(group_can_be_made("pids") is not None, "a pids control group that root can make")
    storm = text_of(session.call_send({"python": fork_storm_cell(), "timeout_ms": STORM_MILLIS}, timeout=660))
    count, refusal = storm.split()
    assert refusal == "EAGAIN", (mode, storm)
    # The worker, its relay (and the sandbox) hold a few of the bound's
    # processes and threads.
    assert PIDS_LIMIT - 200 < int(count) < PIDS_LIMIT, (mode, storm)
    assert text_of(session.call_send({"python": "import subprocess\nprint(subprocess.run(['true']).returncode)"},
                                     timeout=120)) == "0\n"
    assert text_of(session.call_send({"r": "1 + 1"}, timeout=120)) == "[1] 2\n"


def make_memory_group(limit: int):
    found = group_can_be_made("memory")
    require(found is not None, "a memory control group that root can make")
    directory, unified = found
    group = os.path.join(directory, f"tarvick-bounds-{os.getpid()}-{time.monotonic_ns()}")
    os.mkdir(group)
    with open(os.path.join(group, "memory.max" if unified else "memory.limit_in_bytes"), "w") as f:
        f.write(str(limit))
    return group


def remove_group(group: str) -> None:
    deadline = time.monotonic() + 30
    while True:
        try:
            os.rmdir(group)
            return
        except OSError as e:
            if e.errno != errno.EBUSY or time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@pytest.fixture
def confined(tarvick, tmp_path):
    """A sandboxed server started inside a memory group of its own whose
    limit leaves room for /dev/shm filled to its bound and a worker of a few
    hundred MiB."""
    require(os.geteuid() == 0, "root (the suite runs the server as root)")
    group = make_memory_group(shm_bound() + 768 * MIB)
    wrapper = tmp_path / "confined-tarvick"
    wrapper.write_text(f"#!/bin/sh\necho $$ > '{group}/cgroup.procs' && exec '{tarvick}' \"$@\"\n")
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    project = tmp_path / "project"
    project.mkdir()
    session = start(tarvick, project, program=wrapper)
    yield session
    if session.process.poll() is None:
        session.close(timeout=60)
    remove_group(group)


FILL_SHM = """import errno
written = 0
try:
    with open('/dev/shm/fill', 'wb') as f:
        while True:
            f.write(b'x' * (1 << 20))
            f.flush()
            written += 1 << 20
except OSError as e:
    print(errno.errorcode[e.errno], written)
"""


def test_memory_exhaustion_ends_only_the_worker(confined):
    session = confined
    # /dev/shm fills to its bound and no further: its pages belong to no
    # process, so without the bound no process's end would give them back.
    filled = text_of(session.call_send({"python": FILL_SHM}, timeout=300))
    assert filled.startswith("ENOSPC "), filled
    assert int(filled.split()[1]) <= shm_bound(), filled
    assert text_of(session.call_send({"python": "import os\nos.unlink('/dev/shm/fill')\nprint('removed')"},
                                     timeout=120)) == "removed\n"
    assert session.process.poll() is None

    assert text_of(session.call_send({"r": "kept <- 1; kept"}, timeout=120)) == "[1] 1\n"
    launched = staged_processes_below(session.process.pid)
    exhausted = text_of(session.call_send(
        {"r": "hog <- list(); repeat hog[[length(hog) + 1]] <- numeric(2^24)"}, timeout=300))
    assert "[worker terminated by signal 9]" in exhausted, exhausted
    assert "[worker stopped: in-memory state lost]" in exhausted, exhausted
    # The server lives on, and the next cell runs in a new worker.
    assert session.process.poll() is None
    assert text_of(session.call_send({"r": "exists('kept')"}, timeout=120)) == "[1] FALSE\n"
    assert text_of(session.call_send({"python": "print(6 * 7)"}, timeout=120)) == "42\n"
    # The killed worker's relay reported its end and is gone with it.
    assert launched and not set(launched) & set(staged_processes_below(session.process.pid))


# A process that leaves the worker's process group and session, as a cell's
# daemon would; prints its pid.
LEAVE_A_PROCESS = """import subprocess
print(subprocess.Popen(['setsid', 'sleep', '1000'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL).pid)
"""
# Stops the worker's relay, so that the server has to give it up.
STOP_THE_RELAY = "import os, signal\nos.kill(os.getppid(), signal.SIGSTOP)"


def left_behind(session) -> tuple:
    """Has the worker leave a process of its own session and stops its
    relay; the process (pid and start time) and its pids group (None where
    the server could make none)."""
    pid = int(text_of(session.call_send({"python": LEAVE_A_PROCESS}, timeout=120)))
    fields = stat_fields(pid)
    assert fields is not None and fields[0] != "Z", pid
    found = group_of("pids", pid)
    group = found[0] if found and os.path.basename(found[0]).startswith("tarvick-worker-") else None
    if group_can_be_made("pids") is not None:
        assert group is not None, found
    # The cell does not complete: its relay no longer forwards anything.
    session.call_send({"python": STOP_THE_RELAY, "timeout_ms": 1000}, timeout=60)
    return (pid, fields[19]), group


def gone(process) -> bool:
    pid, started = process
    fields = stat_fields(pid)
    return fields is None or fields[19] != started


def test_nothing_a_cell_started_outlives_a_restart_or_the_server(tarvick, tmp_path):
    session = start(tarvick, tmp_path, sandboxed=False)
    server = session.process.pid
    try:
        # Each restart gives the stopped relay up (SIGKILL after its grace).
        for _ in range(3):
            process, group = left_behind(session)
            assert "starting new worker" in text_of(session.call_send({"control": "restart"}, timeout=120))
            assert gone(process), process
            assert group is None or not os.path.exists(group), group
        # The server's exit gives the stopped relay up too (and says so).
        process, group = left_behind(session)
        session.close(timeout=120)
        assert gone(process), process
        assert group is None or not os.path.exists(group), group
        found = cgroup_directory("pids")
        if found is not None:
            assert not [name for name in os.listdir(found[0]) if name.startswith(f"tarvick-worker-{server}-")]
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
