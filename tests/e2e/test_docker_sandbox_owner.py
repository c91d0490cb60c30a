"""The Docker Sandbox owner (`tarvick docker-sandbox-owner`) through the
staged binary, with the stand-in `sbx` (tests/standins/sbx) first on
PATH: each microVM is a container of the real Docker Engine sharing the
staged tree, the CRAN library and a workspace at the same absolute paths.
The stand-in's log shows the argument vectors the owner used; its knobs make
the failures a real `sbx` cannot be made to show on demand."""

import json
import os
import pathlib
import time

import pytest
from conftest import ROOT, STAGE, require
from test_docker_owner import Owner, parse_frames, record_frame, report_of

STANDIN_DIR = ROOT / "tests" / "standins" / "sbx"
CRAN_LIBRARY = "/usr/local/lib/R/site-library"
TEMPLATE = "docker.io/tarvick/test-template@sha256:" + "0123456789abcdef" * 4
SCOPE_LABEL = "org.tarvick.test.sbx.scope"
STEP_SECONDS = 120


class SbxStandIn:
    """The stand-in as one test uses it: its own scope of microVMs, its log,
    and the environment that puts it first on PATH."""

    def __init__(self, engine, image, tmp_path: pathlib.Path):
        self.engine = engine
        self.image = image
        self.scope = f"owner-{os.getpid()}-{time.monotonic_ns()}"
        self.log_path = tmp_path / "sbx.log"
        self.workspace = tmp_path / "workspace"
        self.workspace.mkdir()

    def env(self, **knobs) -> dict:
        env = self.engine.env(SBX_STAND_IN_LOG=str(self.log_path), SBX_STAND_IN_SCOPE=self.scope,
                              SBX_STAND_IN_IMAGE=self.image)
        env["PATH"] = f"{STANDIN_DIR}:{env['PATH']}"
        env.update({f"SBX_STAND_IN_{key.upper()}": value for key, value in knobs.items()})
        return env

    def log(self) -> list:
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def containers(self) -> list:
        return self.engine.docker("ps", "-a", "-q", "--no-trunc", "--filter",
                                  f"label={SCOPE_LABEL}={self.scope}").stdout.split()

    def remove_leftovers(self) -> None:
        for container in self.containers():
            self.engine.docker("rm", "--force", container, check=False)

    def target(self) -> dict:
        return {
            "compute": {
                "kind": "docker_sandbox",
                "template": TEMPLATE,
                "mounts": [
                    {"source": str(STAGE), "target": str(STAGE), "access": "read_only"},
                    {"source": CRAN_LIBRARY, "target": CRAN_LIBRARY, "access": "read_only"},
                    {"source": str(self.workspace), "target": str(self.workspace), "access": "read_write"},
                ],
            },
            "workspace": str(self.workspace),
            "command": [str(STAGE / "bin" / "tarvick")],
        }

    def shares(self) -> list:
        return [f"{STAGE}:ro", f"{CRAN_LIBRARY}:ro", str(self.workspace)]

    def request(self, name: str, probe: bool) -> bytes:
        return record_frame({
            "session": {"target": self.target(), "version": "sbx version: v0.42.1 (stand-in over Docker)"},
            "name": name,
            "probe": probe,
            "bootstrap": {"version": 4, "build": "0.0.4", "workspace": str(self.workspace), "policy": {},
                          "writable_roots": [], "no_sandbox": False, "provider": "compute"},
        })


@pytest.fixture
def sbx(docker_engine, docker_base_image, tmp_path):
    require(os.path.isdir(CRAN_LIBRARY), f"{CRAN_LIBRARY} (scripts/setup installs the CRAN packages)")
    stand_in = SbxStandIn(docker_engine, docker_base_image, tmp_path)
    yield stand_in
    stand_in.remove_leftovers()


def unique_name() -> str:
    return f"tarvick-{os.getpid():08x}{time.monotonic_ns():024x}"


def run_owner(tarvick, sbx, name, probe=True, **knobs):
    owner = Owner(tarvick, sbx.env(**knobs), sbx.request(name, probe), subcommand="docker-sandbox-owner")
    try:
        return owner.finish()
    finally:
        owner.kill()


def test_probe_greets_with_the_microvm_and_removes_it(tarvick, sbx):
    name = unique_name()
    status, frames, err = run_owner(tarvick, sbx, name)
    assert frames[0][0] == 1, (frames, err)
    hello = json.loads(frames[0][1])
    assert hello["version"] == 4 and hello["build"] == "0.0.4", hello
    assert "container_id" not in hello, hello
    assert hello["sandbox"]["name"] == name, hello
    microvm = hello["sandbox"]["id"]
    assert len(microvm) == 64, hello
    assert [kind for kind, _ in frames] == [1, 3], frames
    assert report_of(frames) == {"confirmed": True, "error": None}, err
    assert status == 0, err
    assert sbx.log() == [
        ["ls", "--json"],
        ["create", "--quiet", "--name", name, "--template", TEMPLATE, "shell", *sbx.shares()],
        ["ls", "--json"],
        ["exec", "-i", "--workdir", str(sbx.workspace), name, str(STAGE / "bin" / "tarvick"), "docker-sandbox-probe"],
        ["ls", "--json"],
        ["rm", "--force", name],
        ["ls", "--json"],
    ]
    assert sbx.containers() == []
    gone = sbx.engine.docker("container", "inspect", microvm, check=False)
    assert gone.returncode != 0 and "No such container" in gone.stderr


