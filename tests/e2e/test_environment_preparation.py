"""Environment preparation through `tarvick serve`: requirements prepared
before any worker with the resolver stand-ins, the next worker started with
what was prepared, and the fall-back when the built-in defaults cannot be
prepared (a `uv` that fails as it does without network access).

The stand-ins of tests/standins/resolver come first on PATH; the R home is a
farm of the real one whose bin/Rscript fakes only the DuckDB installer."""

import contextlib
import json
import os
import pathlib
import shutil

import pytest

from conftest import require
import resolver_stand_ins as stand_ins
from mcp_driver import McpSession
from r_homes import REAL_R_HOME
from resolver_stand_ins import FIXTURES, resolver_failing_for, tool_log

UNAVAILABLE = "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick"


# An R cell that prints the worker's start-up values of the variables the
# server sets for it, one NAME=VALUE a line.
STARTED_WITH = r"""
raw <- readBin("/proc/self/environ", "raw", 1e6)
raw[raw == as.raw(0)] <- as.raw(10)
cat(grep("^(R_LIBS|RETICULATE_PYTHON|TARVICK_MANAGED_PYTHON)=", strsplit(rawToChar(raw), "\n")[[1]], value = TRUE),
    sep = "\n")
"""


def stand_in_environment(tmp_path, tools):
    """The stand-ins' environment (tests/tools/resolver_stand_ins.py); the
    farm needs R with its shared library."""
    require((REAL_R_HOME / "lib" / "libR.so").is_file(), "R with libR.so")
    return stand_ins.stand_in_environment(tmp_path, tools)


def text_of(answer):
    result = answer["result"]
    return "".join(item["text"] for item in result["content"] if item["type"] == "text"), result["isError"]


@pytest.mark.parametrize("setting", ["0", "off"])
def test_dynamic_resolution_turned_off_looks_for_no_resolver_and_offers_no_requirements(tarvick, tmp_path, setting):
    # The resolver stand-ins are there, but the user turned resolution off:
    # none of them runs, `requirements` is not offered, and the worker is
    # told it was turned off ("off"; "0" when no resolver was found).
    env, _ = stand_in_environment(tmp_path, ["ir", "uv"])
    env["TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"] = setting
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        session.initialize()
        tools = json.loads(session.request("tools/list"))["result"]["tools"]
        assert "requirements" not in tools[0]["inputSchema"]["properties"]
        text, is_error = text_of(session.call_send({"r": "cat(Sys.getenv('TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION'))"},
                                                   timeout=120))
        assert (text, is_error) == ("off", False)
        assert [c["tool"] for c in tool_log(tmp_path) if c["tool"] in ("ir", "uv")] == []
    finally:
        session.close()


@pytest.mark.parametrize("variable,value", [("TARVICK_LANGUAGES", "r,sql"),
                                             ("RETICULATE_PYTHON", "/usr/bin/python3")])
def test_the_built_in_preparation_leaves_python_alone_when_the_session_has_no_managed_python(
        tarvick, tmp_path, variable, value):
    env, _ = stand_in_environment(tmp_path, ["ir", "uv"])
    env[variable] = value
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        session.initialize()
        text, is_error = text_of(session.call_send({"r": "1 + 1"}, timeout=120))
        assert (text, is_error) == ("[1] 2\n", False)
        tools = [c["tool"] for c in tool_log(tmp_path)]
        assert "ir" in tools, tools
        assert "uv" not in tools, tools
    finally:
        session.close()


