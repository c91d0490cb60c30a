"""The official MCP TypeScript SDK client against `tarvick serve`: connect
over stdio, list the tools, call `send` with `{}`; and a start-up that
fails reaches the client as an error naming its cause. The SDK is installed
by scripts/setup from the committed lock file."""

import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from conftest import require

CLIENT = pathlib.Path(__file__).resolve().parent / "mcp_sdk_client"


def test_sdk_client_lists_and_calls_send(tarvick, tmp_path):
    node = shutil.which("node")
    require(node is not None, "node (Node.js 20)")
    require((CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
            "@modelcontextprotocol/sdk in tests/e2e/mcp_sdk_client (run scripts/setup)")
    done = subprocess.run([node, str(CLIENT / "client.mjs"), str(tarvick), str(tmp_path), "--no-sandbox"],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    seen = json.loads(done.stdout)
    assert seen["server"] == {"name": "tarvick", "version": "0.0.4"}
    assert seen["tools"] == ["send"]
    assert seen["result"]["content"] == [{"type": "text", "text": "\n[idle]"}]
    assert seen["result"].get("isError") is False
    assert seen["stderr"] == ""


def write_sbx_target(project):
    """A Docker Sandbox target; the test leaves `sbx` off PATH."""
    config = project / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True)
    config.write_text(
        f"target:\n  workspace: {project}\n  command: [/opt/tarvick/bin/tarvick]\n  compute:\n"
        "    kind: docker_sandbox\n    template: docker.io/me/tarvick-template@sha256:" + "0" * 64 + "\n"
        f"    mounts:\n      - {{source: /opt/tarvick, target: /opt/tarvick, access: read_only}}\n"
        f"      - {{source: {project}, target: {project}, access: read_write}}\n"
        "sandbox:\n  provider: compute\n")


def write_refused_ssh_target(project):
    config = project / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True)
    config.write_text("target:\n  transport: {kind: ssh, host: 127.0.0.1}\n  workspace: /tmp\n")


@pytest.mark.parametrize("case", ["no-sbx", "ssh-refused"])
def test_a_failed_start_rejects_the_sdk_client_with_its_cause(tarvick, tmp_path, case):
    """The server answers `initialize` while its target starts; when the
    start fails, the client still learns why instead of waiting on a
    connect() that never settles."""
    from sshd_target import RefusedSsh

    node = shutil.which("node")
    require(node is not None, "node (Node.js 20)")
    require((CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
            "@modelcontextprotocol/sdk in tests/e2e/mcp_sdk_client (run scripts/setup)")
    project = tmp_path / "project"
    project.mkdir()
    refused = None
    try:
        if case == "no-sbx":
            write_sbx_target(project)
            env = dict(os.environ, PATH="/usr/bin:/bin")
            assert all(not os.path.exists(os.path.join(d, "sbx")) for d in env["PATH"].split(":"))
            cause = "cannot execute Docker Sandbox command: No such file or directory (os error 2)"
        else:
            refused = RefusedSsh(tmp_path / "bin")
            write_refused_ssh_target(project)
            env = refused.environment()
            cause = (f"cannot reach SSH target '127.0.0.1' ({refused.refusal}); check that `ssh 127.0.0.1` logs "
                     "in with a key and without a prompt, and that the host's key is in known_hosts")
        began = time.monotonic()
        done = subprocess.run([node, str(CLIENT / "client.mjs"), str(tarvick), str(project)], capture_output=True,
                              env=env, timeout=60)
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
