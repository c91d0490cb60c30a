"""The Docker owner (`tarvick docker-owner`) through the staged binary: the
owner request on its standard input, its own launch stream on its standard
output. On a real Docker Engine: a runtime probe, a session whose input
closes, and one whose input closes with commands unread while its container
is created, none leaving an owned container afterwards. With a stand-in
`docker` first on PATH: the failures a real engine cannot be made to show
on demand."""

import json
import os
import select
import shutil
import signal
import struct
import subprocess
import time

import pytest
from conftest import ROOT, STAGE, require

STANDIN = ROOT / "tests" / "standins" / "docker" / "docker"
CRAN_LIBRARY = "/usr/local/lib/R/site-library"
STEP_SECONDS = 120
# The owner's worst case from the end of its input to its exit (the
# constant the server waits with): a slower owner counts a successful
# removal as unconfirmed.
OWNER_EXIT_WORST_CASE = 15
# Relay commands the server had queued for the runtime when it ended: they
# are never read, and must not keep the owner going.
UNREAD = b"queued relay command\n"
ID = "a" * 64
OTHER_ID = "b" * 64


def record_frame(record) -> bytes:
    payload = json.dumps(record, separators=(",", ":")).encode()
    return struct.pack(">I", len(payload)) + payload


def parse_frames(data: bytes, partial_ok=False):
    """The typed frames; a torn last frame fails, unless more may still come."""
    frames, at = [], 0
    while at < len(data):
        if partial_ok and (at + 5 > len(data) or at + 5 + struct.unpack(">I", data[at + 1:at + 5])[0] > len(data)):
            break
        assert at + 5 <= len(data), f"torn frame header at {at}: {data[at:]!r}"
        kind, length = data[at], struct.unpack(">I", data[at + 1:at + 5])[0]
        assert at + 5 + length <= len(data), f"torn frame payload at {at}"
        frames.append((kind, data[at + 5:at + 5 + length]))
        at += 5 + length
    return frames


def request(*, host, image, name, probe, target=None):
    target = target or {"compute": {"kind": "docker", "image": "base:tag", "pull": "never"},
                        "command": ["/opt/tarvick/bin/tarvick"]}
    return {
        "session": {"target": target, "endpoint": {"host": host, "tls": [], "config": None},
                    "image": image, "digest": None},
        "name": name,
        "probe": probe,
        "bootstrap": {"version": 4, "build": "0.0.4", "workspace": "/tmp", "policy": {}, "writable_roots": [],
                      "no_sandbox": True},
    }


