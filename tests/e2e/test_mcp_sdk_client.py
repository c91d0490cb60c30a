"""The official MCP TypeScript SDK client against `tarvick serve`: connect
over stdio, list the tools, call `send`; and a start-up that fails reaches
the client as an error naming its cause. The SDK is installed by
scripts/setup from the committed lock file."""

import json
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import ROOT, require
from mcp_driver import no_target_notice

CLIENT = ROOT / "tests" / "tools" / "mcp_sdk_client"


def test_sdk_client_lists_and_calls_send(tarvick, tmp_path):
    node = shutil.which("node")
    require(node is not None, "node (Node.js 20)")
    require((CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
            "@modelcontextprotocol/sdk in tests/tools/mcp_sdk_client (run scripts/setup)")
    done = subprocess.run([node, str(CLIENT / "client.mjs"), str(tarvick), str(tmp_path), "--no-sandbox"],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    seen = json.loads(done.stdout)
    assert seen["server"] == {"name": "tarvick", "version": "0.0.4"}
    assert seen["tools"] == ["send"]
    assert seen["result"]["content"] == [{"type": "text", "text": "\n[idle]"}]
    assert seen["result"].get("isError") is False
    assert seen["stderr"] == no_target_notice(tmp_path).decode()


def test_sdk_client_that_drops_answers_loses_no_output(tarvick, tmp_path):
    """The SDK gives up on polls whose answers the server already wrote, and
    cancels them: each dropped answer comes back once with the next poll,
    and no output is lost or repeated (tests/tools/mcp_sdk_client/
    dropped_answer.mjs says what it drives)."""
    node = shutil.which("node")
    require(node is not None, "node (Node.js 20)")
    require((CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
            "@modelcontextprotocol/sdk in tests/tools/mcp_sdk_client (run scripts/setup)")
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    # The suite's R home without a resolver (tests/tools/r_homes.py), as the
    # MCP driver starts `serve`: offline, reticulate's `uv` download fails.
    env = dict(os.environ)
    if "R_HOME" not in env and "TARVICK_TEST_SERVE_R_HOME" in env:
        env["R_HOME"] = env["TARVICK_TEST_SERVE_R_HOME"]
    done = subprocess.run([node, str(CLIENT / "dropped_answer.mjs"), str(tarvick), str(tmp_path), "--no-sandbox"],
                          capture_output=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr.decode()
    seen = json.loads(done.stdout)
    assert seen["stderr"] == no_target_notice(tmp_path).decode()

    dropped = seen["dropped"]
    assert dropped["cancelled"] == {"failed": "McpError: MCP error -32001: Error: Request timed out"}
    assert dropped["droppedText"] == "tick 1\n\n[running; poll with an empty send]"
    assert dropped["again"] == {"text": dropped["droppedText"]}
    assert dropped["next"] == {"text": "\n[running; poll with an empty send]"}
    assert dropped["finished"] == {"text": "tick 2\n"}
    assert dropped["idle"] == {"text": "\n[idle]"}

    raced = seen["raced"]
    answered = [raced["cell"]] + raced["polls"]
    texts = [poll["text"] for poll in answered if "text" in poll]
    ticks = [int(n) for n in re.findall(r"^tick (\d+) $", "\n".join(texts), re.MULTILINE)]
    assert ticks == list(range(1, 41)), answered
    assert raced["idle"] == {"text": "\n[idle]"}
    # The SDK reports each answer it dropped; nothing else goes wrong.
    for error in seen["clientErrors"]:
        assert error.startswith("Error: Received a response for an unknown message ID"), error


@pytest.mark.parametrize("config, writes", [(b'extends: ":workspace"\n', True), (None, False)],
                         ids=["workspace-config", "no-config"])
def test_sdk_client_runs_an_installed_copy_in_the_directory_it_names(installation, tmp_path, config, writes):
    """What the README's client example does: the client starts the
    installed program in the project directory it names, which decides the
    configuration read, where the worker runs and where the session is
    recorded."""
    node = shutil.which("node")
    require(node is not None, "node (Node.js 20)")
    require((CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
            "@modelcontextprotocol/sdk in tests/tools/mcp_sdk_client (run scripts/setup)")
    require(shutil.which("bwrap") is not None, "bubblewrap")
    project = tmp_path / "project"
    (project / ".agents" / "tarvick").mkdir(parents=True)
    if config is not None:
        (project / ".agents" / "tarvick" / "config.yaml").write_bytes(config)
    cell = "cat(getwd(), '\\n'); cat(tryCatch({ writeLines('x', 'made.txt'); 'written' }, " \
           "warning = function(w) 'refused'))"
    env = dict(os.environ, TARVICK_LANGUAGES="r", TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="0",
               TARVICK_E2E_CALLS=json.dumps([{"r": cell}]))
    done = subprocess.run([node, str(CLIENT / "client.mjs"), str(installation / "bin" / "tarvick"), str(project)],
                          capture_output=True, timeout=120, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    seen = json.loads(done.stdout)
    assert seen["result"]["content"] == [
        {"type": "text", "text": f"{project} \n{'written' if writes else 'refused'}"}], seen
    assert (project / "made.txt").exists() == writes
    assert [path.name for path in (project / ".agents" / "tarvick" / "sessions").iterdir()] != []
    assert not (tmp_path / ".agents").exists()


def write_config(project, text):
    config = project / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True)
    config.write_text(text)


def write_sbx_target(project):
    """A Docker Sandbox target; the test leaves `sbx` off PATH."""
    write_config(
        project,
        f"target:\n  workspace: {project}\n  command: [/opt/tarvick/bin/tarvick]\n  compute:\n"
        "    kind: docker_sandbox\n    template: docker.io/me/tarvick-template@sha256:" + "0" * 64 + "\n"
        f"    mounts:\n      - {{source: /opt/tarvick, target: /opt/tarvick, access: read_only}}\n"
        f"      - {{source: {project}, target: {project}, access: read_write}}\n"
        "sandbox:\n  provider: compute\n")


def write_refused_ssh_target(project):
    write_config(project, "target:\n  transport: {kind: ssh, host: 127.0.0.1}\n  workspace: /tmp\n")


SANDBOX_KEYS = ("expected one of `provider`, `network`, `inherit_environment`, `environment`, `filesystem`, "
                "`workspace_options`, `proxy`")

# A configuration that cannot be loaded: (the file, or None, the serve
# arguments, the cause).
BAD_CONFIGURATIONS = {
    "misspelt-sandbox-key": (
        "sandbox: {netwrok: enabled}\n", [],
        f".agents/tarvick/config.yaml: sandbox.netwrok: unknown field `netwrok`, {SANDBOX_KEYS}"),
    "sandbox-value-by-override": (
        None, ["--config", "sandbox.network=on"],
        "configuration with CLI overrides: sandbox.network: unknown variant `on`, expected `restricted` or "
        "`enabled`"),
    "filesystem-key-by-override": (
        None, ["--config", "sandbox.filesystem.entires=[]"],
        "configuration with CLI overrides: sandbox.filesystem.entires: unknown field `entires`, expected `kind` or "
        "`entries`"),
    "extends-value": (
        "extends: base\n", [], ".agents/tarvick/config.yaml: extends: unknown variant `base`, expected `:workspace`"),
    "file-as-override": (
        None, ["--config", "./file.yaml"],
        "invalid configuration override: expected KEY=VALUE, not './file.yaml' (an override sets one value; the "
        "project file is read from .agents/tarvick/config.yaml)"),
    "misspelt-target-key": (
        "target: {comand: [tarvick]}\n", [],
        ".agents/tarvick/config.yaml: target.comand: unknown field `comand`, expected one of `transport`, `compute`, "
        "`workspace`, `command`"),
}


@pytest.mark.parametrize("case", ["no-sbx", "ssh-refused", *BAD_CONFIGURATIONS])
def test_a_failed_start_rejects_the_sdk_client_with_its_cause(tarvick, tmp_path, case):
    """The server answers `initialize` while its target starts; when the
    start fails, the client still learns why instead of waiting on a
    connect() that never settles. So does a configuration that cannot be
    loaded, whose reason otherwise only the server's standard error has."""
    from sshd_target import RefusedSsh

    node = shutil.which("node")
    require(node is not None, "node (Node.js 20)")
    require((CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
            "@modelcontextprotocol/sdk in tests/tools/mcp_sdk_client (run scripts/setup)")
    project = tmp_path / "project"
    project.mkdir()
    refused = None
    args = []
    try:
        if case == "no-sbx":
            write_sbx_target(project)
            env = dict(os.environ, PATH="/usr/bin:/bin")
            assert all(not os.path.exists(os.path.join(d, "sbx")) for d in env["PATH"].split(":"))
            cause = "cannot execute Docker Sandbox command: No such file or directory (os error 2)"
        elif case == "ssh-refused":
            refused = RefusedSsh(tmp_path / "bin")
            write_refused_ssh_target(project)
            env = refused.environment()
            cause = (f"cannot reach SSH target '127.0.0.1' ({refused.refusal}); check that `ssh 127.0.0.1` logs "
                     "in with a key and without a prompt, and that the host's key is in known_hosts")
        else:
            text, args, cause = BAD_CONFIGURATIONS[case]
            if text is not None:
                write_config(project, text)
            env = dict(os.environ)
        began = time.monotonic()
        done = subprocess.run([node, str(CLIENT / "client.mjs"), str(tarvick), str(project), *args],
                              capture_output=True, env=env, timeout=60)
        took = time.monotonic() - began
    finally:
        if refused is not None:
            refused.close()
    # Node ends a run whose top-level await never settles with status 13.
    assert done.returncode == 3, (done.returncode, done.stdout, done.stderr)
    seen = json.loads(done.stdout)
    assert seen["rejected"] in ("connect", "tools/list"), seen
    assert seen["error"].startswith("McpError: MCP error -32603: " + cause), seen
    # The same text ends the server's standard error.
    message = seen["error"].removeprefix("McpError: MCP error -32603: ")
    assert seen["stderr"].endswith(message + "\n"), seen
    assert "retirement" not in seen["stderr"], seen
    # Well within the grace the server waits for the client's request.
    assert took < 30, took


STANDIN_DOCKER = ROOT / "tests" / "standins" / "docker" / "docker"
BUILD_FAILURE = ("ERROR: failed to solve: process \"/bin/sh -c Rscript -e 'library(rmarkdown)'\" did not complete "
                 "successfully: exit code: 1")


def test_a_build_that_fails_after_the_first_request_timed_out_still_tells_the_client(tarvick, tmp_path):
    """A `build:` target whose build outlasts the client's request timeout
    and then fails (the stand-in `docker`, whose build fails only once the
    client's first request timed out, against a 2 s timeout): the requests
    that timed out were cancelled by the SDK, and the one waiting when the
    build failed, and every request after it, is answered with the reason,
    instead of a closed connection."""
    node = shutil.which("node")
    require(node is not None, "node (Node.js 20)")
    require((CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
            "@modelcontextprotocol/sdk in tests/tools/mcp_sdk_client (run scripts/setup)")
    state = tmp_path / "standin"
    bin_dir = state / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "docker").symlink_to(STANDIN_DOCKER)
    context = tmp_path / "context"
    context.mkdir()
    (context / "Dockerfile").write_text("FROM debian:stable-slim\nRUN Rscript -e 'library(rmarkdown)'\n")
    project = tmp_path / "project"
    project.mkdir()
    write_config(project, json.dumps({"target": {
        "workspace": "/tmp", "command": ["/opt/tarvick/bin/tarvick"],
        "compute": {"kind": "docker", "build": {"context": str(context), "dockerfile": str(context / "Dockerfile")}}}}))
    gate = state / "build-gate"
    os.mkfifo(gate)
    env = dict(os.environ, STANDIN=str(state), STANDIN_BUILD_GATE=str(gate), TARVICK_E2E_TIMEOUT_MS="2000",
               PATH=f"{bin_dir}:{os.environ.get('PATH', '')}")
    env.pop("DOCKER_HOST", None)
    done = subprocess.run([node, str(CLIENT / "slow_failed_start.mjs"), str(tarvick), str(project), "--no-sandbox"],
                          capture_output=True, env=env, timeout=120)
    assert done.returncode == 0, (done.stdout, done.stderr)
    seen = json.loads(done.stdout)
    timeout = "McpError: MCP error -32001: Request timed out"
    listed = seen["listed"]
    # At least the first request timed out while the image was built.
    assert len(listed) >= 2 and all(timeout in request.get("failed", "") for request in listed[:-1]), seen
    reason = listed[-1].get("failed", "")
    assert reason.startswith("McpError: MCP error -32603: the Docker target's image cannot be built: "), seen
    assert BUILD_FAILURE in reason, seen
    # Every later request is told the same.
    assert seen["after"] == [{"failed": reason}, {"failed": reason}], seen
    # The standard error ends with the same text.
    assert seen["stderr"].endswith(reason.removeprefix("McpError: MCP error -32603: ") + "\n"), seen
    # The SDK reports at most the answers to the requests it gave up on.
    for error in seen["clientErrors"]:
        assert error.startswith("Error: Received a response for an unknown message ID"), error
