"""`tarvick serve` with a Docker target, driven over stdio as an MCP client
drives it. On a real Docker Engine: the start-up probe, R, Python and SQL
cells inside the container, a restart and a killed worker each moving the
session to a new container and removing the old one, an owner stopped while
the server lags behind heavy output still confirming its removal, and the
end of input removing every container the session made; a later server
removing a killed server's container at its start-up, and leaving alone a
live owner's that it cannot see; an unreachable daemon failing the start-up.
With a stand-in `docker` first on PATH (it runs the started container's
command on this host): a removal that fails with the container
kept or that succeeds with the container still listed, and a slow removal
within the owner's worst case."""

import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import time

import pytest
from cell_bounds import (PIDS_LIMIT, FORK_STORM_CALL_SECONDS, UNDO_OOM_PREFERENCE, fork_storm_call,
                         holds_resource_override, undone_preference)
from docker_daemon import serving_pid
from conftest import ROOT, STAGE, require

STANDIN = ROOT / "tests" / "standins" / "docker" / "docker"
CRAN_LIBRARY = "/usr/local/lib/R/site-library"
# A cell that starts a container: the container's creation and start, R's
# start-up inside it, and the cell.
CELL_SECONDS = 120
UNCONFIRMED = re.compile(
    r"Docker container 'tarvick-[0-9a-f]{32}': target retirement is unconfirmed \(transport exit is not a cleanup "
    r"barrier\); this session cannot start a replacement"
)


def write_config(project: pathlib.Path, compute: dict, command: list) -> None:
    config = project / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True)
    # YAML is a superset of JSON.
    config.write_text(json.dumps({"target": {"workspace": "/tmp", "command": command, "compute": compute}}))


def text_of(answer: dict) -> str:
    assert "result" in answer, answer
    return "".join(item.get("text", "") for item in answer["result"]["content"])


def generations(project: pathlib.Path) -> list:
    """The container IDs the session record names, in order."""
    ids = []
    for log in sorted(project.glob(".agents/tarvick/sessions/*/internal/events.jsonl")):
        for line in log.read_text().splitlines():
            event = json.loads(line)
            if event["event"] == "target_generation":
                ids.append(event["container_id"])
    return ids


def wait_until(condition, seconds: float, what: str) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen within {seconds} s")
        time.sleep(0.2)


def ended(pid: int) -> bool:
    """Whether the process is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def start_server(tarvick, project, env, own_process_group=False):
    from mcp_driver import McpSession

    session = McpSession(tarvick, project, env=env, own_process_group=own_process_group)
    session.initialize()
    return session


def container_exists(docker_engine, container) -> bool:
    listed = docker_engine.docker("container", "ls", "--all", "--quiet", "--no-trunc", "--filter", f"id={container}")
    return container in listed.stdout.split()


def project_like(engine_project, project: pathlib.Path) -> pathlib.Path:
    """Another project with the engine project's configuration."""
    (project / ".agents" / "tarvick").mkdir(parents=True)
    shutil.copy(engine_project / ".agents" / "tarvick" / "config.yaml", project / ".agents" / "tarvick")
    return project


def server_with_a_container(tarvick, project, env, sessions, cell, answer, own_process_group=False):
    """A server that ran `cell` (its answer holds `answer`) in its one
    container, and that container's ID; the server joins `sessions`."""
    session = start_server(tarvick, project, env, own_process_group=own_process_group)
    sessions.append(session)
    said = text_of(session.call_send(cell, timeout=CELL_SECONDS))
    assert answer in said, said
    containers = generations(project)
    assert len(containers) == 1, containers
    return session, containers[0]


@pytest.fixture
def engine_project(tmp_path, docker_engine, docker_base_image):
    require(os.path.isdir(CRAN_LIBRARY), f"{CRAN_LIBRARY} (scripts/setup installs the CRAN packages)")
    write_config(
        tmp_path,
        {
            "kind": "docker",
            "image": docker_base_image,
            "pull": "never",
            "mounts": [
                {"source": str(STAGE), "target": "/opt/tarvick", "access": "read_only"},
                {"source": CRAN_LIBRARY, "target": CRAN_LIBRARY, "access": "read_only"},
            ],
        },
        ["/opt/tarvick/bin/tarvick"],
    )
    return tmp_path


def clean_up(docker_engine, sessions, projects):
    """Kills the servers a failed test left running and force-removes every
    container of the projects."""
    for session in sessions:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
    for project in projects:
        for container in generations(project):
            docker_engine.docker("container", "rm", "--force", container, check=False)