def test_requirements_alone_prepare_the_built_in_defaults_for_the_next_worker(tarvick, tmp_path):
    env, _ = stand_in_environment(tmp_path, ["ir", "uv"])
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        session.initialize()
        tools = json.loads(session.request("tools/list"))["result"]["tools"]
        assert "requirements" in tools[0]["inputSchema"]["properties"]
        text, is_error = text_of(session.call_send({"requirements": {"duckdb": ["fts"]}}, timeout=120))
        assert (text.splitlines()[0], is_error) == ("[prepared]", False)
        calls = tool_log(tmp_path)
        assert [(c["tool"], c["argv"][:2]) for c in calls] == [
            ("ir", ["--version"]), ("ir", ["run", "--rscript"]), ("Rscript", ["--vanilla", "-e"]),
            ("uv", ["python", "list"]), ("uv", ["tool", "run"])]
        withs = [arg for i, arg in enumerate(calls[1]["argv"]) if i > 0 and calls[1]["argv"][i - 1] == "--with"]
        assert withs == ["DBI", "arrow", "duckdb", "nanoarrow", "reticulate", "tidyverse"]
        assert calls[2]["stdin"] == '{"extensions":["fts","icu","json"]}'

        # The Python bridge takes TARVICK_MANAGED_PYTHON out of the worker's
        # environment as it starts; what the worker was started with stays
        # readable in /proc/self/environ.
        text, is_error = text_of(session.call_send({"r": STARTED_WITH}, timeout=120))
        assert not is_error, text
        started = dict(line.split("=", 1) for line in text.splitlines())
        assert started["R_LIBS"].split(":")[0] == str(tmp_path / "library")
        assert started["RETICULATE_PYTHON"] == "managed"
        assert started["TARVICK_MANAGED_PYTHON"] == '{"packages":["numpy","pandas"]}'

        text, is_error = text_of(session.call_send({"requirements": {"duckdb": ["fts"]}}))
        assert (text.splitlines()[0], is_error) == ("[prepared]", False)
        assert len(tool_log(tmp_path)) == len(calls)
    finally:
        session.close()


def test_a_failing_built_in_preparation_falls_back_to_the_ambient_environment(tarvick, tmp_path):
    env, bin_dir = stand_in_environment(tmp_path, [])
    failing = bin_dir / "uv"
    failing.write_text("#!/bin/sh\necho 'error: failed to fetch r-lib-ir: network unreachable' >&2\nexit 2\n")
    failing.chmod(0o755)
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        session.initialize()
        text, is_error = text_of(session.call_send({"r": "1+1"}, timeout=120))
        assert not is_error, text
        assert "[1] 2" in text
        assert text.count("[built-in environment preparation failed: ") == 1
        assert ("; dynamic environment resolution is unavailable for this session]") in text
        tried = len(tool_log(tmp_path))
        text, is_error = text_of(session.call_send({"requirements": {"r": ["dplyr"]}}))
        assert (text, is_error) == (UNAVAILABLE, True)
        assert len(tool_log(tmp_path)) == tried
    finally:
        session.close()


def test_a_cell_interrupted_during_the_built_in_preparation_says_it_was_not_run(tarvick, tmp_path):
    env, _ = stand_in_environment(tmp_path, ["ir", "uv"])
    env["FAKE_IR_SLEEP"] = "30"
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        session.initialize()
        text, _ = text_of(session.call_send({"r": "cat('ran')", "timeout_ms": 500}))
        assert text.strip() == "[worker starting]"
        text, is_error = text_of(session.call_send({"control": "interrupt"}))
        assert text.endswith("; cell was not run]") and is_error, text
        text, _ = text_of(session.call_send({}))
        assert text.strip() == "[idle]"
    finally:
        session.close()


def test_the_stand_ins_are_present():
    """The fixtures these tests run are executable (a checkout that lost
    their modes would make every test above fail for another reason)."""
    for tool in ("ir", "uv", "Rscript"):
        assert os.access(FIXTURES / tool, os.X_OK), tool
    assert shutil.which("python3") is not None


# Base R's `.libPaths` replaced by one that ignores a new library and no
# longer lists the managed one: the worker cannot put a resolved library
# first any more, while the packages it needs itself stay found.
BREAK_LIBRARY_PATHS = """local({
  kept <- .libPaths()[-1L]
  stuck <- function(new, include.site = TRUE) kept
  unlockBinding(".libPaths", baseenv())
  assign(".libPaths", stuck, envir = baseenv())
  lockBinding(".libPaths", baseenv())
})"""


def test_a_failed_r_activation_holds_requirement_changes_until_restart(tarvick, tmp_path):
    env, _ = stand_in_environment(tmp_path, ["ir", "uv"])
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        session.initialize()
        text, is_error = text_of(session.call_send({"r": BREAK_LIBRARY_PATHS}, timeout=120))
        assert not is_error, text
        text, is_error = text_of(session.call_send({"requirements": {"r": ["dplyr"]}}, timeout=120))
        assert (text, is_error) == ("[resolved R library was not added to .libPaths()"
                                    "; further requirement changes are unavailable until session restart]", True)
        ran = len(tool_log(tmp_path))
        text, is_error = text_of(session.call_send({"requirements": {"r": ["tibble"]}}))
        assert (text, is_error) == ("[restart required]", False)
        assert len(tool_log(tmp_path)) == ran

        text, is_error = text_of(session.call_send({"control": "restart"}, timeout=120))
        assert not is_error, text
        text, is_error = text_of(session.call_send({"requirements": {"r": ["dplyr"]}}, timeout=120))
        assert (text.splitlines()[0], is_error) == ("[prepared]", False)
    finally:
        session.close()


