"""The in-target launcher (`ssh-launch`, `docker-launch`, `docker-probe`,
`docker-sandbox-launch`, `docker-sandbox-probe`) and the image runtime probe,
driven through the staged binary with byte fixtures on standard input: one
bootstrap frame in, typed frames out (1 greeting, 2 data, 3 retirement
report), and always exactly one report at the end."""

import json
import os
import pathlib
import select
import shutil
import struct
import subprocess
import sys
import time

import pytest

from conftest import require

HELLO = {"version": 4, "build": "0.0.4"}
R_HOME = "/usr/lib/R"


def record_frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload


def bootstrap(workspace=None, **fields) -> bytes:
    record = {"version": 4, "build": "0.0.4", "workspace": str(workspace), "policy": {}, "writable_roots": [],
              "no_sandbox": True}
    record.update(fields)
    return record_frame(json.dumps(record, separators=(",", ":")).encode())


def parse_frames(data: bytes):
    """The typed frames, as (type, payload); fails on a torn frame."""
    frames, at = [], 0
    while at < len(data):
        assert at + 5 <= len(data), f"torn frame header at {at}: {data[at:]!r}"
        kind, length = data[at], struct.unpack(">I", data[at + 1:at + 5])[0]
        assert at + 5 + length <= len(data), f"torn frame payload at {at}"
        frames.append((kind, data[at + 5:at + 5 + length]))
        at += 5 + length
    return frames


def launch(tarvick, subcommand, stdin_bytes, *, cwd, env=None, timeout=60, keep_open=True):
    """Runs the launcher with `stdin_bytes` on its input, which stays open
    until it exited (a closed input is the server going away). Gives the
    exit status, the typed frames and standard error."""
    process = subprocess.Popen([str(tarvick), subcommand], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=cwd, env=env)
    try:
        if stdin_bytes:
            process.stdin.write(stdin_bytes)
            process.stdin.flush()
        if not keep_open:
            process.stdin.close()
        out, err = bytearray(), bytearray()
        deadline = time.monotonic() + timeout
        streams = {process.stdout.fileno(): out, process.stderr.fileno(): err}
        while streams:
            left = deadline - time.monotonic()
            assert left > 0, f"the launcher did not end its output within {timeout} s: {bytes(out)!r}"
            ready, _, _ = select.select(list(streams), [], [], left)
            for fd in ready:
                chunk = os.read(fd, 65536)
                if chunk:
                    streams[fd].extend(chunk)
                else:
                    del streams[fd]
        status = process.wait(timeout=max(deadline - time.monotonic(), 1))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if not process.stdin.closed:
            process.stdin.close()
    return status, parse_frames(bytes(out)), bytes(err).decode()


def retired(frames):
    """The single report, which ends the stream."""
    assert frames, "no frame at all"
    assert [kind for kind, _ in frames].count(3) == 1, frames
    kind, payload = frames[-1]
    assert kind == 3, f"the stream does not end with its report: {frames}"
    return json.loads(payload)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TARVICK_", "RETICULATE_", "R_"))}
    env.update(extra)
    return env


def test_another_protocol_version_is_refused_before_anything_starts(tarvick, tmp_path):
    # A server from before the repository ledger travelled to the target.
    status, frames, err = launch(tarvick, "ssh-launch", bootstrap(tmp_path, version=3), cwd=tmp_path)
    text = "incompatible SSH bootstrap: expected protocol 4, Tarvick 0.0.4; received protocol 3, Tarvick 0.0.4"
    assert frames == [(3, json.dumps({"confirmed": True, "error": text}, separators=(",", ":")).encode())]
    assert status == 1
    assert err == text + "\n"