def test_cells_run_in_containers_that_the_session_removes(tarvick, docker_engine, engine_project):
    def exists(container):
        return container_exists(docker_engine, container)

    hostname_cell = {"r": 'cat(Sys.getenv("HOSTNAME"), "\\n", sep = "")'}
    session = start_server(tarvick, engine_project, docker_engine.env())
    made = []
    try:
        answer = text_of(session.call_send(
            {"r": 'cat(grep("^PRETTY_NAME=", readLines("/etc/os-release"), value = TRUE), Sys.getenv("HOSTNAME"), '
                  'sep = "\\n")'}, timeout=CELL_SECONDS))
        assert 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"' in answer, answer
        first = answer.split()[-1]
        made = generations(engine_project)
        assert len(made) == 1 and made[0].startswith(first), (made, answer)
        assert exists(made[0])

        python = text_of(session.call_send(
            {"python": "import socket\nprint(open('/etc/os-release').readline().strip(), socket.gethostname())"},
            timeout=CELL_SECONDS))
        assert python.split() == ['PRETTY_NAME="Debian', "GNU/Linux", "12", '(bookworm)"', first], python
        sql = text_of(session.call_send({"sql": "SELECT 42 AS answer"}, timeout=CELL_SECONDS))
        assert "42" in sql, sql

        # A restart moves the session to a new container; the old one goes.
        text_of(session.call_send({"control": "restart"}, timeout=CELL_SECONDS))
        second = text_of(session.call_send(hostname_cell, timeout=CELL_SECONDS)).strip()
        assert second != first
        made = generations(engine_project)
        assert len(made) == 2 and made[1].startswith(second), made
        wait_until(lambda: not exists(made[0]), 30, "the removal of the container before the restart")

        # A worker killed inside its container is replaced on the next cell.
        killed = session.call_send({"r": "tools::pskill(Sys.getpid(), tools::SIGKILL)"}, timeout=CELL_SECONDS)
        assert "result" in killed, killed
        third = text_of(session.call_send(hostname_cell, timeout=CELL_SECONDS)).strip().splitlines()[-1]
        assert third not in (first, second), third
        made = generations(engine_project)
        assert len(made) == 3 and made[2].startswith(third), made
        wait_until(lambda: not exists(made[1]), 30, "the removal of the killed worker's container")
        assert exists(made[2])

        status, _, err = session.close(timeout=60)
        assert status == 0, err
        # The server exits only after its owner confirmed the removal.
        assert [c for c in made if exists(c)] == []
    finally:
        clean_up(docker_engine, [session], [engine_project])


def test_a_later_server_removes_the_containers_of_a_killed_server_and_no_live_ones(tarvick, docker_engine,
                                                                                  engine_project, tmp_path):
    """SIGKILL of a server's whole process group ends its owner before it
    can remove its container. The next server on the same daemon removes
    that container at its start-up, and leaves the container of a server
    that still runs, in another project, alone."""

    killed_project = project_like(engine_project, tmp_path / "killed")
    sessions = []
    try:
        live, live_container = server_with_a_container(tarvick, engine_project, docker_engine.env(), sessions,
                                                       {"r": "1 + 1"}, "[1] 2")
        killed, left = server_with_a_container(tarvick, killed_project, docker_engine.env(), sessions,
                                               {"r": "1 + 2"}, "[1] 3", own_process_group=True)
        # Nothing of the killed group is left to remove the container (any
        # server starting on this daemon from now on may).
        os.killpg(killed.process.pid, signal.SIGKILL)
        killed.process.wait()

        later = start_server(tarvick, killed_project, docker_engine.env())
        sessions.append(later)
        assert "[1] 4" in text_of(later.call_send({"r": "1 + 3"}, timeout=CELL_SECONDS))
        wait_until(lambda: not container_exists(docker_engine, left), 30,
                   "the removal of the killed server's container")
        assert container_exists(docker_engine, live_container)
        assert "[1] 5" in text_of(live.call_send({"r": "1 + 4"}, timeout=CELL_SECONDS))
        for session in (later, live):
            status, _, err = session.close(timeout=60)
            assert status == 0, err
    finally:
        clean_up(docker_engine, sessions, [engine_project, killed_project])


# The orphan sweep's listing, fenced: the client that a server in a test
# runs lists, of all the owned containers on the shared daemon, only those
# the test names, so that a sweep gone wrong cannot remove another test's.
FENCED_DOCKER = """#!/bin/sh
for word in "$@"; do
  if [ "$word" = "label=org.tarvick.owner.process" ]; then
    : > '{marker}'
    exec {docker} "$@" {filters}
  fi
done
exec {docker} "$@"
"""

