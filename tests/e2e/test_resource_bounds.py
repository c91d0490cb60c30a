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
import signal
import stat
import time

import pytest

from conftest import STAGE, require
from cell_bounds import (PIDS_LIMIT, FORK_STORM_CALL_SECONDS, UNDO_OOM_PREFERENCE, cgroup_directory, fork_storm_call,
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
    storm = text_of(session.call_send(fork_storm_call(), timeout=FORK_STORM_CALL_SECONDS))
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


# A program a cell starts to leave processes behind in the ways a hostile
# one would, each process carrying the marker given as its first argument:
# "session" sleeps in a session of its own; "daemon" double-forks and
# setsids so that its parent is gone at once; "subreaper" becomes the
# subreaper of a daemon of its own; "respawner" starts a new sleeper each
# time one ends and ignores SIGTERM and SIGHUP; "stopped" stops itself.
LEAVER = r"""import ctypes, os, signal, sys, time
marker, mode = sys.argv[1], sys.argv[2]
def again(what):
    os.execv(sys.executable, [sys.executable, '-c', open('/proc/self/cmdline', 'rb').read().split(b'\0')[2], marker, what])
def daemon(what):
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            again(what)
        os._exit(0)
    os.wait()
os.setsid()
if mode == 'daemon':
    daemon('session')
    os._exit(0)
if mode == 'subreaper':
    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    daemon('session')
if mode == 'respawner':
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    while True:
        child = os.fork()
        if child == 0:
            again('session')
        os.waitpid(child, 0)
if mode == 'stopped':
    os.kill(os.getpid(), signal.SIGSTOP)
time.sleep(1000)
"""
LEAVER_MODES = ("session", "daemon", "subreaper", "respawner", "stopped")
# The processes those leave running: the daemon's sleeper, the subreaper and
# its daemon's sleeper, the respawner and its sleeper, and one for each of
# the rest.
LEFT_RUNNING = 6
# Stops the worker's relay, so that the server has to give it up.
STOP_THE_RELAY = "import os, signal\nos.kill(os.getppid(), signal.SIGSTOP)"


def marked(marker: str) -> list:
    """The pids of the processes whose arguments hold the marker."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def left_behind(session, marker: str):
    """Has the worker leave processes behind in every way LEAVER knows and
    stops its relay; the pids group they are in (None where the server could
    make none)."""
    cell = (f"import subprocess, sys\nfor mode in {LEAVER_MODES!r}:\n"
            f"    subprocess.Popen([sys.executable, '-c', {LEAVER!r}, {marker!r}, mode], stdin=subprocess.DEVNULL,"
            f" stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\nprint('started')")
    assert text_of(session.call_send({"python": cell}, timeout=120)) == "started\n"
    deadline = time.monotonic() + 60
    while len(pids := marked(marker)) < LEFT_RUNNING:
        assert time.monotonic() < deadline, pids
        time.sleep(0.05)
    found = group_of("pids", pids[0])
    group = found[0] if found and os.path.basename(found[0]).startswith("tarvick-worker-") else None
    if group_can_be_made("pids") is not None:
        assert group is not None, found
        # A group of its own below the worker's, as a root cell may make,
        # holding one of the processes.
        os.mkdir(os.path.join(group, "made-by-the-cell"))
        with open(os.path.join(group, "made-by-the-cell", "cgroup.procs"), "w") as procs:
            procs.write(str(pids[0]))
    # The cell does not complete: its relay no longer forwards anything.
    session.call_send({"python": STOP_THE_RELAY, "timeout_ms": 1000}, timeout=60)
    return group


def worker_groups(server: int) -> list:
    found = cgroup_directory("pids")
    if found is None:
        return []
    return [name for name in os.listdir(found[0]) if name.startswith(f"tarvick-worker-{server}-")]


def test_nothing_a_cell_started_outlives_a_restart_or_the_server(tarvick, tmp_path):
    session = start(tarvick, tmp_path, sandboxed=False)
    server = session.process.pid
    markers = []
    try:
        # Each restart gives the stopped relay up (SIGKILL after its grace).
        for restart in range(5):
            markers.append(f"tarvick-leftover-{os.getpid()}-{restart}")
            group = left_behind(session, markers[-1])
            assert "starting new worker" in text_of(session.call_send({"control": "restart"}, timeout=120))
            assert marked(markers[-1]) == [], restart
            assert group is None or not os.path.exists(group), (restart, group)
        # The new worker's group alone is left.
        assert len(worker_groups(server)) == (1 if group_can_be_made("pids") is not None else 0)
        # The server's exit gives the stopped relay up too (and says so).
        markers.append(f"tarvick-leftover-{os.getpid()}-exit")
        group = left_behind(session, markers[-1])
        session.close(timeout=120)
        assert marked(markers[-1]) == []
        assert group is None or not os.path.exists(group), group
        assert worker_groups(server) == []
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
        # What a failed run left is not left to the next.
        for marker in markers:
            for pid in marked(marker):
                os.kill(pid, signal.SIGKILL)


# `serve` in a mount namespace of its own whose /proc is read-only: the
# relay cannot give its worker the out-of-memory preference.
READ_ONLY_PROC_SERVE = """#!/bin/sh
exec unshare --mount --propagation private -- /bin/sh -c \\
  'mount -o remount,bind,ro /proc && exec "$0" "$@"' '{tarvick}' "$@"
"""


def test_a_start_step_that_fails_is_named(tarvick, tmp_path):
    for tool in ("unshare", "mount"):
        require(shutil.which(tool) is not None, f"{tool} (util-linux)")
    serve = tmp_path / "read-only-proc-serve"
    serve.write_text(READ_ONLY_PROC_SERVE.format(tarvick=tarvick))
    serve.chmod(0o755)
    project = tmp_path / "project"
    project.mkdir()
    session = start(tarvick, project, sandboxed=False, program=serve)
    try:
        answer = session.call_send({"r": "1 + 1"}, timeout=120)
        assert answer["result"]["isError"], answer
        assert text_of(answer) == ("[failed to launch worker: setting oom_score_adj: Read-only file system (os error 30);"
                                   " cell was not run]"), answer
    finally:
        session.close(timeout=60)