@pytest.mark.parametrize("subcommand,fields,expected", [
    ("docker-launch", {"workspace": "relative/dir"}, "target.workspace must be an absolute remote directory path"),
    ("docker-launch", {"workspace": "{file}"}, "remote target.workspace '{file}' is not a directory"),
    ("docker-launch", {"workspace": "{missing}"},
     "cannot access remote target.workspace '{missing}': No such file or directory (os error 2)"),
    ("docker-launch", {"provider": "compute"}, "compute enforcement requires Docker Sandbox execution"),
    ("ssh-launch", {"provider": "compute"}, "compute enforcement requires Docker Sandbox execution"),
    ("docker-sandbox-launch", {"provider": "compute", "policy": {"network": {}}},
     "Docker Sandbox compute provider does not support sandbox.network; use Docker Sandbox policy and "
     "target.compute.mounts shared-path configuration"),
    ("docker-launch", {"no_sandbox": True, "policy": {"environment": {"A": 1}}},
     "invalid direct worker environment: invalid type: integer `1`, expected a string"),
])
def test_refusals_report_a_confirmed_retirement_and_exit_1(tarvick, tmp_path, subcommand, fields, expected):
    (tmp_path / "file").write_text("x")
    names = {"file": str(tmp_path / "file"), "missing": str(tmp_path / "missing")}
    fields = {k: (v.format(**names) if isinstance(v, str) else v) for k, v in fields.items()}
    expected = expected.format(**names)
    fields = {"workspace": str(tmp_path), **fields}
    status, frames, err = launch(tarvick, subcommand, bootstrap(**fields), cwd=tmp_path)
    assert retired(frames) == {"confirmed": True, "error": expected}
    assert len(frames) == 1, "refused before the greeting"
    assert status == 1
    assert err == expected + "\n"


@pytest.mark.parametrize("payload,expected_start", [
    (b"{not json", "invalid Docker bootstrap: "),
    (b'{"version":3}', "invalid Docker bootstrap: missing field `build`"),
    (b'[3,"0.0.4","/",{},[]]', "invalid Docker bootstrap: invalid length 5, expected struct Bootstrap with 9 elements"),
    (b'{"version":4,"build":"0.0.4","workspace":"/","policy":{},"writable_roots":[],"no_sandbox":true} 1',
     "invalid Docker bootstrap: trailing characters"),
])
def test_invalid_bootstraps_are_refused(tarvick, tmp_path, payload, expected_start):
    status, frames, _ = launch(tarvick, "docker-launch", record_frame(payload), cwd=tmp_path)
    report = retired(frames)
    assert report["confirmed"] is True
    assert report["error"].startswith(expected_start), report
    assert status == 1


def test_an_oversized_frame_is_refused_by_its_length(tarvick, tmp_path):
    status, frames, _ = launch(tarvick, "ssh-launch", struct.pack(">I", 1048577) + b"{", cwd=tmp_path)
    assert retired(frames) == {"confirmed": True, "error": "SSH frame exceeds 1048576 bytes"}
    assert status == 1


def test_a_policy_too_large_for_one_environment_string_is_refused_before_it_runs(tarvick, tmp_path):
    policy = {"environment": {"BIG": "x" * 200000}}
    status, frames, _ = launch(tarvick, "docker-launch", bootstrap(tmp_path, no_sandbox=False, policy=policy),
                               cwd=tmp_path)
    report = retired(frames)
    assert report["confirmed"] is True
    assert report["error"].startswith("invalid Docker bootstrap: the sandbox settings take "), report
    assert report["error"].endswith("bytes, more than the 131072 bytes one environment variable can hold"), report
    assert status == 1


def test_a_launcher_without_bootstrap_gives_up_at_its_deadline(tarvick, tmp_path):
    started = time.monotonic()
    status, frames, _ = launch(tarvick, "ssh-launch", b"", cwd=tmp_path, timeout=45)
    assert time.monotonic() - started >= 29.5
    assert retired(frames) == {"confirmed": True,
                               "error": "truncated SSH frame length: target operation deadline exceeded"}
    assert status == 1


def probe_env(tmp_path):
    require(os.path.isfile(f"{R_HOME}/lib/libR.so"), "R with libR.so")
    return clean_env(R_HOME=R_HOME)