# `serve` as a user who is not root, in a mount namespace of its own whose
# /proc hides the processes of other users (hidepid=2): it neither sees
# another user's owner there nor may signal it. It keeps only the right to
# read and write files whatever their modes (not the right to signal or
# trace another user's processes), so that it reaches the checkout and the
# daemon's socket wherever they are.
HIDDEN_SERVE = """#!/bin/sh
exec unshare --mount --propagation private -- /bin/sh -c \\
  'mount -t proc -o hidepid=2 proc /proc && exec setpriv --reuid=65534 --regid=65534 --clear-groups \\
     --inh-caps=-all,+dac_override --ambient-caps=+dac_override -- "$0" "$@"' '{tarvick}' "$@"
"""


def ended_owner_identity() -> str:
    """The owner process identity of a child of this process, reaped."""
    child = subprocess.Popen(["sleep", "60"])
    with open(f"/proc/{child.pid}/stat") as stat:
        start_time = stat.read().rsplit(")", 1)[1].split()[19]
    child.kill()
    child.wait()
    with open("/proc/sys/kernel/random/boot_id") as boot_id:
        return f"{boot_id.read().strip()}/{os.readlink('/proc/self/ns/pid')}/{child.pid}/{start_time}"


def test_a_server_that_cannot_see_a_live_owner_leaves_its_container_and_session_alone(tarvick, docker_engine,
                                                                                      docker_base_image,
                                                                                      engine_project, tmp_path):
    """A server of another user on a host whose /proc hides other users'
    processes cannot read a live owner's start time, and may not signal it.
    Its start-up leaves that owner's container alone, and the session in it
    goes on with its state; the container of an owner that has ended it
    still removes."""
    from docker_daemon import DOCKER

    for tool in ("unshare", "setpriv", "mount"):
        require(shutil.which(tool) is not None, f"{tool} (util-linux)")

    def script(path, text):
        path.write_text(text)
        path.chmod(0o755)
        return path

    hidden_project = project_like(engine_project, tmp_path / "hidden")
    fence = tmp_path / "fence"
    fence.mkdir()
    marker = tmp_path / "sweep-listed"
    sessions = []
    orphan = None
    try:
        live, live_container = server_with_a_container(tarvick, engine_project, docker_engine.env(), sessions,
                                                       {"r": "x <- 42; x"}, "[1] 42")
        orphan = docker_engine.docker("container", "create", "--label",
                                      f"org.tarvick.owner.process={ended_owner_identity()}", docker_base_image,
                                      "true").stdout.strip()
        filters = " ".join(f"--filter 'id={container}'" for container in (live_container, orphan))
        script(fence / "docker", FENCED_DOCKER.format(marker=marker, docker=DOCKER, filters=filters))
        serve = script(tmp_path / "hidden-serve", HIDDEN_SERVE.format(tarvick=tarvick))
        env = docker_engine.env()
        env.update(PATH=f"{fence}:{env['PATH']}", HOME=str(tmp_path), DOCKER_CONFIG=str(tmp_path / ".docker"))
        # Its start-up, the sweep among it, is over once it has run a cell.
        hidden, _ = server_with_a_container(serve, hidden_project, env, sessions, {"r": "1 + 1"}, "[1] 2")
        assert marker.exists(), "the hidden server's sweep did not list the owned containers"
        assert container_exists(docker_engine, live_container)
        assert not container_exists(docker_engine, orphan)
        assert "[1] 43" in text_of(live.call_send({"r": "x + 1"}, timeout=CELL_SECONDS))
        for session in (hidden, live):
            status, _, err = session.close(timeout=60)
            assert status == 0, err
    finally:
        clean_up(docker_engine, sessions, [engine_project, hidden_project])
        if orphan:
            docker_engine.docker("container", "rm", "--force", orphan, check=False)


