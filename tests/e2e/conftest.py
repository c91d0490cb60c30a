"""Shared fixtures of the end-to-end tests: where the staged binary and the
test tools are, and how a missing dependency is reported."""

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# TARVICK_BUILD_DIR points the tests at another build tree than build/.
BUILD = pathlib.Path(os.environ.get("TARVICK_BUILD_DIR", ROOT / "build")).resolve()
STAGE = BUILD / "stage"
TARVICK = STAGE / "bin" / "tarvick"
TEST_TOOLS = BUILD / "test-tools"

# The Python test drivers (tests/tools) are imported by the tests.
sys.path.insert(0, str(ROOT / "tests" / "tools"))

from r_homes import pin_serve_without_resolver  # noqa: E402


def pytest_configure(config):
    # Servers started through the MCP driver find no resolver unless a test
    # pins the resolver stand-ins (which set their own R_HOME and PATH).
    # Only `serve` gets this R home: Rscript itself warns about an R_HOME
    # other than its own.
    pin_serve_without_resolver(BUILD)


def require(available: bool, what: str) -> None:
    """Fails, naming it, when a dependency is missing: a test that cannot
    run never passes, nor is it skipped out of sight."""
    if not available:
        pytest.fail(f"missing dependency: {what}")


def require_sandbox() -> None:
    """What a sandboxed server needs here: R's shared library and
    bubblewrap."""
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    require(shutil.which("bwrap") is not None, "bubblewrap")


@pytest.fixture(scope="session")
def tarvick() -> pathlib.Path:
    require(TARVICK.is_file(), f"{TARVICK} (run scripts/build)")
    return TARVICK


@pytest.fixture(scope="session")
def installation(tarvick, tmp_path_factory) -> pathlib.Path:
    """The staged tree installed with `cmake --install` under a fresh
    prefix, shared by the tests that run an installed copy (they leave it
    as it is: a test that tampers with it works on a copy)."""
    prefix = tmp_path_factory.mktemp("installed") / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    return prefix


@pytest.fixture
def session(tarvick, tmp_path):
    """`tarvick serve --no-sandbox` in a fresh directory, driven over its
    standard input and output; killed afterwards if still running."""
    from mcp_driver import McpSession

    s = McpSession(tarvick, tmp_path)
    yield s
    if s.process.poll() is None:
        s.process.kill()
        s.process.wait()


@pytest.fixture(scope="session")
def protocol_echo() -> pathlib.Path:
    tool = TEST_TOOLS / "protocol_echo"
    require(tool.is_file(), f"{tool} (run scripts/build)")
    return tool


@pytest.fixture(scope="session")
def rscript() -> str:
    found = shutil.which("Rscript")
    require(found is not None, "Rscript")
    return found


@contextlib.contextmanager
def r_worker(tarvick, **kwargs):
    """A `tarvick worker` driven over its sideband (it has sent `ready`),
    closed afterwards. Needs R with its shared library."""
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    from sideband_driver import start_worker

    driver = start_worker(tarvick, **kwargs)
    try:
        yield driver
    finally:
        driver.close()


@pytest.fixture(scope="module")
def sshd_target(tmp_path_factory):
    """A real sshd on 127.0.0.1 with its own keys and port, and the `ssh`
    wrapper that reaches it as `sshd_target.alias` (see tests/tools/sshd_target.py).
    A server that does not come up fails the test with its log; it is stopped
    by its process id afterwards."""
    from sshd_target import SshdError, SshdTarget, tools_missing

    missing = tools_missing()
    require(not missing, f"OpenSSH server and client tools: {', '.join(missing)} (scripts/setup installs them)")
    target = SshdTarget(tmp_path_factory.mktemp("sshd"))
    try:
        target.start()
    except SshdError as e:
        target.stop()
        pytest.fail(str(e))
    yield target
    target.stop()


class DockerEngine:
    """The Docker Engine of the Docker tests: its DOCKER_HOST and an
    environment for the tests' commands with Debian's client first on PATH."""

    def __init__(self, docker_host: str):
        self.docker_host = docker_host

    def env(self, **changes) -> dict:
        from docker_daemon import client_env

        env = client_env(self.docker_host)
        env.update(changes)
        return env

    def docker(self, *args, check=True, timeout=120) -> "subprocess.CompletedProcess":
        import subprocess

        from docker_daemon import DOCKER

        return subprocess.run(
            [DOCKER, *args], env=self.env(), capture_output=True, text=True, timeout=timeout, check=check
        )


@pytest.fixture(scope="session")
def docker_engine():
    """The daemon that answers at DOCKER_HOST (or the client's default), or
    a `dockerd` of the tests' own under build/docker, stopped by its pid when
    the session ends. A daemon that cannot be started fails the test with its
    log; it never skips."""
    import docker_daemon

    require(os.access(docker_daemon.DOCKER, os.X_OK), f"{docker_daemon.DOCKER} (scripts/setup installs docker.io)")
    require(os.access(docker_daemon.DOCKERD, os.X_OK), f"{docker_daemon.DOCKERD} (scripts/setup installs docker.io)")
    given = os.environ.get("DOCKER_HOST")
    if docker_daemon.answers(given):
        yield DockerEngine(given or "unix:///var/run/docker.sock")
        return
    daemon = docker_daemon.Daemon(BUILD / "docker")
    try:
        daemon.start()
    except docker_daemon.DaemonError as e:
        pytest.fail(str(e))
    try:
        yield DockerEngine(daemon.docker_host)
    finally:
        daemon.stop()


@pytest.fixture(scope="session")
def docker_base_image(docker_engine, tarvick) -> str:
    """The tag of the tests' base image (Debian bookworm with R and Python),
    made once when the daemon lacks it: several minutes the first time."""
    import docker_daemon

    try:
        return docker_daemon.base_image(tarvick, docker_engine.docker_host, BUILD / "docker" / "image-work")
    except docker_daemon.DaemonError as e:
        pytest.fail(str(e))