def test_session_whose_input_closes_is_cut_and_its_microvm_removed(tarvick, sbx):
    name = unique_name()
    owner = Owner(tarvick, sbx.env(), sbx.request(name, probe=False), subcommand="docker-sandbox-owner")
    try:
        owner.wait_for_frames(1, "the greeting")
        hello = json.loads(parse_frames(bytes(owner.out), partial_ok=True)[0][1])
        assert sbx.containers() == [hello["sandbox"]["id"]]
        owner.close_input()
        status, frames, err = owner.finish()
    finally:
        owner.kill()
    report = report_of(frames)
    assert report["confirmed"] is True, (report, err)
    assert report["error"] == ("Docker Sandbox launch stream ended before confirmed retirement: failed to fill whole "
                               "buffer"), (report, err)
    assert status == 0, err
    assert ["exec", "-i", "--workdir", str(sbx.workspace), name, str(STAGE / "bin" / "tarvick"),
            "docker-sandbox-launch"] in sbx.log()
    assert sbx.containers() == []


def test_name_already_listed_is_neither_used_nor_removed(tarvick, sbx):
    name = unique_name()
    theirs = json.dumps([{"name": name, "id": "theirs", "status": "running"}])
    status, frames, err = run_owner(tarvick, sbx, name, extra=theirs)
    # Nothing was attempted, so nothing is left to confirm.
    assert report_of(frames) == {
        "confirmed": True,
        "error": "Docker Sandbox ownership name already exists; refusing to adopt or remove it",
    }, err
    assert [kind for kind, _ in frames] == [3]
    assert status == 0, err
    assert sbx.log() == [["ls", "--json"]]


def test_shared_paths_resolved_elsewhere_fail_and_the_microvm_is_removed(tarvick, sbx):
    name = unique_name()
    status, frames, err = run_owner(tarvick, sbx, name, workspace_prefix="/private")
    reported = ", ".join(json.dumps("/private" + share) for share in sbx.shares())
    assert report_of(frames) == {
        "confirmed": True,
        "error": f"Docker Sandbox resolved shared paths to [{reported}]; mounts[].target must use the provider's "
                 "same absolute paths",
    }, err
    assert status == 0, err
    verbs = [call[0] for call in sbx.log()]
    assert verbs == ["ls", "create", "ls", "ls", "rm", "ls"], sbx.log()
    assert sbx.containers() == []


def test_removal_that_reports_success_while_the_microvm_stays_is_unconfirmed(tarvick, sbx):
    name = unique_name()
    status, frames, err = run_owner(tarvick, sbx, name, rm="keep")
    hello = json.loads(frames[0][1])
    microvm = hello["sandbox"]["id"]
    error = (f"Docker Sandbox microVM '{name}' ({microvm}) retirement is unconfirmed: microVM remains after forced "
             "removal: ")
    assert report_of(frames) == {"confirmed": False, "error": error}, err
    assert status == 1
    assert err.endswith(error + "\n"), err
    assert sbx.containers() == [microvm]


def test_removal_that_reports_a_failure_while_the_microvm_is_gone_is_confirmed(tarvick, sbx):
    name = unique_name()
    status, frames, err = run_owner(tarvick, sbx, name, rm="fail-gone")
    assert report_of(frames) == {"confirmed": True, "error": None}, err
    assert status == 0, err
    assert "sbx: rm failed: the sandbox did not answer\n" in err
    assert sbx.containers() == []


def test_failed_creation_cannot_be_confirmed_by_an_empty_listing(tarvick, sbx):
    name = unique_name()
    status, frames, err = run_owner(tarvick, sbx, name, create="fail")
    shared = ", ".join(json.dumps(source) for source in [str(STAGE), CRAN_LIBRARY, str(sbx.workspace)])
    error = (f"Docker Sandbox command failed with exit status: 1; Docker Sandbox create used shared sources "
             f"[{shared}]; shared paths must already exist. Setup requires login, initialized provider policy, an "
             f"available template, and virtualization; see docs/DOCKER_SANDBOX.md; Docker Sandbox microVM '{name}' "
             "(creation ID unavailable) retirement is unconfirmed: creation returned no identity; an empty listing "
             "cannot confirm retirement of an unacknowledged creation")
    assert report_of(frames) == {"confirmed": False, "error": error}, err
    assert status == 1
    # The stand-in's own message reaches standard error, then the owner's.
    assert "sbx: create failed: template not available\n" in err
    assert err.endswith(error + "\n"), err
    assert [call[0] for call in sbx.log()] == ["ls", "create", "ls"]
    assert sbx.containers() == []


def test_request_that_is_not_one_is_refused_without_running_sbx(tarvick, sbx):
    owner = Owner(tarvick, sbx.env(), record_frame({"session": {}, "name": "n"}), subcommand="docker-sandbox-owner")
    try:
        status, frames, err = owner.finish(timeout=60)
    finally:
        owner.kill()
    report = report_of(frames)
    assert report["confirmed"] is True
    assert report["error"].startswith("invalid Docker Sandbox owner request: "), report
    assert status == 1
    assert err == report["error"] + "\n"
    assert sbx.log() == []
