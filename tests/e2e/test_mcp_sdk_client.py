"""The official MCP TypeScript SDK client against `tarvick serve`: connect
over stdio, list the tools, call `send`. The SDK is installed by
scripts/setup from the committed lock file."""

import json
import os
import pathlib
import shutil
import subprocess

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
            "@modelcontextprotocol/sdk in tests/e2e/mcp_sdk_client (run scripts/setup)")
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