@contextlib.contextmanager
def session_holding_x(tarvick, tmp_path, failing_package):
    """A served session whose worker holds `x <- 1`, with a resolver that
    fails for `failing_package`."""
    env, bin_dir = stand_in_environment(tmp_path, ["uv"])
    resolver_failing_for(bin_dir, failing_package)
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        session.initialize()
        text, is_error = text_of(session.call_send({"r": "x <- 1"}, timeout=120))
        assert not is_error, text
        yield session
    finally:
        session.close()


def test_a_cell_whose_requirements_cannot_be_prepared_is_not_run(tarvick, tmp_path):
    with session_holding_x(tarvick, tmp_path, "dplyr") as session:
        # A failed preparation: its reason, and no cell.
        text, is_error = text_of(session.call_send({"r": "cat('ran')", "requirements": {"r": ["dplyr"]}},
                                                   timeout=120))
        assert is_error and "dplyr is not in the index" in text, text
        assert "ran" not in text
        # A worker whose R library cannot change any more: the cell is refused
        # with the reason, and the worker keeps its state.
        text, is_error = text_of(session.call_send({"r": BREAK_LIBRARY_PATHS}, timeout=120))
        assert not is_error, text
        text, is_error = text_of(session.call_send({"requirements": {"r": ["tibble"]}}, timeout=120))
        assert is_error, text
        text, is_error = text_of(session.call_send({"r": "cat('ran')", "requirements": {"r": ["cli"]}}))
        assert (text, is_error) == ("requirements require session restart; cell was not run", True)
        text, is_error = text_of(session.call_send({"r": "cat(x)"}))
        assert (text, is_error) == ("1", False)


def test_a_restart_with_requirements_prepares_them_for_the_new_worker(tarvick, tmp_path):
    env, _ = stand_in_environment(tmp_path, ["ir", "uv"])
    session = McpSession(tarvick, tmp_path, env=env)
    try:
        session.initialize()
        text, is_error = text_of(session.call_send({"r": "1+1"}, timeout=120))
        assert not is_error, text
        before = len(tool_log(tmp_path))
        text, is_error = text_of(session.call_send({"control": "restart", "requirements": {"r": ["dplyr"]}},
                                                   timeout=120))
        assert not is_error, text
        calls = tool_log(tmp_path)[before:]
        assert [(c["tool"], c["argv"][:2]) for c in calls] == [
            ("ir", ["run", "--rscript"]), ("Rscript", ["--vanilla", "-e"])]
        withs = [arg for i, arg in enumerate(calls[0]["argv"]) if i > 0 and calls[0]["argv"][i - 1] == "--with"]
        assert withs == ["DBI", "arrow", "dplyr", "duckdb", "nanoarrow", "reticulate", "tidyverse"]
        assert calls[1]["stdin"] == '{"extensions":["icu","json"]}'
        # The new worker has them: asking again changes nothing.
        text, is_error = text_of(session.call_send({"requirements": {"r": ["dplyr"]}}))
        assert (text, is_error) == ("[prepared]", False)
        assert len(tool_log(tmp_path)) == before + len(calls)
    finally:
        session.close()


def test_a_restart_whose_requirements_cannot_be_resolved_keeps_the_old_worker(tarvick, tmp_path):
    with session_holding_x(tarvick, tmp_path, "dplyr") as session:
        text, is_error = text_of(session.call_send({"control": "restart", "r": "cat('ran')",
                                                    "requirements": {"r": ["dplyr"]}}, timeout=120))
        assert is_error and "dplyr is not in the index" in text, text
        assert "the worker was not restarted" in text
        assert "ran" not in text
        text, is_error = text_of(session.call_send({"r": "cat(x)"}))
        assert (text, is_error) == ("1", False)
        # A restart that can be resolved goes on as before.
        text, is_error = text_of(session.call_send({"control": "restart", "requirements": {"r": ["tibble"]}},
                                                   timeout=120))
        assert not is_error and text.endswith("[idle]"), text
        text, is_error = text_of(session.call_send({"r": "exists('x')"}))
        assert (text, is_error) == ("[1] FALSE\n", False)