def test_a_containers_worker_is_bounded_like_a_local_one(tarvick, docker_engine, engine_project):
    session = start_server(tarvick, engine_project, docker_engine.env())
    try:
        # The container, asked for it, makes its whole tree the first choice
        # when memory runs out. The container is the boundary (no sandbox),
        # so only the kernel's floor keeps a cell from taking that back: set
        # where the daemon holds CAP_SYS_RESOURCE. The server keeps its own
        # value.
        assert text_of(session.call_send({"r": "cat(readLines('/proc/self/oom_score_adj'), '\\n', sep = '')"},
                                         timeout=CELL_SECONDS)) == "1000\n"
        [container] = generations(engine_project)
        asked = docker_engine.docker("container", "inspect", "--format", "{{.HostConfig.OomScoreAdj}}", container)
        assert asked.stdout.strip() == "1000", asked
        daemon = serving_pid(docker_engine.docker_host)
        undone = session.call_send({"python": UNDO_OOM_PREFERENCE}, timeout=CELL_SECONDS)
        assert text_of(undone) == undone_preference(False, daemon is not None and holds_resource_override(daemon))
        with open(f"/proc/{session.process.pid}/oom_score_adj") as server, open("/proc/self/oom_score_adj") as own:
            assert server.read() == own.read()
        # The container holds the worker's tree: a fork storm stops at its
        # process bound, and the session goes on.
        storm = text_of(session.call_send(fork_storm_call(), timeout=FORK_STORM_CALL_SECONDS))
        count, refusal = storm.split()
        assert refusal == "EAGAIN" and PIDS_LIMIT - 200 < int(count) < PIDS_LIMIT, storm
        assert text_of(session.call_send({"r": "1 + 1"}, timeout=CELL_SECONDS)) == "[1] 2\n"
        status, _, err = session.close(timeout=60)
        assert status == 0, err
    finally:
        clean_up(docker_engine, [session], [engine_project])


def cmdline(pid: int) -> list:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as text:
            return [part.decode(errors="replace") for part in text.read().split(b"\0") if part]
    except FileNotFoundError:
        return []


def pipe_is_full(server: int, owner: int) -> bool:
    """Whether the pipe from the owner's standard output to the server takes
    no more bytes: opened for writing through the server's read end, never
    written to, and closed at once."""
    link = os.readlink(f"/proc/{owner}/fd/1")
    for fd in os.listdir(f"/proc/{server}/fd"):
        try:
            if os.readlink(f"/proc/{server}/fd/{fd}") != link:
                continue
        except FileNotFoundError:
            continue
        probe = os.open(f"/proc/{server}/fd/{fd}", os.O_WRONLY | os.O_NONBLOCK)
        try:
            return not select.select([], [probe], [], 0)[1]
        finally:
            os.close(probe)
    pytest.fail(f"the server holds no end of its owner's output pipe {link}")


@pytest.mark.parametrize("lag_seconds", [0, 3], ids=["reader-resumes-at-once", "reader-resumes-3s-later"])
def test_a_report_after_a_frame_cut_by_the_owners_stop_is_read_whole(tarvick, docker_engine, engine_project,
                                                                      lag_seconds):
    """The server lags behind a cell's heavy output, so its owner's output
    pipe is full when the owner is told to stop (SIGTERM, as the server's
    retirement of a worker sends it): the stop cancels the owner's data frame
    part-way. The owner completes that frame before its retirement report,
    so the server reads the report whole, the retirement is confirmed, and
    the next cell starts a new worker in a new container. A server that
    stays behind for seconds after the cut (the lag that cut the frame) gets
    the kind's retirement wait to catch up with the cut frame's end and the
    report, which may find the pipe full again."""
    from session_processes import descendants

    session = start_server(tarvick, engine_project, docker_engine.env())
    server = session.process.pid
    stopped = False
    try:
        assert "[1] 2" in text_of(session.call_send({"r": "1 + 1"}, timeout=CELL_SECONDS))
        owners = [pid for pid, _ in descendants(server) if cmdline(pid)[1:2] == ["docker-owner"] and not ended(pid)]
        assert len(owners) == 1, owners
        owner = owners[0]
        transports = [pid for pid, _ in descendants(owner) if "--attach" in cmdline(pid)]
        assert len(transports) == 1, transports

        running = text_of(session.call_send({"r": 'repeat cat(strrep("x", 65536))', "timeout_ms": 500},
                                            timeout=CELL_SECONDS))
        assert "[running; poll with an empty send]" in running, running[-300:]
        os.kill(server, signal.SIGSTOP)
        stopped = True
        wait_until(lambda: pipe_is_full(server, owner), CELL_SECONDS, "the owner's output pipe filling up")
        os.kill(owner, signal.SIGTERM)
        # The owner kills its transport only after the stop cancelled its
        # output: from then on its frame is cut, whatever the server reads.
        wait_until(lambda: ended(transports[0]), 30, "the end of the owner's transport")
        # The reader's lag after the cut is the case itself, not a wait.
        time.sleep(lag_seconds)
        os.kill(server, signal.SIGCONT)
        stopped = False

        # The cut cell ends with the worker; an unconfirmed retirement would
        # end the session instead ("worker is shutting down").
        cut_cell = text_of(session.call_send({"timeout_ms": 30000}, timeout=CELL_SECONDS))
        again = text_of(session.call_send({"r": "1 + 1"}, timeout=CELL_SECONDS))
        assert not UNCONFIRMED.search(cut_cell + again), (cut_cell[-500:], again)
        assert "[1] 2" in again, (cut_cell[-500:], again)
        made = generations(engine_project)
        assert len(made) == 2, made
        wait_until(lambda: ended(owner), 30, "the end of the stopped owner")
        status, _, err = session.close(timeout=60)
        assert status == 0, err
    finally:
        if stopped:
            os.kill(server, signal.SIGCONT)
        clean_up(docker_engine, [session], [engine_project])


