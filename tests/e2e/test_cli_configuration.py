"""Project configuration and --config overrides through the staged binary:
each failure is exactly its message and a newline on standard error, status
1, nothing on standard output. Each run happens in a fresh empty directory
with standard input from /dev/null."""

import re
import subprocess

import pytest


def run(tarvick, *args, cwd, env=None):
    return subprocess.run([str(tarvick), *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=30, env=env)


def failure(done) -> str:
    assert done.returncode == 1, done
    assert done.stdout == b""
    text = done.stderr.decode()
    assert text.endswith("\n") and text.count("\n") == 1, text
    return text[:-1]


def write_config(directory, content: bytes):
    (directory / ".agents" / "tarvick").mkdir(parents=True)
    (directory / ".agents" / "tarvick" / "config.yaml").write_bytes(content)


@pytest.mark.parametrize(
    "args, message",
    [
        # Top-level overrides come first, then those after the subcommand.
        (["-c", "target.workspace=/w", "serve", "-c", "target.workspace=rel", "-c", "target.compute.kind=docker"],
         "configuration with CLI overrides: target.workspace must be an absolute remote directory path"),
        (["serve", "-c", "a={:1}"], "invalid configuration override 'a': expected an object key"),
        (["serve", "-c", "a="], "invalid configuration override 'a': expected a value"),
        (["serve", "-c", "a"], "invalid configuration override: expected KEY=VALUE, not 'a' (an override sets one "
         "value; the project file is read from .agents/tarvick/config.yaml)"),
        # A file where a value belongs is named, with where the file is read.
        (["--config", "./file.yaml", "serve"], "invalid configuration override: expected KEY=VALUE, not "
         "'./file.yaml' (an override sets one value; the project file is read from .agents/tarvick/config.yaml)"),
        (["serve", "-c", "a..b=1"], "invalid configuration override 'a..b': expected a nonempty dotted key"),
        (["serve", "-c", "a=" + "[" * 200], "invalid configuration override 'a': inline values nest deeper than 127 levels"),
        (["serve", "-c", "target.compute={kind: docker, image: i, pull: {always: 1}}"],
         "configuration with CLI overrides: target.compute: invalid type: integer `1`, expected unit"),
        (["serve", "-c", "sandbox.version=1"], "configuration with CLI overrides: sandbox.version is managed by Tarvick"),
        (["-c", "target={workspace: /w, transport: {kind: ssh, host: h}}", "serve", "--worker", "/w"],
         "Execution targets require the built-in worker and relay"),
        (["sandbox", "--config-env", "X", "-c", "a=1", "--", "true"],
         "configuration overrides cannot be combined with --config-env or --settings-env"),
        (["-c", "a=1", "sandbox", "--settings-env", "S", "--", "true"],
         "configuration overrides cannot be combined with --config-env or --settings-env"),
    ],
)
def test_override_failures(tarvick, tmp_path, args, message):
    assert failure(run(tarvick, *args, cwd=tmp_path)) == message


@pytest.mark.parametrize(
    "content, message",
    [
        (b"\xff", "cannot read '.agents/tarvick/config.yaml': stream did not contain valid UTF-8"),
        (b"", ".agents/tarvick/config.yaml: expected one mapping document"),
        (b"a: 1\n2: b\n", ".agents/tarvick/config.yaml: line 1, column 1: mapping keys must be strings"),
        (b"a: .inf\n", ".agents/tarvick/config.yaml: line 1, column 4: non-finite numbers are unsupported"),
        (b"a: !custom x\n", ".agents/tarvick/config.yaml: line 1, column 4: custom tags are unsupported"),
        (b"sandbox:\n  provider: compute\n",
         ".agents/tarvick/config.yaml: sandbox.provider: compute requires target.compute.kind: docker_sandbox"),
        (b"other: 1\n",
         ".agents/tarvick/config.yaml: other: unknown field `other`, expected one of `extends`, `sandbox`, `target`"),
        # A refused key is named by its dotted path; inside a tagged choice
        # (`transport`, `compute`) by the path of the choice.
        (b"target:\n  workspace: /w\n  comand: [x]\n",
         ".agents/tarvick/config.yaml: target.comand: unknown field `comand`, expected one of `transport`, "
         "`compute`, `workspace`, `command`"),
        # So is what the native sandbox does not take inside `filesystem`, or
        # of `extends`, before any preflight runs.
        (b"sandbox:\n  filesystem:\n    entries:\n      - {path: {type: path, path: /a}, access: rw}\n",
         ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].access: unknown variant `rw`, expected `read` or "
         "`write`"),
        (b"extends: ':read-only'\n",
         ".agents/tarvick/config.yaml: extends: unknown variant `:read-only`, expected `:workspace`"),
        (b"target:\n  compute: {kind: docker, imag: x}\n",
         ".agents/tarvick/config.yaml: target.compute: unknown field `imag`, expected one of `image`, `build`, "
         "`pull`, `mounts`, `user`"),
    ],
)
def test_project_file_failures(tarvick, tmp_path, content, message):
    write_config(tmp_path, content)
    assert failure(run(tarvick, "serve", cwd=tmp_path)) == message


