"""Environment preparation for an SSH target through `tarvick serve`: the
resolvers run on the host, through the preparation session, and the worker
launched there starts with what they prepared.

The resolver stand-ins of tests/standins/resolver are installed on the remote
side only: the target's `command` is a script that puts them first on PATH
(with their R home farm and log) in the commands sshd starts, and then runs
the staged program. The server's own PATH has none of them, and every logged
call carries the environment and working directory sshd gave it."""

import json
import os
import shutil
import time

import pytest

import resolver_stand_ins as stand_ins
from conftest import require
from r_homes import REAL_R_HOME
from resolver_stand_ins import FIXTURES, resolver_failing_for, tool_log
from test_ssh_serve import SshServe, write_config

# An R cell that prints the worker's start-up values of the variables the
# launcher sets for it, one NAME=VALUE a line (the Python bridge takes
# TARVICK_MANAGED_PYTHON out of the live environment as it starts).
STARTED_WITH = r"""
raw <- readBin("/proc/self/environ", "raw", 1e6)
raw[raw == as.raw(0)] <- as.raw(10)
cat(grep("^(R_LIBS|RETICULATE_PYTHON|TARVICK_MANAGED_PYTHON)=", strsplit(rawToChar(raw), "\n")[[1]], value = TRUE),
    sep = "\n")
"""

# The server must not find the stand-ins through anything it inherits.
SERVER_ENV = {"SSH_CONNECTION": None, "SSH_CLIENT": None, "FAKE_TOOL_LOG": None, "FAKE_IR_LIBRARY": None}


def text_of(answer):
    result = answer["result"]
    return "".join(item["text"] for item in result["content"] if item["type"] == "text"), result["isError"]


def withs(call):
    argv = call["argv"]
    return [arg for i, arg in enumerate(argv) if i > 0 and argv[i - 1] == "--with"]


class RemoteStandIns:
    """A served session on the sshd target whose host resolvers are the
    stand-ins; `log()` reads their calls."""

    def __init__(self, tarvick, tmp_path, sshd_target, tools, failing_package=None, remote_env=None, server_env=None):
        require((REAL_R_HOME / "lib" / "libR.so").is_file(), "R with libR.so")
        self.tmp_path = tmp_path
        env, self.bin_dir = stand_ins.stand_in_environment(tmp_path, tools)
        if failing_package:
            resolver_failing_for(self.bin_dir, failing_package)
        self.library = env["FAKE_IR_LIBRARY"]
        self.workspace = tmp_path / "remote-workspace"
        self.workspace.mkdir()
        project = tmp_path / "project"
        project.mkdir()
        command = stand_ins.remote_command(tmp_path, tarvick, env, remote_env)
        write_config(project, sshd_target.alias, self.workspace, [str(command)])
        self.served = SshServe(tarvick, project, sshd_target, env=dict(SERVER_ENV, **(server_env or {})))
        self.assert_server_has_no_stand_ins()

    def assert_server_has_no_stand_ins(self):
        with open(f"/proc/{self.served.mcp.process.pid}/environ", "rb") as f:
            variables = dict(entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry)
        path = variables[b"PATH"].decode()
        assert str(self.bin_dir) not in path.split(":"), path
        for tool in ("ir", "uv"):
            found = shutil.which(tool, path=path)
            assert found is None or not os.path.realpath(found).startswith(str(FIXTURES)), found
        assert b"FAKE_TOOL_LOG" not in variables and b"SSH_CONNECTION" not in variables

    def send(self, arguments, timeout=None):
        return text_of(self.served.send(arguments, timeout=timeout))

    def log(self):
        return tool_log(self.tmp_path)

    def assert_ran_on_the_host(self, calls):
        """Every call ran in a command that sshd started, in the remote
        workspace."""
        assert calls, "no resolver ran"
        for call in calls:
            assert call["env"].get("SSH_CONNECTION", "").split()[:1] == ["127.0.0.1"], call
            assert call["cwd"] == str(self.workspace), call

    def close(self):
        status, _, err = self.served.close()
        assert status == 0, err

    def kill(self):
        self.served.kill()


@pytest.fixture
def remote(tarvick, tmp_path, sshd_target):
    session = None

    def start(tools=("ir", "uv"), failing_package=None, remote_env=None, server_env=None):
        nonlocal session
        session = RemoteStandIns(tarvick, tmp_path, sshd_target, list(tools), failing_package, remote_env, server_env)
        return session

    yield start
    if session is not None:
        session.kill()


def test_requirements_alone_are_prepared_on_the_host_for_the_next_worker(remote):
    session = remote()
    tools = json.loads(session.served.mcp.request("tools/list"))["result"]["tools"]
    assert "requirements" in tools[0]["inputSchema"]["properties"]
    text, is_error = session.send({"requirements": {"duckdb": ["fts"]}}, timeout=120)
    assert (text.splitlines()[0], is_error) == ("[prepared]", False), text
    calls = session.log()
    assert [(c["tool"], c["argv"][:2]) for c in calls] == [
        ("ir", ["--version"]), ("ir", ["run", "--rscript"]), ("Rscript", ["--vanilla", "-e"]),
        ("uv", ["python", "list"]), ("uv", ["tool", "run"])]
    assert withs(calls[1]) == ["DBI", "arrow", "duckdb", "nanoarrow", "reticulate", "tidyverse"]
    assert calls[2]["stdin"] == '{"extensions":["fts","icu","json"]}'
    session.assert_ran_on_the_host(calls)

    # The worker launched over SSH starts with the host's library first and
    # the managed Python the host prepared.
    text, is_error = session.send({"r": STARTED_WITH}, timeout=120)
    assert not is_error, text
    started = dict(line.split("=", 1) for line in text.splitlines())
    assert started["R_LIBS"].split(":")[0] == session.library
    assert started["RETICULATE_PYTHON"] == "managed"
    assert started["TARVICK_MANAGED_PYTHON"] == '{"packages":["numpy","pandas"]}'
    text, is_error = session.send({"r": "cat(.libPaths()[1], nzchar(Sys.getenv('SSH_CONNECTION')), sep = '|')"})
    assert (text, is_error) == (f"{os.path.realpath(session.library)}|TRUE", False)

    # Asked again, nothing is missing: no resolver runs.
    text, is_error = session.send({"requirements": {"duckdb": ["fts"]}})
    assert (text.splitlines()[0], is_error) == ("[prepared]", False)
    assert len(session.log()) == len(calls)
    session.close()