def failed_startup(tarvick, project, env, args=("--no-sandbox",)):
    """The standard error of a server whose start-up fails: the handshake is
    answered while the target is probed; the failed probe then ends it."""
    from mcp_driver import McpSession

    session = McpSession(tarvick, project, env=env, args=list(args))
    try:
        session.initialize()
        assert session.process.wait(timeout=CELL_SECONDS) == 1
        return session.process.stderr.read().decode()
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


def test_unreachable_daemon_fails_the_startup_at_the_image_inspection(tarvick, docker_engine, engine_project):
    socket = engine_project / "no-daemon.sock"
    err = failed_startup(tarvick, engine_project, docker_engine.env(DOCKER_HOST=f"unix://{socket}"))
    said = f"Cannot connect to the Docker daemon at unix://{socket}. Is the docker daemon running?"
    # What failed, in docker's words, and what to do first, then the
    # inspection's status (its words, told once, are all docker said): no
    # pull follows a failure that is not a missing image, and no container
    # was made whose retirement could be in doubt.
    assert err == (f"the Docker daemon cannot be reached: {said}; start it, or give serve the DOCKER_HOST of a "
                   f"running one (an MCP client passes serve only the environment variables its configuration "
                   f"names)\nDocker command failed with exit status: 1\n"), err


def failed_start_answer(tarvick, project, env, args=("--no-sandbox",)):
    """The answer to the first request of a server whose start-up fails, its
    exit status and its standard error."""
    from mcp_driver import McpSession

    session = McpSession(tarvick, project, env=env, args=list(args))
    try:
        session.initialize()
        answer = json.loads(session.request("tools/list", timeout=CELL_SECONDS))
        status = session.process.wait(timeout=CELL_SECONDS)
        return answer, status, session.process.stderr.read().decode()
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


IMAGE_UNUSABLE = re.compile(
    r"the Docker target's image cannot be used: (?P<reason>.+); check target\.compute's image \(or build\) and its "
    r"pull policy, and that the registry it is pulled from can be reached\nDocker command failed with exit status: "
    r"1")


@pytest.mark.parametrize("source", ["pull", "build"])
def test_an_image_that_cannot_be_pulled_gives_the_daemons_reason_and_what_to_check(tarvick, docker_engine, tmp_path,
                                                                                    source):
    """The README's example image with no registry to reach, or a build whose
    base cannot be pulled: the client's answer carries the daemon's own last
    word (which names the registry) and what to check, not only docker's
    exit status; that word is told once, on standard error too."""
    project = tmp_path / "project"
    project.mkdir()
    if source == "pull":
        compute = {"kind": "docker", "image": "registry.example.org/analysis:2026-12", "pull": "if_missing"}
    else:
        context = tmp_path / "context"
        context.mkdir()
        (context / "Dockerfile").write_text("FROM registry.example.org/base:2026-12\nRUN true\n")
        compute = {"kind": "docker", "build": {"context": str(context), "dockerfile": str(context / "Dockerfile")}}
    write_config(project, compute, ["/opt/tarvick/bin/tarvick"])
    answer, status, err = failed_start_answer(tarvick, project, docker_engine.env())
    assert status == 1, err
    assert answer["error"]["code"] == -32603, answer
    message = answer["error"]["message"]
    explained = IMAGE_UNUSABLE.fullmatch(message)
    assert explained, message
    assert "registry.example.org" in explained["reason"], message
    # docker's own lines before it reach standard error as written; its
    # reason only once, in the failure that ends the start-up.
    assert err.endswith(message + "\n"), err
    assert err.count(explained["reason"]) == 1, err