def test_docker_probe_direct_greets_and_retires_confirmed(tarvick, tmp_path):
    status, frames, err = launch(tarvick, "docker-probe", bootstrap(tmp_path), cwd=tmp_path, env=probe_env(tmp_path))
    assert frames[0] == (1, json.dumps(HELLO, separators=(",", ":")).encode()), (frames, err)
    assert retired(frames) == {"confirmed": True, "error": None}, err
    assert len(frames) == 2
    assert status == 0


@pytest.mark.parametrize("subcommand", ["docker-probe", "docker-sandbox-probe"])
def test_a_wrapped_probe_greets_and_retires_confirmed(tarvick, tmp_path, subcommand):
    """The preflight and the probe run inside the native sandbox."""
    require(shutil.which("bwrap") is not None, "bubblewrap")
    status, frames, err = launch(tarvick, subcommand, bootstrap(tmp_path, no_sandbox=False),
                                 cwd=tmp_path, env=probe_env(tmp_path))
    assert frames[0][0] == 1, (frames, err)
    assert retired(frames) == {"confirmed": True, "error": None}, err
    assert status == 0


@pytest.mark.parametrize("policy", [{"environment": None}, {"inherit_environment": None},
                                    {"environment": None, "inherit_environment": None}])
def test_a_null_workload_section_that_the_check_passes_starts_the_docker_sandbox_runtime(tarvick, tmp_path, policy):
    """An empty `environment:` or `inherit_environment:` line in YAML is null,
    which the configuration's Docker Sandbox check lets through: the launcher
    in the microVM takes it as absent."""
    fixture = bootstrap(tmp_path, provider="compute", policy=policy)
    status, frames, err = launch(tarvick, "docker-sandbox-probe", fixture, cwd=tmp_path, env=probe_env(tmp_path))
    assert frames[0] == (1, json.dumps(HELLO, separators=(",", ":")).encode()), (frames, err)
    assert retired(frames) == {"confirmed": True, "error": None}, err
    assert status == 0


# Inside a container the launcher keeps what its probe writes on standard
# error, so a failed probe's report leads with the probe's own words before
# the runtime's exit (which alone says nothing of why), in the direct and
# the wrapped runtime alike. The server that reads the report tells it; the
# launcher does not say it on standard error as well.
@pytest.mark.parametrize("subcommand", ["docker-probe", "docker-sandbox-probe"])
@pytest.mark.parametrize("no_sandbox", [True, False], ids=["direct", "wrapped"])
def test_a_failing_probe_reports_the_runtimes_exit(tarvick, tmp_path, subcommand, no_sandbox):
    env = probe_env(tmp_path)
    env["R_HOME"] = str(tmp_path / "no-r")
    status, frames, err = launch(tarvick, subcommand, bootstrap(tmp_path, no_sandbox=no_sandbox), cwd=tmp_path,
                                 env=env)
    error = (f"container R discovery failed: The `R_HOME` path '{tmp_path / 'no-r'}' does not exist.\n"
             "remote launcher exited with exit status: 1")
    assert frames[0][0] == 1
    assert retired(frames) == {"confirmed": False, "error": error}
    assert err == ""
    assert status == 1


def test_a_probe_whose_report_cannot_be_written_says_its_failure_on_standard_error(tarvick, tmp_path):
    """With no report to carry it, standard error is where the failure is
    told."""
    env = probe_env(tmp_path)
    with open("/dev/full", "wb") as full:
        done = subprocess.run([str(tarvick), "docker-probe"], input=bootstrap(tmp_path), stdout=full,
                              stderr=subprocess.PIPE, cwd=tmp_path, env=env, timeout=60)
    assert done.returncode == 1
    err = done.stderr.decode()
    assert err.endswith("\n") and "; cannot report remote retirement: " in err, err
    assert "No space left on device" in err, err


def test_the_server_going_away_ends_the_launch(tarvick, tmp_path):
    """A launch whose input closes right after the bootstrap: the relay sees
    the end of its input and exits; the report says the connection closed."""
    status, frames, err = launch(tarvick, "ssh-launch", bootstrap(tmp_path), cwd=tmp_path, env=probe_env(tmp_path),
                                 keep_open=False)
    report = retired(frames)
    assert report["error"] == "SSH connection closed", (report, err)
    assert status == 1


