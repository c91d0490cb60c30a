"""`tarvick serve` with a Docker Sandbox target, driven as an MCP client
would, with the stand-in `sbx` (tests/standins/sbx) first on PATH: the
start-up's version check, R and Python cells running inside the microVM (a
container of the real Docker Engine) behind `sbx exec`, and the microVM's
removal when MCP input closes."""

import json
import os
import subprocess

import pytest
from conftest import STAGE, require
from mcp_driver import McpSession
from test_docker_sandbox_owner import CRAN_LIBRARY, SCOPE_LABEL, STANDIN_DIR, TEMPLATE, SbxStandIn

INSTALL_HINT = ("; install standalone sbx v0.42.1 and complete Docker login and policy setup before starting "
                "Tarvick; see docs/DOCKER_SANDBOX.md")
# The first cell starts the worker: a microVM is created and R starts in it.
FIRST_CELL_SECONDS = 180


def write_project(project, sbx: SbxStandIn) -> None:
    config = project / ".agents" / "tarvick"
    config.mkdir(parents=True)
    target = sbx.target()
    config.joinpath("config.yaml").write_text(json.dumps({"target": target}))


@pytest.fixture
def project(tmp_path, sbx):
    path = tmp_path / "project"
    path.mkdir()
    write_project(path, sbx)
    return path


@pytest.fixture
def sbx(docker_engine, docker_base_image, tmp_path):
    require(os.path.isdir(CRAN_LIBRARY), f"{CRAN_LIBRARY} (scripts/setup installs the CRAN packages)")
    stand_in = SbxStandIn(docker_engine, docker_base_image, tmp_path)
    yield stand_in
    stand_in.remove_leftovers()


def start_without_client(tarvick, project, env):
    """`serve` with an input that is an empty file: start-up runs, and ends."""
    empty = project.parent / "input"
    empty.write_bytes(b"")
    with open(empty, "rb") as stdin:
        return subprocess.run([str(tarvick), "serve"], stdin=stdin, capture_output=True, cwd=project, env=env,
                              timeout=120)


@pytest.mark.parametrize("case", ["missing", "other-release"])
def test_startup_refuses_a_missing_or_unsupported_sbx(tarvick, project, sbx, case):
    env = sbx.env()
    if case == "missing":
        # The stand-in is not on PATH; nothing else there is called sbx.
        env["PATH"] = "/usr/bin:/bin"
        assert all(not os.path.exists(os.path.join(d, "sbx")) for d in env["PATH"].split(":"))
        expected = "cannot execute Docker Sandbox command: No such file or directory (os error 2)" + INSTALL_HINT
    else:
        env["SBX_STAND_IN_VERSION"] = "sbx version: v0.43.0 (stand-in over Docker)"
        expected = "Docker Sandbox requires supported sbx v0.42.1; received sbx version: v0.43.0 (stand-in over Docker)"
    done = start_without_client(tarvick, project, env)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", expected + "\n")
    # Nothing was created: the check comes before any owner.
    assert [call[0] for call in sbx.log()] == ([] if case == "missing" else ["version"])
    assert sbx.containers() == []


def text_of(result) -> str:
    assert "result" in result, result
    return "".join(item.get("text", "") for item in result["result"]["content"])


def test_cells_run_inside_the_microvm_a_restart_moves_to_a_new_one_and_closing_input_removes_it(tarvick, project, sbx):
    session = McpSession(tarvick, project, args=(), env=sbx.env(TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="0"))
    try:
        answer = json.loads(session.initialize())
        assert "result" in answer, answer
        r_cell = ('cat(file.exists("/.dockerenv"), Sys.getenv("HOSTNAME"), getwd(), "\\n"); '
                  'writeLines("from R", "from-r.txt")')
        r_text = text_of(session.call_send({"r": r_cell}, timeout=FIRST_CELL_SECONDS))
        [microvm] = sbx.containers()
        # Before it, the start-up checked the version and probed the runtime
        # in a microVM of its own, removed since.
        calls = sbx.log()
        assert calls[0] == ["version"], calls
        execs = [c[-1] for c in calls if c[0] == "exec"]
        assert execs == ["docker-sandbox-probe", "docker-sandbox-launch"], calls
        assert [c[0] for c in calls].count("create") == 2, calls
        assert [c[0] for c in calls].count("rm") == 1, calls
        assert f"TRUE {microvm[:12]} {sbx.workspace}" in r_text, r_text
        # The workspace is shared read-write at the same path.
        assert (sbx.workspace / "from-r.txt").read_text() == "from R\n"

        py_cell = "import os, socket\nprint(os.path.exists('/.dockerenv'), socket.gethostname(), os.getcwd())"
        py_text = text_of(session.call_send({"python": py_cell}, timeout=120))
        assert f"True {microvm[:12]} {sbx.workspace}" in py_text, py_text

        launches = [c for c in sbx.log() if c[0] == "exec" and c[-1] == "docker-sandbox-launch"]
        assert len(launches) == 1, sbx.log()
        name = launches[0][4]
        assert launches[0] == ["exec", "-i", "--workdir", str(sbx.workspace), name, str(STAGE / "bin" / "tarvick"),
                               "docker-sandbox-launch"]

        # A restart retires this microVM, confirmed, and the next cell runs in a new one.
        text_of(session.call_send({"control": "restart"}, timeout=FIRST_CELL_SECONDS))
        again = text_of(session.call_send({"r": 'cat(Sys.getenv("HOSTNAME"), "\\n")'}, timeout=FIRST_CELL_SECONDS))
        [second] = sbx.containers()
        assert second != microvm and second[:12] in again, again
        assert ["rm", "--force", name] in sbx.log()
        launches = [c for c in sbx.log() if c[0] == "exec" and c[-1] == "docker-sandbox-launch"]
        assert len(launches) == 2 and launches[1][4] != name, sbx.log()
        name = launches[1][4]

        status, out, err = session.close(timeout=60)
        assert status == 0, err.decode()
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
    # Removed by the owner, confirmed by its listing: the engine shows no
    # container of this test's microVMs.
    assert sbx.containers() == []
    assert ["rm", "--force", name] in sbx.log()
    assert sbx.engine.docker("ps", "-a", "-q", "--filter", f"label={SCOPE_LABEL}={sbx.scope}").stdout == ""