# The RUN step that fails in a build, with the classic builder (the default
# of Debian's docker.io) and with BuildKit.
@pytest.mark.parametrize("buildkit", ["0", "1"], ids=["classic", "buildkit"])
def test_a_build_whose_run_step_fails_says_so_once_and_leaves_no_container(tarvick, docker_engine,
                                                                           docker_base_image, tmp_path, buildkit):
    token = f"tarvick-run-step-{os.getpid()}-{buildkit}-{time.monotonic_ns()}"
    step = f"echo {token} >&2; exit 3"
    context = tmp_path / "context"
    context.mkdir()
    (context / "Dockerfile").write_text(f"FROM {docker_base_image}\nRUN {step}\n")
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, {"kind": "docker", "build": {"context": str(context),
                                                       "dockerfile": str(context / "Dockerfile")}},
                 ["/opt/tarvick/bin/tarvick"])

    def step_containers():
        listed = docker_engine.docker("container", "ls", "--all", "--no-trunc", "--format", "{{.ID}} {{.Command}}")
        return [line.split()[0] for line in listed.stdout.splitlines() if token in line]

    try:
        answer, status, err = failed_start_answer(tarvick, project, docker_engine.env(DOCKER_BUILDKIT=buildkit))
        assert status == 1, err
        # The failed step's container is removed, as each retry would add one.
        assert step_containers() == []
        message = answer["error"]["message"]
        said = re.fullmatch(
            r"the Docker target's image cannot be built: (?P<reason>.+); a RUN step of target\.compute\.build's "
            r"Dockerfile failed: check that step and what it needs from its base image and the build context\n"
            r"Docker command failed with exit status: \d+", message)
        assert said, message
        assert step in said["reason"], message
        assert "registry" not in message, message
        # The step's own output reaches standard error; docker's reason only
        # once, in the failure that ends the start-up.
        assert token in err[:-len(message)], err
        assert err.endswith(message + "\n"), err
        assert [line for line in err.splitlines() if line.strip() == said["reason"]] == [], err
    finally:
        for container in step_containers():
            docker_engine.docker("container", "rm", "--force", container, check=False)


def test_a_mismatched_runner_in_a_container_keeps_its_own_words(tarvick, docker_engine, engine_project, tmp_path):
    """The default sandbox in a container whose installation's private runner
    fails its check: not a container that refuses namespaces, so no advice
    to drop the sandbox, only the check's own words."""
    installed = tmp_path / "installed"
    shutil.copytree(STAGE, installed, copy_function=os.link)
    runner = installed / "libexec" / "tarvick-sandbox"
    original = runner.read_bytes()
    runner.unlink()
    runner.write_bytes(original + b"\0")
    runner.chmod(0o755)
    config = engine_project / ".agents" / "tarvick" / "config.yaml"
    settings = json.loads(config.read_text())
    settings["target"]["compute"]["mounts"][0]["source"] = str(installed)
    config.write_text(json.dumps(settings))
    answer, status, err = failed_start_answer(tarvick, engine_project, docker_engine.env(), args=())
    assert status == 1, err
    message = answer["error"]["message"]
    assert "private artifact does not match this installation" in message, message
    assert "--no-sandbox" not in message and "cannot start inside the Docker container" not in message, message
    assert "--no-sandbox" not in err, err


def test_a_probe_container_the_daemon_refuses_says_why_and_leaves_nothing_in_doubt(tarvick, docker_engine,
                                                                                   engine_project):
    config = engine_project / ".agents" / "tarvick" / "config.yaml"
    settings = json.loads(config.read_text())
    missing = engine_project / "no-such-directory"
    settings["target"]["compute"]["mounts"].append({"source": str(missing), "target": "/data",
                                                    "access": "read_only"})
    config.write_text(json.dumps(settings))
    err = failed_startup(tarvick, engine_project, docker_engine.env())
    refusal = f'Error response from daemon: invalid mount config for type "bind": bind source path does not exist: {missing}'
    assert err == (f"Docker cannot run the target's probe container: {refusal}; check target.compute's image, mounts "
                   f"and user, and that the mounts' sources exist\n"
                   f"Docker command failed with exit status: 1\n"), err
    assert "retirement" not in err, err


def test_the_default_sandbox_in_a_container_says_what_it_means_and_the_way_out(tarvick, docker_engine,
                                                                               engine_project):
    err = failed_startup(tarvick, engine_project, docker_engine.env(), args=())
    lines = err.splitlines()
    # The server's end of the start-up, once (the launcher in the container
    # does not say it as well): led by what it means, in bubblewrap's words,
    # and the way out.
    ends = [i for i, line in enumerate(lines) if line == "remote launcher exited with exit status: 1"]
    assert ends == [len(lines) - 1], err
    lead = lines[ends[0] - 1]
    assert lead.startswith("the native sandbox cannot start inside the Docker container: bwrap: No permissions to "
                           "create new namespace"), err
    assert lead.endswith("; start serve with --no-sandbox: the container is then the boundary"), err
    assert [line for line in lines if line.startswith("the native sandbox cannot start")] == [lead], err


