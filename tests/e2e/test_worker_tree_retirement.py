"""Nothing of a worker's process tree outlives its retirement, whether the
cell's programs stay in the worker's process group or leave it (`setsid`, a
double fork, Python's `start_new_session=True`): not after a restart, not
after the server's exit; locally without the sandbox (the relay ends them),
inside the native sandbox (its pid namespace holds them) and on an SSH host.
A restart whose old worker cannot be retired in time still starts a fresh
worker, so the next cell runs, and ends what that worker's tree left however
deep it goes."""

import os
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import require
from mcp_driver import McpSession
from session_processes import every_stat
from test_ssh_serve import SshServe, write_config

# A PATH without `uv` or `ir`, so that nothing is resolved on the host.
WORKER_ENV = {"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}

# The program each cell leaves behind: it ignores SIGTERM and would live ten
# minutes. The marker is its last argument, so `ps` finds it.
LINGER = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)"

# Cells that start one lingering program outside the worker's process group.
ESCAPES = {
    "setsid": ("r", "invisible(system(paste('setsid -f /usr/bin/python3 -c', shQuote({linger!r}), '{marker}', "
                    "'< /dev/null > /dev/null 2>&1')))\ncat('started\\n')"),
    "double-fork": ("python", "import os\n"
                              "if os.fork() == 0:\n"
                              "    os.setsid()\n"
                              "    if os.fork() == 0:\n"
                              "        null = os.open(os.devnull, os.O_RDWR)\n"
                              "        for fd in (0, 1, 2):\n"
                              "            os.dup2(null, fd)\n"
                              "        os.execv('/usr/bin/python3', ['python3', '-c', {linger!r}, '{marker}'])\n"
                              "    os._exit(0)\n"
                              "os.wait()\n"
                              "print('started')"),
    "new-session": ("python", "import subprocess\n"
                              "subprocess.Popen(['/usr/bin/python3', '-c', {linger!r}, '{marker}'], "
                              "start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, "
                              "stderr=subprocess.DEVNULL)\n"
                              "print('started')"),
}

# A helper that forks many children ignoring SIGTERM in the worker's own
# process group, and says how many it made once they all run.
MANY = """import subprocess
helper = subprocess.Popen(['/usr/bin/python3', '-c', {program!r}, '{marker}'], stdout=subprocess.PIPE, text=True)
print(helper.stdout.readline().strip())"""
MANY_PROGRAM = """import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
made = 0
for _ in range({count}):
    try:
        if os.fork() == 0:
            time.sleep(600)
            os._exit(0)
    except OSError:
        break
    made += 1
print('forked', made, flush=True)
time.sleep(600)"""


def text_of(answer) -> str:
    assert "error" not in answer, answer
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


def marked(marker: str):
    """The process ids that `ps` lists with `marker` among their arguments
    (a zombie's arguments are gone, so ended ones do not count)."""
    listing = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True, check=True).stdout
    return [int(line.split(None, 1)[0]) for line in listing.splitlines() if marker in line.split()[1:]]


