"""The official MCP TypeScript SDK client against `tarvick serve`: connect
over stdio, list the tools, call `send` with `{}`. The SDK is installed by
scripts/setup from the committed lock file."""

import json
import pathlib
import shutil
import subprocess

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