class Owner:
    """A running owner: its input stays open until `close_input`; its output
    and standard error are collected, each wait bounded."""

    def __init__(self, tarvick, env, frame: bytes | None, subcommand: str = "docker-owner"):
        self.process = subprocess.Popen([str(tarvick), subcommand], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.out, self.err = bytearray(), bytearray()
        self.open = {self.process.stdout.fileno(): self.out, self.process.stderr.fileno(): self.err}
        if frame is not None:
            self.process.stdin.write(frame)
            self.process.stdin.flush()

    def pump(self, timeout: float) -> None:
        ready, _, _ = select.select(list(self.open), [], [], max(timeout, 0))
        for fd in ready:
            chunk = os.read(fd, 65536)
            if chunk:
                self.open[fd].extend(chunk)
            else:
                del self.open[fd]

    def wait_until(self, condition, what: str) -> None:
        """Collects the owner's output until `condition()` holds, looking
        again at least every 50 ms."""
        deadline = time.monotonic() + STEP_SECONDS
        while not condition():
            assert self.open, f"the owner ended before {what}: {bytes(self.out)!r} {self.err.decode()}"
            left = deadline - time.monotonic()
            assert left > 0, f"no {what} within {STEP_SECONDS} s: {self.err.decode()}"
            self.pump(min(left, 0.05))

    def wait_for_frames(self, count: int, what: str) -> None:
        self.wait_until(lambda: len(parse_frames(bytes(self.out), partial_ok=True)) >= count, f"{what} from the owner")

    def close_input(self) -> None:
        self.process.stdin.close()

    def finish(self, timeout: float = STEP_SECONDS):
        """Exit status, frames, standard error."""
        deadline = time.monotonic() + timeout
        while self.open:
            left = deadline - time.monotonic()
            assert left > 0, f"the owner did not end within {timeout} s: {self.err.decode()}"
            self.pump(left)
        status = self.process.wait(timeout=max(deadline - time.monotonic(), 1))
        return status, parse_frames(bytes(self.out)), self.err.decode()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.process.stdin.closed:
            self.process.stdin.close()


def report_of(frames) -> dict:
    """The single report, which ends the stream."""
    assert frames, "no frame at all"
    assert [kind for kind, _ in frames].count(3) == 1, frames
    kind, payload = frames[-1]
    assert kind == 3, f"the stream does not end with its report: {frames}"
    return json.loads(payload)


# ---- on a real Docker Engine


def owned(engine, name):
    return engine.docker("ps", "-a", "-q", "--no-trunc", "--filter", f"label=org.tarvick.owner={name}").stdout.split()


@pytest.fixture
def real_target(docker_engine, docker_base_image):
    require(os.path.isdir(CRAN_LIBRARY), f"{CRAN_LIBRARY} (scripts/setup installs the CRAN packages)")
    image = docker_engine.docker("image", "inspect", "--format", "{{.Id}}", docker_base_image).stdout.strip()
    target = {
        "compute": {
            "kind": "docker",
            "image": docker_base_image,
            "pull": "never",
            "mounts": [
                {"source": str(STAGE), "target": "/opt/tarvick", "access": "read_only"},
                {"source": CRAN_LIBRARY, "target": CRAN_LIBRARY, "access": "read_only"},
            ],
        },
        "command": ["/opt/tarvick/bin/tarvick"],
    }
    return image, target


def unique_name() -> str:
    return f"tarvick-test-owner-{os.getpid()}-{time.monotonic_ns()}"


def test_probe_greets_with_the_container_and_removes_it(tarvick, docker_engine, real_target):
    image, target = real_target
    name = unique_name()
    owner = Owner(tarvick, docker_engine.env(),
                  record_frame(request(host=docker_engine.docker_host, image=image, name=name, probe=True,
                                       target=target)))
    try:
        status, frames, err = owner.finish()
        assert frames[0][0] == 1, (frames, err)
        hello = json.loads(frames[0][1])
        assert hello["version"] == 4 and hello["build"] == "0.0.4", hello
        container = hello["container_id"]
        assert len(container) == 64 and all(c in "0123456789abcdef" for c in container), hello
        assert report_of(frames) == {"confirmed": True, "error": None}, err
        assert status == 0, err
        assert owned(docker_engine, name) == []
        gone = docker_engine.docker("container", "inspect", container, check=False)
        assert gone.returncode != 0 and "No such container" in gone.stderr
    finally:
        owner.kill()
        for leftover in owned(docker_engine, name):
            docker_engine.docker("rm", "--force", leftover, check=False)


def test_session_whose_input_closes_is_cut_and_its_container_removed(tarvick, docker_engine, real_target):
    image, target = real_target
    name = unique_name()
    owner = Owner(tarvick, docker_engine.env(),
                  record_frame(request(host=docker_engine.docker_host, image=image, name=name, probe=False,
                                       target=target)))
    try:
        owner.wait_for_frames(1, "the greeting")
        container = json.loads(parse_frames(bytes(owner.out), partial_ok=True)[0][1])["container_id"]
        assert owned(docker_engine, name) == [container]
        closed = time.monotonic()
        owner.close_input()
        status, frames, err = owner.finish()
        assert time.monotonic() - closed < OWNER_EXIT_WORST_CASE, err
        report = report_of(frames)
        assert report["confirmed"] is True, (report, err)
        assert report["error"] == ("Docker launch stream ended before confirmed retirement: failed to fill whole "
                                   "buffer"), (report, err)
        assert status == 0, err
        assert owned(docker_engine, name) == []
    finally:
        owner.kill()
        for leftover in owned(docker_engine, name):
            docker_engine.docker("rm", "--force", leftover, check=False)


def test_input_closed_with_commands_unread_during_creation_leaves_no_container(tarvick, docker_engine,
                                                                              real_target):
    """The server ends while the owner creates its container, with relay
    commands still queued in the owner's input: the creation is cancelled
    (or its container removed), no runtime starts, and nothing the owner
    made is left once it has exited, within its worst case."""
    image, target = real_target
    name = unique_name()
    owner = Owner(tarvick, docker_engine.env(),
                  record_frame(request(host=docker_engine.docker_host, image=image, name=name, probe=False,
                                       target=target)) + UNREAD)
    try:
        closed = time.monotonic()
        owner.close_input()
        status, frames, err = owner.finish()
        assert time.monotonic() - closed < OWNER_EXIT_WORST_CASE, err
        assert [kind for kind, _ in frames] == [3], f"a runtime was started: {frames}"
        report = report_of(frames)
        assert report["error"].startswith("Docker setup cancelled"), (frames, err)
        # Cancelled before `docker create` ran, nothing was made and the
        # report confirms it. Only a creation cut short while the daemon may
        # still be making the container (the input watcher raced the start of
        # `docker create`) is left unconfirmed, with that reason.
        if not report["confirmed"]:
            assert "an empty listing cannot confirm retirement of an unacknowledged creation" in report["error"], (
                frames, err)
        assert owned(docker_engine, name) == []
    finally:
        owner.kill()
        for leftover in owned(docker_engine, name):
            docker_engine.docker("rm", "--force", leftover, check=False)


# ---- with a stand-in docker


@pytest.fixture
def standin(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy(STANDIN, bin_dir / "docker")
    (bin_dir / "docker").chmod(0o755)

    class StandIn:
        store = tmp_path / "containers"

        @staticmethod
        def env(create="ok", start="clean", stop="ok", rm="ok"):
            env = dict(os.environ)
            env.update(PATH=f"{bin_dir}:{env.get('PATH', '')}", STANDIN=str(tmp_path), STANDIN_ID=ID,
                       STANDIN_OTHER_ID=OTHER_ID, STANDIN_CREATE=create, STANDIN_START=start, STANDIN_STOP=stop,
                       STANDIN_RM=rm)
            return env

        @staticmethod
        def log():
            path = tmp_path / "log"
            return path.read_text().splitlines() if path.exists() else []

        @staticmethod
        def containers():
            return sorted(p.name for p in StandIn.store.iterdir()) if StandIn.store.exists() else []

    return StandIn


def run_standin_owner(tarvick, standin, name, **scenario):
    owner = Owner(tarvick, standin.env(**scenario),
                  record_frame(request(host="unix:///standin.sock", image="sha256:0", name=name, probe=True)))
    try:
        return owner.finish()
    finally:
        owner.kill()


UNACKNOWLEDGED = ("container creation returned no identity; an empty listing cannot confirm retirement of an "
                  "unacknowledged creation")

STANDIN_CASES = [
    # (scenario, confirmed, error, exit status, containers left)
    # The daemon refused the creation: the empty listing confirms it.
    (dict(create="fail-before"), True,
     "Docker command failed with exit status: 1: Error response from daemon: no space left\n", 0, []),
    # Nothing reached the daemon.
    (dict(create="unreachable"), True,
     "Docker command failed with exit status: 1: Cannot connect to the Docker daemon at unix:///standin.sock. Is "
     "the docker daemon running?\n", 0, []),
    # docker gave up without the daemon's answer: it may still make one.
    (dict(create="fail-unanswered"), False,
     "Docker command failed with exit status: 1: error during connect: Post "
     "\"http://%2Fstandin.sock/containers/create\": EOF\n; "
     "Docker container 'tarvick-n' (creation ID unavailable) retirement is unconfirmed: " + UNACKNOWLEDGED, 1, []),
    (dict(create="fail-after"), True, "Docker command failed with exit status: 1: context deadline exceeded\n", 0, []),
    (dict(create="bad-id"), True, "Docker create did not return a full container ID", 0, []),
    (dict(create="two"), False,
     "Docker command failed with exit status: 1; Docker container 'tarvick-n' (creation ID unavailable) "
     "retirement is unconfirmed: multiple containers have the ownership token", 1, [ID, OTHER_ID]),
    (dict(rm="fail-kept"), False,
     f"Docker container 'tarvick-n' ({ID}) retirement is unconfirmed: container remains after removal: Docker "
     f"command failed with exit status: 1: Error response from daemon: removal of container {ID} is already in "
     "progress\n", 1, [ID]),
    (dict(rm="ok-kept"), False,
     f"Docker container 'tarvick-n' ({ID}) retirement is unconfirmed: container remains after removal: ", 1, [ID]),
    (dict(start="text"), True,
     "unexpected stdout in Docker launch protocol: Error response from daemon: container is not running\n", 0, []),
    (dict(), True, None, 0, []),
]


@pytest.mark.parametrize("scenario,confirmed,error,exit_status,left", STANDIN_CASES,
                         ids=["create-refused", "create-unreachable", "create-unanswered", "create-fails-after",
                              "bad-id", "two-containers", "removal-fails-kept", "removal-succeeds-kept", "plain-text-transport", "clean"])
def test_stand_in_outcomes(tarvick, standin, scenario, confirmed, error, exit_status, left):
    status, frames, err = run_standin_owner(tarvick, standin, "tarvick-n", **scenario)
    assert report_of(frames) == {"confirmed": confirmed, "error": error}, err
    assert status == exit_status, err
    if exit_status:
        assert err == error + "\n"
    assert standin.containers() == left
    greeted = [json.loads(p) for kind, p in frames if kind == 1]
    if scenario.get("create", "ok") == "ok" and scenario.get("start") != "text":
        assert greeted == [{"version": 4, "build": "0.0.4", "container_id": ID}]
    else:
        assert greeted == []


# What ends an owner while its container is being created: the server
# closing its input with bytes still unread in it, or a signal (a stop, an
# interrupt, the hang-up of a closed terminal or a lost SSH connection).
ENDINGS = {"input-closed-unread": None, "SIGTERM": signal.SIGTERM, "SIGINT": signal.SIGINT,
           "SIGHUP": signal.SIGHUP}


@pytest.mark.parametrize("ending", ENDINGS)
def test_ending_during_creation_cancels_it_and_removes_the_container(tarvick, standin, ending):
    """The creation (which has made the container but never answers) is
    cancelled at once, the container found by its label and removed, and
    the runtime never started."""
    owner = Owner(tarvick, standin.env(create="slow"),
                  record_frame(request(host="unix:///standin.sock", image="sha256:0", name="tarvick-n", probe=False)))
    try:
        owner.wait_until(lambda: standin.containers() == [ID], "the container's creation")
        ended = time.monotonic()
        if ENDINGS[ending] is None:
            owner.process.stdin.write(UNREAD)
            owner.process.stdin.flush()
            owner.close_input()
        else:
            owner.process.send_signal(ENDINGS[ending])
        status, frames, err = owner.finish()
        took = time.monotonic() - ended
    finally:
        owner.kill()
    assert report_of(frames) == {"confirmed": True, "error": "Docker setup cancelled"}, err
    assert status == 0, err
    assert took < OWNER_EXIT_WORST_CASE, f"the owner took {took:.1f} s"
    assert standin.containers() == []
    verbs = [" ".join(line.split()[:2]) for line in standin.log()]
    assert verbs == ["container create", "container ls", "container stop", "container rm", "container ls"]


def test_slow_retirement_still_fits_the_worst_case(tarvick, standin):
    """A stop that hangs until its deadline and a removal that takes almost
    its own still end, with the removal confirmed, within the owner's worst
    case from the end of its input."""
    owner = Owner(tarvick, standin.env(start="hold", stop="hang", rm="slow"),
                  record_frame(request(host="unix:///standin.sock", image="sha256:0", name="tarvick-n", probe=False)))
    try:
        owner.wait_for_frames(1, "the greeting")
        closed = time.monotonic()
        owner.close_input()
        status, frames, err = owner.finish()
        took = time.monotonic() - closed
    finally:
        owner.kill()
    report = report_of(frames)
    assert report["confirmed"] is True, (report, err)
    assert status == 0, err
    assert took < OWNER_EXIT_WORST_CASE, f"the owner took {took:.1f} s"
    assert standin.containers() == []
    verbs = [" ".join(line.split()[:2]) for line in standin.log()]
    assert verbs == ["container create", "container start", "container stop", "container rm", "container ls"]


def test_request_that_does_not_arrive_within_10_seconds_creates_nothing(tarvick, standin):
    owner = Owner(tarvick, standin.env(), None)
    started = time.monotonic()
    try:
        status, frames, err = owner.finish(timeout=60)
    finally:
        owner.kill()
    assert time.monotonic() - started >= 9.5
    error = "truncated Docker frame length: target operation deadline exceeded"
    assert report_of(frames) == {"confirmed": True, "error": error}
    assert status == 1
    assert err == error + "\n"
    assert standin.log() == [], "the owner ran docker without a request"


def test_request_that_is_not_one_is_refused(tarvick, standin):
    owner = Owner(tarvick, standin.env(), record_frame({"session": {}, "name": "n"}))
    try:
        status, frames, err = owner.finish(timeout=60)
    finally:
        owner.kill()
    report = report_of(frames)
    assert report["confirmed"] is True
    assert report["error"].startswith("invalid Docker owner request: "), report
    assert status == 1
    assert err == report["error"] + "\n"
    assert standin.log() == []