def wait_until(condition, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"not within {timeout} s: {what}"
        time.sleep(0.05)


@pytest.fixture
def marker():
    """A marker of this test's own; whatever still carries it afterwards
    (only when the test failed) is killed by its process id."""
    made = f"tarvick-leftover-{uuid.uuid4().hex}"
    yield made
    for pid in marked(made):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def serve(tarvick, project, sandbox: bool):
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    if sandbox:
        require(os.geteuid() == 0, "root (the suite runs the server as root)")
        require(shutil.which("bwrap") is not None, "bubblewrap")
    session = McpSession(tarvick, project, args=() if sandbox else ("--no-sandbox",), env=WORKER_ENV)
    session.initialize()
    return session


def leave_one_behind(send, escape: str, marker: str):
    language, code = ESCAPES[escape]
    assert text_of(send({language: code.format(linger=LINGER, marker=marker)})) == "started\n"
    wait_until(lambda: marked(marker), 30, f"the {escape} program started")


def restart_and_run_the_next_cell(send):
    restarted = text_of(send({"control": "restart"}))
    assert "[starting new worker]" in restarted, restarted
    assert text_of(send({"r": "1 + 1"})) == "[1] 2\n"


@pytest.mark.parametrize("sandbox", [False, True], ids=["no-sandbox", "sandbox"])
@pytest.mark.parametrize("escape", list(ESCAPES))
@pytest.mark.parametrize("ending", ["restart", "exit"])
def test_a_program_that_left_the_group_ends_with_the_worker(tarvick, tmp_path, marker, sandbox, escape, ending):
    session = serve(tarvick, tmp_path, sandbox)
    try:
        leave_one_behind(lambda arguments: session.call_send(arguments, timeout=120), escape, marker)
        if ending == "restart":
            restart_and_run_the_next_cell(lambda arguments: session.call_send(arguments, timeout=120))
        else:
            status, _, err = session.close(timeout=60)
            assert status == 0, err
        wait_until(lambda: not marked(marker), 20, f"the {escape} program ended after the {ending}")
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


def serve_over_ssh(tarvick, tmp_path, sshd_target):
    """A server whose worker runs on the test's SSH host."""
    project = tmp_path / "project"
    project.mkdir()
    workspace = tmp_path / "remote-workspace"
    workspace.mkdir()
    write_config(project, sshd_target.alias, workspace, [str(tarvick)])
    return SshServe(tarvick, project, sshd_target)


@pytest.mark.parametrize("escape, ending", [("setsid", "restart"), ("double-fork", "restart"),
                                            ("new-session", "restart"), ("new-session", "exit")])
def test_a_program_that_left_the_group_ends_with_the_ssh_worker(tarvick, tmp_path, sshd_target, marker, escape,
                                                                  ending):
    served = serve_over_ssh(tarvick, tmp_path, sshd_target)
    try:
        leave_one_behind(served.send, escape, marker)
        if ending == "restart":
            restart_and_run_the_next_cell(served.send)
        else:
            status, _, err = served.close()
            assert status == 0, err
        wait_until(lambda: not marked(marker), 20, f"the remote {escape} program ended after the {ending}")
    finally:
        served.kill()


def test_the_ssh_launcher_ends_what_a_killed_relay_left(tarvick, tmp_path, sshd_target, marker):
    # A relay killed outright ends nothing itself: its worker dies with it,
    # and the program that left the worker's group is handed to the launcher.
    served = serve_over_ssh(tarvick, tmp_path, sshd_target)
    try:
        leave_one_behind(served.send, "new-session", marker)
        killed = text_of(served.send({"python": "import os, signal\nos.kill(os.getppid(), signal.SIGKILL)"}))
        assert "remote launcher exited with signal: 9 (SIGKILL)" in killed, killed
        wait_until(lambda: not marked(marker), 20, "the remote program ended after its relay was killed")
    finally:
        served.kill()


# Fifty daemons that end at once: each one's parent exits, closing the pipe
# the daemon waits on, so each ends as an orphan handed to the relay.
SHORT_LIVED = """import os
for _ in range(50):
    read_end, write_end = os.pipe()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            os.close(write_end)
            os.read(read_end, 1)
            os._exit(0)
        os._exit(0)
    os.close(read_end)
    os.close(write_end)
    os.wait()
print(os.getppid())"""


def zombie_children(parent: int):
    return [pid for pid, fields in every_stat().items() if int(fields[1]) == parent and fields[0] == "Z"]


def test_orphans_that_end_while_the_worker_runs_are_reaped_at_once(tarvick, tmp_path):
    session = serve(tarvick, tmp_path, False)
    try:
        relay = int(text_of(session.call_send({"python": SHORT_LIVED}, timeout=120)))
        wait_until(lambda: not zombie_children(relay), 20, "the relay reaping the orphans that ended")
        assert text_of(session.call_send({"r": "1 + 1"}, timeout=120)) == "[1] 2\n"
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


@pytest.mark.parametrize("sandbox", [False, True], ids=["no-sandbox", "sandbox"])
def test_a_restart_after_many_children_ignoring_sigterm_goes_on(tarvick, tmp_path, marker, sandbox):
    session = serve(tarvick, tmp_path, sandbox)
    try:
        program = MANY_PROGRAM.format(count=1000)
        made = text_of(session.call_send({"python": MANY.format(program=program, marker=marker)}, timeout=180))
        assert made.startswith("forked "), made
        assert int(made.split()[1]) >= 100, made
        restart_and_run_the_next_cell(lambda arguments: session.call_send(arguments, timeout=180))
        wait_until(lambda: not marked(marker), 60, "the children ended after the restart")
        assert text_of(session.call_send({"r": "2 + 2"}, timeout=120)) == "[1] 4\n"
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


# A cell that stops its own relay and ends only once every thread of the
# relay is stopped. A SIGSTOP wakes one thread of the relay, which then stops
# the others: until it runs, another thread may still forward the cell's end,
# so the cell waits (with a deadline) until the stop has taken hold.
STOP_THE_RELAY = """import time
relay = os.getppid()
os.kill(relay, signal.SIGSTOP)
def states():
    found = []
    for thread in os.listdir(f'/proc/{relay}/task'):
        with open(f'/proc/{relay}/task/{thread}/stat') as stat:
            found.append(stat.read().rsplit(')', 1)[1].split()[0])
    return found
deadline = time.monotonic() + 60
while any(state != 'T' for state in states()) and time.monotonic() < deadline:
    time.sleep(0.01)"""


def restart_giving_up_on_the_relay(session) -> str:
    """Stops the worker's relay from a cell and restarts: the relay can
    neither shut the worker down nor end on SIGTERM, so the retirement fails
    after the launcher's grace and the relay is killed outright, leaving the
    worker's whole tree to the server. Gives the restart's text."""
    # Python is started first, so that the stop happens within the cell's
    # short time-out.
    assert text_of(session.call_send({"python": "import os, signal\nprint('ready')"}, timeout=120)) == "ready\n"
    stopped = text_of(session.call_send({"python": STOP_THE_RELAY, "timeout_ms": 500}, timeout=120))
    assert "running" in stopped, stopped
    restarted = text_of(session.call_send({"control": "restart"}, timeout=300))
    assert "worker launcher did not retire within 6000 ms" in restarted, restarted
    assert "[starting new worker]" in restarted, restarted
    return restarted


def test_a_restart_gives_up_on_a_relay_that_cannot_retire_and_starts_a_fresh_worker(tarvick, tmp_path):
    session = serve(tarvick, tmp_path, False)
    try:
        assert text_of(session.call_send({"r": "x <- 5"}, timeout=120)) == "[done]"
        restart_giving_up_on_the_relay(session)
        assert text_of(session.call_send({"r": "exists('x')"}, timeout=120)) == "[1] FALSE\n"
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


# A chain of processes, each the only child of the one before, every other
# one in a session of its own: with the relay killed, the server is handed
# one link at a time, as the link above it dies. $1 is the marker, $2 how
# many links the chain holds from here; the last link says when it runs.
CHAIN = """if [ "$2" -le 1 ]; then
  echo ready
  exec /usr/bin/python3 -c 'import time; time.sleep(600)' "$1"
fi
if [ $(($2 % 2)) -eq 0 ]; then
  setsid /bin/sh "$0" "$1" $(($2 - 1)) &
else
  /bin/sh "$0" "$1" $(($2 - 1)) &
fi
wait
"""
CHAIN_LENGTH = 3000

BUILD_CHAIN = """import select, subprocess, time
chain = subprocess.Popen(['/bin/sh', {script!r}, {marker!r}, '{length}'], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
ready = select.select([chain.stdout], [], [], 600)[0]
print(chain.stdout.readline().decode().strip() if ready else 'not ready in time')"""


def test_a_deep_chain_that_leaves_the_group_ends_after_a_restart_that_gave_up_on_its_relay(tarvick, tmp_path, marker):
    script = tmp_path / "chain.sh"
    script.write_text(CHAIN)
    project = tmp_path / "project"
    project.mkdir()
    session = serve(tarvick, project, False)
    try:
        built = text_of(session.call_send(
            {"python": BUILD_CHAIN.format(script=str(script), marker=marker, length=CHAIN_LENGTH),
             "timeout_ms": 660000}, timeout=700))
        assert built == "ready\n", built
        assert len(marked(marker)) == CHAIN_LENGTH
        restart_giving_up_on_the_relay(session)
        wait_until(lambda: not marked(marker), 60, "the chain ended after the restart")
        assert text_of(session.call_send({"r": "1 + 1"}, timeout=120)) == "[1] 2\n"
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
