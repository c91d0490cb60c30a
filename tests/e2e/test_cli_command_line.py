"""The command line of the staged binary as a user meets it: help, version,
parse failures, and the failure form of every subcommand. Each run happens
in a fresh empty directory with standard input from /dev/null."""

import re
import subprocess

import pytest


def run(tarvick, *args, cwd, env=None):
    return subprocess.run([str(tarvick), *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=30, env=env)


def test_version(tarvick, tmp_path):
    done = run(tarvick, "--version", cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"tarvick 0.0.4\n", b"")


def test_help_lists_only_serve_sandbox_and_help(tarvick, tmp_path):
    done = run(tarvick, "--help", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == b""
    text = done.stdout.decode()
    commands = text.split("Commands:\n")[1].split("\n\n")[0].splitlines()
    assert [line.split()[0] for line in commands] == ["serve", "sandbox", "help"]
    assert "Persistent R, Python, and SQL sessions for MCP clients" in text
    assert text.endswith("Examples:\n  tarvick serve\n  tarvick sandbox -- python -c 'print(\"hello\")'\n")


def test_no_argument_prints_the_help_on_stderr_with_status_2(tarvick, tmp_path):
    alone = run(tarvick, cwd=tmp_path)
    helped = run(tarvick, "--help", cwd=tmp_path)
    assert alone.returncode == 2 and alone.stdout == b""
    assert alone.stderr == helped.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["serve", "--no-sandbox", "--writable-root", "/a"], "cannot be used with"),
        (["serve", "--relay", "/r"], "--worker <PATH>"),
        (["worker", "-c", "a=1"], "unexpected argument '-c' found"),
        (["sandbox", "--config-env", "X", "--exit-with-parent", "1", "--", "true"], "cannot be used with"),
        (["sandbox", "--settings-env", "S", "--writable-root", "/a", "--", "true"], "cannot be used with"),
        (["sandbox", "--exit-with-parent", "4294967296", "--", "true"], "4294967296 is not in 0..=4294967295"),
        (["worker-relay"], "<COMMAND>..."),
        (["frobnicate"], "unrecognized subcommand 'frobnicate'"),
    ],
)
def test_parse_failures_go_to_stderr_with_status_2(tarvick, tmp_path, args, message):
    done = run(tarvick, *args, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == b""
    text = done.stderr.decode()
    assert text.startswith("error: ") and message in text and "Usage: tarvick" in text


@pytest.mark.parametrize(
    "args, hidden",
    [
        (["sandbox", "--help"], ["--settings-env", "--exit-with-parent"]),
        (["serve", "--help"], ["--worker", "--relay"]),
    ],
)
def test_subcommand_help_hides_internal_options(tarvick, tmp_path, args, hidden):
    done = run(tarvick, *args, cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == b""
    for option in hidden:
        assert option not in done.stdout.decode()