def trimmed_library(root: pathlib.Path, removed: list) -> pathlib.Path:
    """A library of links to the CRAN library's packages, as the container
    sees them at /opt/cran, without the removed ones."""
    library = root / "trimmed-library"
    library.mkdir()
    for package in os.listdir(CRAN_LIBRARY):
        if package not in removed:
            (library / package).symlink_to(f"/opt/cran/{package}")
    return library


# An image whose R lacks packages: the probe names those the enabled
# languages need, and a server that does not offer their language starts.
@pytest.mark.parametrize("removed,languages,missing", [
    (["nanoarrow"], None, "nanoarrow (sql)"),
    (["reticulate", "nanoarrow"], "r,python,sql", "reticulate (python), nanoarrow (sql)"),
    (["nanoarrow"], "r,python", None),
], ids=["sql-by-default", "python-and-sql", "sql-left-out"])
def test_an_image_lacking_the_workers_packages_fails_the_probe_naming_them(tarvick, docker_engine, engine_project,
                                                                          tmp_path, removed, languages, missing):
    config = engine_project / ".agents" / "tarvick" / "config.yaml"
    settings = json.loads(config.read_text())
    settings["target"]["compute"]["mounts"] = [
        {"source": str(STAGE), "target": "/opt/tarvick", "access": "read_only"},
        {"source": CRAN_LIBRARY, "target": "/opt/cran", "access": "read_only"},
        {"source": str(trimmed_library(tmp_path, removed)), "target": CRAN_LIBRARY, "access": "read_only"},
    ]
    config.write_text(json.dumps(settings))
    env = docker_engine.env()
    env.pop("TARVICK_LANGUAGES", None)
    if languages is not None:
        env["TARVICK_LANGUAGES"] = languages
    if missing is None:
        session = start_server(tarvick, engine_project, env)
        try:
            assert text_of(session.call_send({"r": "1 + 1"}, timeout=CELL_SECONDS)) == "[1] 2\n"
            status, _, err = session.close(timeout=60)
            assert status == 0, err
        finally:
            clean_up(docker_engine, [session], [engine_project])
        return
    err = failed_startup(tarvick, engine_project, env)
    lacks = (f"container R lacks packages the enabled languages need: {missing}; install them in the image, or "
             f"leave those languages out of TARVICK_LANGUAGES\n")
    assert err.endswith(lacks + "remote launcher exited with exit status: 1\n"), err
    # Told once: by the server that judged the probe, not by the launcher
    # in the container as well.
    assert err.count(lacks) == 1 and err.count("remote launcher exited") == 1, err


@pytest.fixture
def standin(tmp_path):
    """The stand-in's state, its directory first on PATH, and a project whose
    target runs the staged binary on this host."""
    state = tmp_path / "standin"
    bin_dir = state / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "docker").symlink_to(STANDIN)
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, {"kind": "docker", "image": "stand-in:latest", "pull": "never"}, [str(STAGE / "bin" / "tarvick")])

    class StandIn:
        def __init__(self):
            self.project = project
            self.state = state

        def env(self, **scenario):
            # The scenario is the worker container's: the start-up probe's
            # container always goes away.
            env = dict(os.environ, STANDIN=str(state), STANDIN_PROBE="ok",
                       PATH=f"{bin_dir}:{os.environ.get('PATH', '')}", **scenario)
            env.pop("DOCKER_HOST", None)
            return env

        def creations(self):
            log = state / "log"
            lines = log.read_text().splitlines() if log.exists() else []
            return [line for line in lines if line.startswith("container create")]

        def containers(self):
            store = state / "containers"
            return sorted(p.name for p in store.iterdir()) if store.exists() else []

    return StandIn()


# How the first worker ends: replaced by a restart, or killed inside its
# container and replaced by the next cell.
WORKER_ENDS = {"restart": {"control": "restart"}, "killed": {"r": "tools::pskill(Sys.getpid(), tools::SIGKILL)"}}