# The image runtime probe on its own.

def fake_r_home(root: pathlib.Path, libr: bytes = None) -> pathlib.Path:
    """An R home whose `bin/R` starts (and does nothing), with or without a
    lib/libR.so holding `libr`."""
    (root / "bin").mkdir(parents=True)
    r = root / "bin" / "R"
    r.write_text("#!/bin/sh\nexit 0\n")
    r.chmod(0o755)
    if libr is not None:
        (root / "lib").mkdir()
        (root / "lib" / "libR.so").write_bytes(libr)
    return root


def old_python(root: pathlib.Path) -> pathlib.Path:
    """An interpreter that says it is 3.9 and runs the given program."""
    script = root / "python3.9"
    script.write_text(f"#!{sys.executable}\nimport sys\nsys.version_info = (3, 9, 18, 'final', 0)\n"
                      "exec(compile(sys.argv[2], '<string>', 'exec'))\n")
    script.chmod(0o755)
    return script


@pytest.mark.parametrize("case", ["r_home_missing", "no_libr", "libr_unloadable", "empty_python", "old_python",
                                  "missing_python", "success"])
def test_image_runtime_probe(tarvick, tmp_path, case):
    env = probe_env(tmp_path)
    expected = ""
    if case == "r_home_missing":
        env["R_HOME"] = str(tmp_path / "none")
        expected = f"container R discovery failed: The `R_HOME` path '{tmp_path / 'none'}' does not exist.\n"
    elif case == "no_libr":
        env["R_HOME"] = str(fake_r_home(tmp_path / "r"))
        expected = "container R requires a shared libR.so; install R with shared-library support in the image\n"
    elif case == "libr_unloadable":
        env["R_HOME"] = str(fake_r_home(tmp_path / "r", b"not a library"))
        expected = "container R library cannot be loaded: "
    elif case == "empty_python":
        env["RETICULATE_PYTHON"] = ""
        expected = "container RETICULATE_PYTHON must select an existing interpreter\n"
    elif case == "missing_python":
        env["RETICULATE_PYTHON"] = str(tmp_path / "python")
        expected = "container RETICULATE_PYTHON must select an existing interpreter\n"
    elif case == "old_python":
        env["RETICULATE_PYTHON"] = str(old_python(tmp_path))
        expected = "container Python probe failed with exit status: 1: Tarvick requires Python 3.10 or later\n\n"
    done = subprocess.run([str(tarvick), "image-runtime-probe"], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert done.stdout == b""
    if case == "success":
        assert (done.returncode, done.stderr) == (0, b"")
    elif case == "libr_unloadable":
        assert done.returncode == 1
        assert done.stderr.decode().startswith(expected), done.stderr
    else:
        assert (done.returncode, done.stderr.decode()) == (1, expected)


def standin_r_home(root: pathlib.Path) -> pathlib.Path:
    """An R home whose libR.so is the real one and whose `Rscript` notes the
    packages it is asked about (in `asked`) and prints, one a line, those
    named in STANDIN_MISSING, as the probe's R program does."""
    home = fake_r_home(root)
    (home / "lib").mkdir()
    (home / "lib" / "libR.so").symlink_to(f"{R_HOME}/lib/libR.so")
    rscript = home / "bin" / "Rscript"
    rscript.write_text(f"#!{sys.executable}\nimport os, sys\n"
                       f"open({str(root / 'asked')!r}, 'w').write(' '.join(sys.argv[3:]))\n"
                       "missing = os.environ.get('STANDIN_MISSING', '').split()\n"
                       "print('\\n'.join(p for p in sys.argv[3:] if p in missing))\n")
    rscript.chmod(0o755)
    return home


LACKS = ("container R lacks packages the enabled languages need: {}; install them in the image, or leave those "
         "languages out of TARVICK_LANGUAGES\n")
SQL_PACKAGES = "DBI duckdb nanoarrow pillar tibble"


# The probe asks R for the packages of the languages the server offers
# (all three when TARVICK_LANGUAGES is unset) and names the missing ones
# with their language; R cells need none.
@pytest.mark.parametrize("languages,missing,asked,said", [
    (None, "nanoarrow", f"reticulate {SQL_PACKAGES}", LACKS.format("nanoarrow (sql)")),
    (None, "reticulate DBI nanoarrow", f"reticulate {SQL_PACKAGES}",
     LACKS.format("reticulate (python), DBI (sql), nanoarrow (sql)")),
    ("r,python", "nanoarrow", "reticulate", ""),
    ("sql,r", "reticulate", SQL_PACKAGES, ""),
    ("python", "reticulate", "reticulate", LACKS.format("reticulate (python)")),
    ("r", "reticulate nanoarrow", None, ""),
    (None, "", f"reticulate {SQL_PACKAGES}", ""),
    ("r,perl", "", None, "container TARVICK_LANGUAGES must be a comma-separated subset of `r`, `python`, and "
                         "`sql`\n"),
], ids=["sql-missing", "python-and-sql-missing", "sql-left-out", "python-left-out", "python-only", "r-only",
        "nothing-missing", "bad-languages"])
def test_image_runtime_probe_names_the_packages_the_enabled_languages_lack(tarvick, tmp_path, languages, missing,
                                                                           asked, said):
    env = probe_env(tmp_path)
    env["R_HOME"] = str(standin_r_home(tmp_path / "r"))
    env["STANDIN_MISSING"] = missing
    if languages is not None:
        env["TARVICK_LANGUAGES"] = languages
    done = subprocess.run([str(tarvick), "image-runtime-probe"], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert done.stdout == b""
    assert (done.returncode, done.stderr.decode()) == (1 if said else 0, said)
    asked_file = tmp_path / "r" / "asked"
    assert (asked_file.read_text() if asked_file.exists() else None) == asked


def test_a_relay_launch_streams_its_events_and_ends_with_one_confirmed_report(tarvick, tmp_path):
    """The real runtime behind `ssh-launch`: relay commands written after the
    bootstrap reach the relay unchanged, its events come back in data frames
    of at most 64 KiB, and after the relay's own exit the report is the last
    frame, confirmed, with no error."""
    env = probe_env(tmp_path)
    process = subprocess.Popen([str(tarvick), "ssh-launch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=tmp_path, env=env)
    try:
        evaluate = {"kind": "evaluate", "language": "r", "source": 'cat(strrep("a", 200000))'}
        process.stdin.write(bootstrap(tmp_path) + (json.dumps(evaluate) + "\n").encode())
        process.stdin.flush()
        data, deadline = bytearray(), time.monotonic() + 60
        fd = process.stdout.fileno()

        def read_until(done):
            while not done():
                left = deadline - time.monotonic()
                assert left > 0, f"waited 60 s for the relay's events: {bytes(data[-300:])!r}"
                ready, _, _ = select.select([fd], [], [], left)
                if ready:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        return
                    data.extend(chunk)

        read_until(lambda: b'"kind":"completed"' in data)
        process.stdin.write(b'{"kind":"shutdown","grace_millis":10000}\n')
        process.stdin.flush()
        read_until(lambda: False)
        status = process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdin.close()
    frames = parse_frames(bytes(data))
    assert frames[0] == (1, json.dumps(HELLO, separators=(",", ":")).encode())
    assert retired(frames) == {"confirmed": True, "error": None}, process.stderr.read()
    assert all(kind == 2 and len(payload) <= 65536 for kind, payload in frames[1:-1])
    events = [json.loads(line) for line in b"".join(p for _, p in frames[1:-1]).decode().splitlines()]
    assert events[0] == {"kind": "ready"}
    printed = "".join(e["data"] for e in events if e["kind"] == "console_output")
    assert printed == "a" * 200000
    assert {"kind": "worker_exited", "code": 0} in events
    assert status == 0
