"""Python cells through `tarvick serve` with the native sandbox when no
managed Python can be prepared: no `ir` or `uv` on PATH, an R home whose
reticulate cannot supply `uv`, and no network inside the sandbox. The worker
then runs Python in the machine's own interpreter instead of letting
reticulate try to download a tool to build its own environment, also when
the sandbox hands the worker only the variables it is configured with."""

import os
import subprocess

import pytest

from conftest import require
from mcp_driver import McpSession

UNAVAILABLE = ("Tarvick dynamic environment resolution is unavailable. Install the distribution into the ambient "
               "Python environment, or install `ir` or `uv` and restart Tarvick.")


def text_of(answer):
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


@pytest.mark.parametrize("selected, isolated", [
    (None, False), ("/usr/bin/python3", False), (None, True), ("/usr/bin/python3", True)],
    ids=["ambient", "selected", "ambient-isolated", "selected-isolated"])
def test_python_cells_run_in_the_machines_interpreter(tarvick, tmp_path, monkeypatch, selected, isolated):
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
        assert missing.endswith(UNAVAILABLE + "\n"), missing
    finally:
        session.close()