# How the removal leaves the container listed: it fails, or it says it
# succeeded (only the listing proves a container gone).
@pytest.mark.parametrize("removal,end", [("fail-kept", "killed"), ("fail-kept", "restart"), ("ok-kept", "restart")])
def test_unconfirmed_removal_keeps_the_session_from_starting_a_replacement(tarvick, standin, removal, end):
    session = start_server(tarvick, standin.project, standin.env(STANDIN_RM=removal))
    try:
        assert "[1] 2" in text_of(session.call_send({"r": "1 + 1"}, timeout=CELL_SECONDS))
        assert len(standin.creations()) == 2  # the probe's and the worker's
        # The owner could not remove its container: the session says so and
        # starts nothing beside what may still run.
        ended = text_of(session.call_send(WORKER_ENDS[end], timeout=CELL_SECONDS))
        again = text_of(session.call_send({"r": "1 + 1"}, timeout=CELL_SECONDS))
        assert UNCONFIRMED.search(ended + again), (ended, again)
        assert "[1] 2" not in again, again
        if end == "restart":
            # The restart gave the old worker up and went on: the session
            # stays open and each later call says why it starts nothing,
            # rather than that the worker is shutting down.
            assert UNCONFIRMED.search(again) and "shutting down" not in again, again
        assert len(standin.creations()) == 2
        assert len(standin.containers()) == 1  # the one that could not be removed
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


def test_slow_removal_within_the_owners_worst_case_is_confirmed(tarvick, standin):
    session = start_server(tarvick, standin.project, standin.env(STANDIN_STOP="hang", STANDIN_RM="slow"))
    try:
        assert "[1] 2" in text_of(session.call_send({"r": "1 + 1"}, timeout=CELL_SECONDS))
        restarted = text_of(session.call_send({"control": "restart"}, timeout=CELL_SECONDS))
        assert not UNCONFIRMED.search(restarted), restarted
        assert "[1] 3" in text_of(session.call_send({"r": "1 + 2"}, timeout=CELL_SECONDS))
        assert len(standin.creations()) == 3
        status, _, err = session.close(timeout=60)
        assert status == 0, err
        assert b"cannot start a replacement" not in err
        assert standin.containers() == []
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


def test_closing_the_input_while_the_image_is_pulled_cancels_the_startup(tarvick, standin, tmp_path):
    pulling = tmp_path / "project-pulling"
    pulling.mkdir()
    write_config(pulling, {"kind": "docker", "image": "stand-in:latest", "pull": "always"},
                 [str(STAGE / "bin" / "tarvick")])
    # Both ends of a FIFO: the server reads one, and the write end held here
    # is the MCP client that is still connected.
    fifo = tmp_path / "input"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    writer = os.open(fifo, os.O_WRONLY)
    os.set_blocking(reader, True)
    server = subprocess.Popen([str(tarvick), "serve", "--no-sandbox"], stdin=reader, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=pulling, env=standin.env())
    os.close(reader)
    try:
        wait_until(lambda: (standin.state / "pulling").exists(), 30, "the image pull")
        pull = int((standin.state / "pulling").read_text())
        os.close(writer)
        writer = None
        out, err = server.communicate(timeout=10)
        assert server.returncode == 1
        assert out == b""
        assert err == b"server startup cancelled because MCP input closed\n", err
        # The pull was stopped with its process group, not left to finish.
        wait_until(lambda: ended(pull), 5, "the end of the cancelled pull")
        assert standin.creations() == []
    finally:
        if writer is not None:
            os.close(writer)
        if server.poll() is None:
            server.kill()
            server.wait()


NETWORK_NOT_ENFORCED = (b"tarvick: sandbox.network: restricted is not enforced: a Docker target started with "
                        b"--no-sandbox joins Docker's bridge network, which reaches other hosts and the host's own "
                        b"services\n")


# What the configuration says of the network: a restriction the container
# does not enforce is said at start-up; nothing is said when none is asked.
@pytest.mark.parametrize("sandbox,said", [({"network": "restricted"}, NETWORK_NOT_ENFORCED),
                                          ({"network": "enabled"}, b""),
                                          (None, b"")], ids=["restricted", "enabled", "unset"])
def test_a_network_restriction_the_container_does_not_enforce_is_said_at_startup(tarvick, standin, sandbox, said):
    config = standin.project / ".agents" / "tarvick" / "config.yaml"
    settings = json.loads(config.read_text())
    if sandbox is not None:
        settings["sandbox"] = sandbox
    config.write_text(json.dumps(settings))
    session = start_server(tarvick, standin.project, standin.env())
    try:
        assert "[1] 2" in text_of(session.call_send({"r": "1 + 1"}, timeout=CELL_SECONDS))
        status, _, err = session.close(timeout=60)
        assert status == 0, err
        assert err == said, err
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