def test_project_file_syntax_error_names_byte_line_and_column(tarvick, tmp_path):
    write_config(tmp_path, b"a: 0x10\nb: [1, 2\n")
    message = failure(run(tarvick, "serve", cwd=tmp_path))
    assert re.fullmatch(r"\.agents/tarvick/config\.yaml: .+ at byte [0-9]+ line [0-9]+ column [0-9]+", message)


def test_agents_as_regular_file_counts_as_no_configuration(tarvick, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    odd = tmp_path / "odd"
    odd.mkdir()
    (odd / ".agents").write_bytes(b"not a directory")
    for args in (["serve"], ["sandbox", "--", "true"]):
        outcome = [(done.returncode, done.stdout, done.stderr) for done in (run(tarvick, *args, cwd=d) for d in (odd, empty))]
        assert outcome[0] == outcome[1], args
    # Without configuration the label is absent; an override makes one.
    assert "configuration with CLI overrides" in failure(run(tarvick, "serve", "-c", "sandbox.lifecycle=1", cwd=odd))


@pytest.mark.parametrize(
    "value, message",
    [
        (None, "cannot read sandbox settings environment 'TARVICK_TEST_SETTINGS': environment variable not found"),
        ("[1]", "invalid sandbox settings environment 'TARVICK_TEST_SETTINGS': invalid type: sequence, expected a map "
                "at line 1 column 1"),
    ],
)
def test_sandbox_settings_environment(tarvick, tmp_path, value, message):
    env = {"PATH": "/usr/bin:/bin"}
    if value is not None:
        env["TARVICK_TEST_SETTINGS"] = value
    done = run(tarvick, "sandbox", "--settings-env", "TARVICK_TEST_SETTINGS", "--", "true", cwd=tmp_path, env=env)
    assert failure(done) == message


def test_standalone_sandbox_refuses_the_compute_provider(tarvick, tmp_path):
    digest = "0123456789abcdef" * 4
    write_config(tmp_path, f"target:\n  workspace: /w\n  compute: {{kind: docker_sandbox, template: 'r/p@sha256:{digest}'}}\n"
                 .encode())
    assert failure(run(tarvick, "sandbox", "--", "true", cwd=tmp_path)) == (
        "standalone sandbox is local and cannot use the resolved compute provider; use tarvick serve for Docker "
        "Sandbox execution")
    assert failure(run(tarvick, "serve", "--writable-root", "/a", cwd=tmp_path)) == (
        "Docker Sandbox compute provider does not support --writable-root; use Docker Sandbox policy and "
        "target.compute.mounts shared-path configuration")
