"""The image of a Docker target resolved against a real Docker Engine, as the
server does before the first session (through the `docker_resolve_probe`
test tool): the pull policy table, a built image, and an unreachable daemon.
No registry is reachable from the test machines, so every pull fails with
the daemon's own registry error."""

import json
import os
import subprocess

import pytest
from conftest import TEST_TOOLS, require

PROBE = TEST_TOOLS / "docker_resolve_probe"
MISSING = "tarvick-test-missing:absent"
PROBE_SECONDS = 120


@pytest.fixture(scope="module")
def probe():
    require(PROBE.is_file(), f"{PROBE} (run scripts/build)")
    return PROBE


def docker_target(**compute):
    return json.dumps({"compute": {"kind": "docker", **compute}})


def resolve(probe, engine, target, tmpdir):
    return subprocess.run(
        [str(probe), target],
        env=engine.env(TMPDIR=str(tmpdir)),
        capture_output=True,
        text=True,
        timeout=PROBE_SECONDS,
    )


def image_id(engine, reference):
    return engine.docker("image", "inspect", "--format", "{{.Id}}", reference).stdout.strip()


@pytest.mark.parametrize(
    "pull, pulls",
    [("never", False), ("if_missing", True), (None, True), ("always", True)],
)
def test_pull_policy_with_a_missing_image(probe, docker_engine, tmp_path, pull, pulls):
    compute = {"image": MISSING}
    if pull is not None:
        compute["pull"] = pull
    done = resolve(probe, docker_engine, docker_target(**compute), tmp_path)
    assert done.returncode == 1, done
    # The pull's last line, the daemon's registry error, is its reason: the
    # failure names the pull and gives it, and standard error has it there
    # alone, not also as the pull wrote it.
    registry_error = "Error response from daemon:"
    if pulls:
        *passed_on, failure = done.stderr.rstrip().splitlines()
        reason = failure.removeprefix("Docker command failed with exit status: 1: ")
        assert reason != failure and registry_error in reason, done.stderr
        assert done.stderr.count(reason) == 1, done.stderr
    else:
        assert registry_error not in done.stderr, "a pull was attempted under `never`: " + done.stderr
        assert done.stderr.startswith(
            f"Docker command failed with exit status: 1: Error: No such image: {MISSING}\n"
        ), done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("pull", ["never", "if_missing"])
def test_present_image_resolves_to_its_id_without_a_pull(probe, docker_engine, docker_base_image, tmp_path, pull):
    done = resolve(probe, docker_engine, docker_target(image=docker_base_image, pull=pull), tmp_path)
    assert done.returncode == 0, done.stderr
    assert "Error response from daemon" not in done.stderr
    description = json.loads(done.stdout)
    assert description == {
        "transport": {"kind": "local"},
        "workspace": "",
        "compute": {
            "kind": "docker",
            "image": docker_base_image,
            "build": None,
            "image_id": image_id(docker_engine, docker_base_image),
            # imported locally: no registry digest
            "repository_digest": None,
        },
    }


def test_build_target_resolves_to_the_built_image(probe, docker_engine, docker_base_image, tmp_path):
    context = tmp_path / "context"
    context.mkdir()
    dockerfile = context / "Dockerfile"
    dockerfile.write_text(f"FROM {docker_base_image}\nLABEL org.tarvick.test=build-{os.getpid()}\n")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    done = resolve(
        probe, docker_engine, docker_target(build={"context": str(context), "dockerfile": str(dockerfile)}), tmpdir
    )
    assert done.returncode == 0, done.stderr
    compute = json.loads(done.stdout)["compute"]
    built = compute["image_id"]
    assert built.startswith("sha256:")
    assert compute["build"] == {"context": str(context), "dockerfile": str(dockerfile)}
    assert compute["image"] is None
    labels = docker_engine.docker("image", "inspect", "--format", "{{json .Config.Labels}}", built).stdout
    assert json.loads(labels) == {"org.tarvick.test": f"build-{os.getpid()}"}
    assert built != image_id(docker_engine, docker_base_image)
    # The private build directory is gone once the build is done.
    assert list(tmpdir.iterdir()) == []
    docker_engine.docker("image", "rm", built)


def test_unreachable_daemon_fails_at_the_inspection_without_a_pull(probe, docker_engine, tmp_path):
    socket = tmp_path / "no-daemon.sock"
    done = subprocess.run(
        [str(probe), docker_target(image=MISSING, pull="if_missing")],
        env=docker_engine.env(DOCKER_HOST=f"unix://{socket}", TMPDIR=str(tmp_path)),
        capture_output=True,
        text=True,
        timeout=PROBE_SECONDS,
    )
    assert done.returncode == 1
    assert done.stderr.startswith(
        f"Docker command failed with exit status: 1: Cannot connect to the Docker daemon at unix://{socket}."
    ), done.stderr
    assert "Error response from daemon" not in done.stderr