def test_a_restart_with_requirements_resolves_them_on_the_host(remote):
    session = remote()
    text, is_error = session.send({"r": "x <- 1; 1 + 1"}, timeout=120)
    assert (text, is_error) == ("[1] 2\n", False)
    before = len(session.log())
    text, is_error = session.send({"control": "restart", "requirements": {"r": ["dplyr"]}}, timeout=120)
    assert not is_error, text
    calls = session.log()[before:]
    assert [(c["tool"], c["argv"][:2]) for c in calls] == [
        ("ir", ["run", "--rscript"]), ("Rscript", ["--vanilla", "-e"])]
    assert withs(calls[0]) == ["DBI", "arrow", "dplyr", "duckdb", "nanoarrow", "reticulate", "tidyverse"]
    session.assert_ran_on_the_host(calls)
    # A new worker, with the library prepared for it.
    text, is_error = session.send({"r": "cat(exists('x'), .libPaths()[1], sep = '|')"})
    assert (text, is_error) == (f"FALSE|{os.path.realpath(session.library)}", False)
    text, is_error = session.send({"requirements": {"r": ["dplyr"]}})
    assert (text, is_error) == ("[prepared]", False)
    assert len(session.log()) == before + len(calls)
    session.close()


def test_a_resolution_that_fails_on_the_host_reaches_the_user_and_runs_no_cell(remote):
    session = remote(tools=["uv"], failing_package="dplyr")
    text, is_error = session.send({"r": "x <- 1"}, timeout=120)
    assert not is_error, text
    text, is_error = session.send({"r": "cat('ran')", "requirements": {"r": ["dplyr"]}}, timeout=120)
    # The error text of the `ir` that only the host has on its PATH.
    assert is_error and "dplyr is not in the index" in text, text
    assert "ran" not in text
    session.assert_ran_on_the_host(session.log())
    # The worker keeps its state and the session stays usable.
    text, is_error = session.send({"r": "cat(x)"})
    assert (text, is_error) == ("1", False)
    text, is_error = session.send({"requirements": {"r": ["tibble"]}}, timeout=120)
    assert (text.splitlines()[0], is_error) == ("[prepared]", False), text
    session.close()


def test_resolution_turned_off_for_the_server_is_off_on_the_host_too(remote):
    session = remote(server_env={"TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION": "0"})
    tools = json.loads(session.served.mcp.request("tools/list"))["result"]["tools"]
    assert "requirements" not in tools[0]["inputSchema"]["properties"]
    text, is_error = session.send({"r": "cat(nzchar(Sys.getenv('SSH_CONNECTION')))"}, timeout=120)
    assert (text, is_error) == ("TRUE", False)
    # A missing package is R's own error, naming it: the worker on the host
    # asks for nothing, as a local worker without resolution does.
    text, _ = session.send({"r": "library(nosuchpkg)"}, timeout=120)
    assert text.startswith("Error in library(nosuchpkg) : there is no package called"), text
    assert "nosuchpkg" in text and "resolution" not in text, text
    # Requirements are refused naming what was asked for; a resolver would
    # change nothing, so none is advised.
    text, is_error = session.send({"r": "1", "requirements": {"r": ["dplyr"], "python": ["numpy"]}}, timeout=120)
    assert (text, is_error) == (
        "dynamic environment resolution is turned off (TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION is not 1), so "
        "`requirements` are not prepared: r: dplyr; python: numpy; install them where the worker runs", True)
    assert session.log() == []
    session.close()


def test_an_interrupt_reaches_the_resolver_running_on_the_host(remote):
    # The host's `ir` takes long: the built-in preparation of the first
    # worker start is still running when the interrupt comes.
    session = remote(remote_env={"FAKE_IR_SLEEP": "30"})
    text, _ = session.send({"r": "cat('ran')", "timeout_ms": 500})
    assert text.strip() == "[worker starting]"
    deadline = time.monotonic() + 30
    while not session.log():
        assert time.monotonic() < deadline, "the host's ir did not start within 30 s"
        time.sleep(0.05)
    [running] = session.log()
    session.assert_ran_on_the_host([running])
    text, is_error = session.send({"control": "interrupt"})
    assert text.endswith("; cell was not run]") and is_error, text
    # The control travelled over the preparation session: the host's child
    # is gone, long before its 30 s sleep would have ended.
    deadline = time.monotonic() + 10
    while os.path.exists(f"/proc/{running['pid']}"):
        assert time.monotonic() < deadline, "the host's ir outlived the interrupt by 10 s"
        time.sleep(0.05)
    text, _ = session.send({})
    assert text.strip() == "[idle]"
    session.close()
