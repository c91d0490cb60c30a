"""Python cells through `tarvick serve` with the native sandbox when no
managed Python can be prepared: no `ir` or `uv` on PATH, an R home whose
reticulate cannot supply `uv`, and no network inside the sandbox. The worker
then runs Python in the machine's own interpreter instead of letting
reticulate try to download a tool to build its own environment, also when
the sandbox hands the worker only the variables it is configured with."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import require
from mcp_driver import McpSession

UNAVAILABLE = ("Tarvick dynamic environment resolution is unavailable. Install the distribution into the ambient "
               "Python environment, or install `ir` or `uv` and restart Tarvick.")
TURNED_OFF = ("Tarvick dynamic environment resolution is turned off (TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION is not "
              "1), so nothing is installed on demand. Install the distribution into the interpreter the cells use.")
USER_SELECTED = ("Tarvick is using a user-selected Python environment. Automatic managed package resolution is "
                 "disabled, and `requirements.python` is also disabled for this interpreter selection. Install the "
                 "distribution into the selected environment or restart Tarvick with managed Python enabled.")


def missing_module_hint(python, selected, turned_off=False):
    """The end of a missing module's message: why nothing is installed, the
    interpreter in use and how to choose another."""
    reason, chosen = (USER_SELECTED, " that `RETICULATE_PYTHON` selects") if selected else (UNAVAILABLE, "")
    if turned_off:
        reason = TURNED_OFF
    return (f"{reason} Python cells use the interpreter `{python}`{chosen}; to use another, set "
            "`RETICULATE_PYTHON` to its path and restart Tarvick.")


def text_of(answer):
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


# Turned off by the user rather than left without a resolver, the message
# says so (and no longer that `ir` or `uv` would help), whichever
# interpreter the cells use.
@pytest.mark.parametrize("selected, isolated, turned_off", [
    (None, False, False), ("/usr/bin/python3", False, False), (None, True, False), ("/usr/bin/python3", True, False),
    (None, False, True), ("/usr/bin/python3", True, True)],
    ids=["ambient", "selected", "ambient-isolated", "selected-isolated", "ambient-turned-off",
         "selected-isolated-turned-off"])
def test_python_cells_run_in_the_machines_interpreter(tarvick, tmp_path, monkeypatch, selected, isolated,
                                                      turned_off):
    r_home = os.environ.get("TARVICK_TEST_SERVE_R_HOME")
    require(r_home is not None, "R with libR.so (the suite's R home without a resolver)")
    require(os.access("/usr/bin/python3", os.X_OK), "/usr/bin/python3")
    version = subprocess.run(["/usr/bin/python3", "-c", "import sys; print(sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout
    for name in ("RETICULATE_PYTHON", "RETICULATE_USE_MANAGED_VENV", "RETICULATE_UV"):
        monkeypatch.delenv(name, raising=False)
    env = {"PATH": "/usr/bin:/bin"}
    if selected:
        env["RETICULATE_PYTHON"] = selected
    if turned_off:
        env["TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"] = "0"
    if isolated:
        (tmp_path / ".agents" / "tarvick").mkdir(parents=True)
        (tmp_path / ".agents" / "tarvick" / "config.yaml").write_text(
            f"sandbox:\n  inherit_environment: false\n  environment: {{R_HOME: '{r_home}', PATH: /usr/bin:/bin}}\n")
    session = McpSession(tarvick, tmp_path, args=(), env=env)
    try:
        session.initialize()
        for code, expected in [
            ("import sys; print(sys.version_info[:2])", version),
            ("import pandas; print(pandas.__name__)", "pandas\n"),
        ]:
            assert text_of(session.call_send({"python": code}, timeout=120)) == expected, code
        missing = text_of(session.call_send({"python": "import tvnosuchmodule"}, timeout=120))
        assert "ModuleNotFoundError: No module named 'tvnosuchmodule'" in missing
        assert missing.endswith(missing_module_hint("/usr/bin/python3", selected, turned_off) + "\n"), missing
    finally:
        session.close()


def bare_venv(tmp_path):
    """A virtual environment of /usr/bin/python3 without pip or the system's
    packages: matplotlib, which the machine's Python has, is missing there."""
    require(subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode == 0,
            "matplotlib in /usr/bin/python3")
    venv = tmp_path / "bare-venv"
    made = subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(venv)], capture_output=True,
                          text=True)
    require(made.returncode == 0, f"python3 -m venv ({made.stderr.strip()})")
    return venv


@pytest.fixture
def kept_place():
    """A directory outside the project and the temporary directories: what a
    cell without the sandbox surely writes is left out of the session's
    record, what lies here is named in it."""
    place = pathlib.Path(tempfile.mkdtemp(prefix="tarvick-test-", dir="/var/tmp"))
    yield place
    shutil.rmtree(place, ignore_errors=True)


# The first python3 on PATH is a bare virtual environment, or a launcher
# that runs it (as a pyenv shim does): the machine's Python has matplotlib,
# the environment does not. The message names the interpreter that ran, as
# the event log (and so the session's document) does, and how to choose
# another.
@pytest.mark.parametrize("launcher", [False, True], ids=["environment", "launcher"])
def test_a_missing_module_names_the_interpreter_that_ran(tarvick, tmp_path, kept_place, monkeypatch, launcher):
    require(os.environ.get("TARVICK_TEST_SERVE_R_HOME") is not None,
            "R with libR.so (the suite's R home without a resolver)")
    venv = bare_venv(kept_place)
    first = venv / "bin"
    if launcher:
        first = tmp_path / "shims"
        first.mkdir()
        (first / "python3").write_text(f'#!/bin/sh\nexec "{venv / "bin" / "python3"}" "$@"\n')
        (first / "python3").chmod(0o755)
    for name in ("RETICULATE_PYTHON", "RETICULATE_USE_MANAGED_VENV", "RETICULATE_UV"):
        monkeypatch.delenv(name, raising=False)
    # Without the sandbox, and the environment outside the project and the
    # temporary directories: an interpreter where cells may write is left
    # out of the record, and the log would name none.
    session = McpSession(tarvick, tmp_path, args=("--no-sandbox",), env={"PATH": f"{first}:/usr/bin:/bin"})
    try:
        session.initialize()
        prefix = text_of(session.call_send({"python": "import sys; print(sys.prefix)"}, timeout=120))
        assert prefix == f"{venv}\n", prefix
        missing = text_of(session.call_send({"python": "import matplotlib"}, timeout=120))
        assert "ModuleNotFoundError: No module named 'matplotlib'" in missing, missing
        assert missing.endswith(missing_module_hint(venv / "bin" / "python3", False) + "\n"), missing
    finally:
        session.close()
    [log] = (tmp_path / ".agents" / "tarvick" / "sessions").glob("*/internal/events.jsonl")
    started = [json.loads(line)["python"] for line in log.read_text().splitlines()
               if json.loads(line)["event"] == "python_started"]
    assert started == [str(venv / "bin" / "python3")], started
