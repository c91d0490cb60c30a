"""The native sandbox through an installed copy of the staged tree: the
`sandbox` subcommand verifies the installation, becomes the private runner,
and the runner keeps the command from writing outside its writable roots and
from reaching the network, passes on its exit status and retires it with its
owner."""

import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import http.server

import pytest

from conftest import require

MISMATCH = "failed to verify the private sandbox runner: private artifact does not match this installation\n"
UNUSABLE = "failed to verify the private sandbox runner: private artifact is not a readable file or executable\n"


@pytest.fixture(scope="module")
def installed(installation) -> pathlib.Path:
    require(shutil.which("bwrap") is not None, "bubblewrap")
    return installation


@pytest.fixture
def copy_of(installed, tmp_path):
    """A fresh copy of the installed tree to tamper with."""
    def make() -> pathlib.Path:
        copy = tmp_path / "copy"
        shutil.copytree(installed, copy, symlinks=True)
        return copy
    return make


def sandbox(prefix, *args, cwd, env=None, timeout=60, **kwargs):
    return subprocess.run([str(prefix / "bin" / "tarvick"), "sandbox", *args], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kwargs)


def write_config(directory, content: str):
    (directory / ".agents" / "tarvick").mkdir(parents=True)
    (directory / ".agents" / "tarvick" / "config.yaml").write_text(content)


@pytest.mark.parametrize("command, status", [
    (["/usr/bin/true"], 0),
    (["sh", "-c", "exit 7"], 7),
    (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
])
def test_the_command_status_becomes_the_sandbox_status(installed, tmp_path, command, status):
    done = sandbox(installed, "--", *command, cwd=tmp_path)
    assert done.returncode == status, done.stderr


def test_writes_outside_the_writable_roots_fail(installed, tmp_path):
    done = sandbox(installed, "--", "sh", "-c", "echo x > f", cwd=tmp_path)
    assert done.returncode != 0 and b"Read-only file system" in done.stderr
    assert not (tmp_path / "f").exists()
    (tmp_path / "out").mkdir()
    done = sandbox(installed, "--writable-root", "out", "--", "sh", "-c", "echo x > out/f && echo y > f",
                   cwd=tmp_path)
    assert done.returncode != 0
    assert (tmp_path / "out" / "f").read_text() == "x\n"
    assert not (tmp_path / "f").exists()


def test_a_writable_root_behind_a_symbolic_link_is_refused(installed, tmp_path):
    (tmp_path / "real" / "out").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real")
    done = sandbox(installed, "--writable-root", "link/out", "--", "sh", "-c", "echo x > link/out/f", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.decode() == (f"tarvick-sandbox: writable path '{tmp_path}/link/out' passes through the "
                                    f"symbolic link '{tmp_path}/link'\n")
    assert not (tmp_path / "real" / "out" / "f").exists()


def test_host_loopback_services_are_out_of_reach(installed, tmp_path):
    server = http.server.HTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    fetch = ["/usr/bin/python3", "-c", f"import urllib.request; urllib.request.urlopen({url!r}, timeout=5)"]
    try:
        assert subprocess.run(fetch, cwd=tmp_path, capture_output=True, timeout=30).returncode == 0
        done = sandbox(installed, "--", *fetch, cwd=tmp_path)
        assert done.returncode == 1 and b"Connection refused" in done.stderr, done.stderr
    finally:
        server.shutdown()


# Each attempt prints "allowed" or the name of the error it met.
KERNEL_ATTEMPTS = """import ctypes, errno, platform, socket
libc = ctypes.CDLL(None, use_errno=True)
keyctl = {"x86_64": 250, "aarch64": 219}[platform.machine()]
def attempt(call):
    try:
        if call() < 0:
            raise OSError(ctypes.get_errno(), "refused")
        print("allowed")
    except OSError as failure:
        print(errno.errorcode[failure.errno])
attempt(lambda: libc.syscall(keyctl, 0, -4, 1))  # the user's key ring
attempt(lambda: libc.unshare(0x10000000))  # a new user namespace
attempt(lambda: socket.socket(socket.AF_UNIX).fileno())
"""


@pytest.mark.parametrize("network, expected", [
    ("restricted", "EPERM\nEPERM\nEACCES\n"),
    # Sockets are open with the network, the kernel's key rings and new user
    # namespaces are not.
    ("enabled", "EPERM\nEPERM\nallowed\n"),
])
def test_key_rings_and_user_namespaces_are_refused_whatever_the_network(installed, tmp_path, network, expected):
    write_config(tmp_path, f"sandbox:\n  network: {network}\n")
    done = sandbox(installed, "--", "/usr/bin/python3", "-c", KERNEL_ATTEMPTS, cwd=tmp_path)
    assert (done.returncode, done.stdout.decode()) == (0, expected), done.stderr


def test_the_command_holds_only_standard_descriptors(installed, tmp_path):
    read_end, write_end = os.pipe()
    try:
        done = sandbox(installed, "--", "sh", "-c", "ls /proc/$$/fd", cwd=tmp_path, pass_fds=(read_end, write_end))
    finally:
        os.close(read_end)
        os.close(write_end)
    assert done.returncode == 0 and done.stdout == b"0\n1\n2\n"


def test_a_private_tmpdir_is_gone_after_the_exit(installed, tmp_path):
    done = sandbox(installed, "--", "sh", "-c", 'touch "$TMPDIR/left" && mkdir "$TMPDIR/d" && echo "$TMPDIR"',
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    private = pathlib.Path(done.stdout.decode().strip())
    assert private.name.startswith("tarvick-sandbox-")
    assert not private.exists()


def test_the_command_environment(installed, tmp_path):
    env = dict(os.environ, TARVICK_TEST_KEPT="yes")
    done = sandbox(installed, "--", "/usr/bin/env", cwd=tmp_path, env=env)
    names = dict(line.split("=", 1) for line in done.stdout.decode().splitlines())
    assert names["TARVICK_SANDBOX"] == "1" and names["TARVICK_TEST_KEPT"] == "yes"
    assert "TARVICK_SANDBOX_CONFIG" not in names and "TARVICK_SANDBOX_SETTINGS" not in names
    write_config(tmp_path, "sandbox:\n  inherit_environment: false\n  environment: {A: b}\n")
    done = sandbox(installed, "--", "/usr/bin/env", cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    names = dict(line.split("=", 1) for line in done.stdout.decode().splitlines())
    # bubblewrap sets PWD to the directory the command starts in.
    assert sorted(names) == ["A", "PWD", "TARVICK_SANDBOX", "TMPDIR"]
    assert names["PWD"] == str(tmp_path)


def test_r_code_cannot_write_outside_a_writable_root(installed, tmp_path, rscript):
    write = "writeLines('x', file.path('{}', 'tarvick-test'))"
    done = sandbox(installed, "--", rscript, "-e", write.format("/etc"), cwd=tmp_path)
    assert done.returncode != 0
    assert not pathlib.Path("/etc/tarvick-test").exists()
    (tmp_path / "out").mkdir()
    done = sandbox(installed, "--writable-root", "out", "--", rscript, "-e", write.format(tmp_path / "out"),
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "tarvick-test").read_text() == "x\n"


def notice_to_fifo(prefix):
    notice = prefix / "share/licenses/tarvick/NOTICE"
    notice.unlink()
    os.mkfifo(notice)


@pytest.mark.parametrize("tamper, message", [
    (lambda p: p.joinpath("share/licenses/tarvick/LICENSE").open("ab").write(b"x"), MISMATCH),
    (lambda p: p.joinpath("share/licenses/tarvick/bubblewrap-SOURCE.json").open("ab").write(b" "), MISMATCH),
    (lambda p: p.joinpath("libexec/tarvick-sandbox").chmod(0o644), UNUSABLE),
    (notice_to_fifo, UNUSABLE),
    (lambda p: shutil.copyfile("/bin/true", p / "libexec/bwrap"), MISMATCH),
    (lambda p: p.joinpath("libexec/bwrap").unlink(),
     "failed to verify the private sandbox runner: No such file or directory (os error 2): `{prefix}/libexec/bwrap` "
     "is missing; install the whole staged tree (`bin/`, `libexec/` and `share/` under one prefix) or run "
     "`tarvick serve --no-sandbox`\n"),
], ids=["licence", "source-json", "runner-not-executable", "notice-fifo", "bwrap-replaced", "bwrap-missing"])
def test_a_tampered_installation_is_refused(copy_of, tmp_path, tamper, message):
    prefix = copy_of()
    tamper(prefix)
    message = message.replace("{prefix}", str(prefix.resolve()))
    start = time.monotonic()
    done = sandbox(prefix, "--", "/usr/bin/true", cwd=tmp_path, timeout=30)
    assert time.monotonic() - start < 5
    assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", message)


def test_the_runner_checks_bubblewrap_itself(copy_of, tmp_path):
    prefix = copy_of()
    shutil.copyfile("/bin/true", prefix / "libexec/bwrap")
    config = {"filesystem": {"kind": "restricted"}, "version": 2}
    done = subprocess.run([str(prefix / "libexec/tarvick-sandbox"), "--config-env", "C", "--", "/usr/bin/true"],
                          env=dict(os.environ, C=json.dumps(config)), capture_output=True, timeout=30)
    assert done.returncode == 1
    assert done.stderr.decode() == (f"tarvick-sandbox: cannot use {prefix}/libexec/bwrap: private artifact does not "
                                    "match this installation\n")


def test_the_runner_refuses_what_it_cannot_honour(installed, tmp_path):
    config = {"filesystem": {"kind": "restricted"}, "proxy": "http://proxy", "version": 2}
    done = subprocess.run([str(installed / "libexec/tarvick-sandbox"), "--config-env", "C", "--", "/usr/bin/true"],
                          env=dict(os.environ, C=json.dumps(config)), capture_output=True, timeout=30)
    assert (done.returncode, done.stderr) == (
        1, b"tarvick-sandbox: unsupported sandbox configuration: proxy (the native sandbox has no network proxy)\n")


def test_an_owner_that_is_not_the_parent_is_refused_before_anything_is_read(copy_of, tmp_path):
    prefix = copy_of()
    shutil.rmtree(prefix / "libexec")
    done = sandbox(prefix, "--exit-with-parent", "1", "--", "/usr/bin/true", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (1, b"sandbox owner 1 is not the launcher's current parent\n")


def test_the_runner_is_executed_from_its_verified_descriptor(installed, tmp_path):
    require(shutil.which("strace") is not None, "strace")
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-v", "-s", "1000000", "-o", str(trace),
                    "-e", "trace=execve,execveat,fork,vfork,clone,clone3",
                    str(installed / "bin/tarvick"), "sandbox", "--", "/usr/bin/true"],
                   cwd=tmp_path, check=True, capture_output=True, timeout=60)
    lines = trace.read_text().splitlines()
    first = next(i for i, line in enumerate(lines) if "execveat(" in line)
    # No process was started before the runner replaced the subcommand.
    assert not any(re.search(r"\b(clone3?|v?fork)\(", line) for line in lines[:first])
    line = lines[first]
    runner = installed / "libexec/tarvick-sandbox"
    assert re.match(r'^\d+ +execveat\(\d+, "", \["' + re.escape(str(runner)) +
                    r'", "--config-env", "TARVICK_SANDBOX_CONFIG", "--", "/usr/bin/true"\], ', line), line
    assert line.rstrip().endswith("AT_EMPTY_PATH) = 0")
    config_text = re.search(r'"TARVICK_SANDBOX_CONFIG=((?:[^"\\]|\\.)*)"', line).group(1)
    config = json.loads(config_text.encode().decode("unicode_escape"))
    assert list(config) == ["filesystem", "network", "version", "lifecycle"]
    assert config["version"] == 2 and config["lifecycle"] == {"private_tmp": {"environment": ["TMPDIR"]}}
    assert '"TARVICK_SANDBOX=1"' in line and "TARVICK_SANDBOX_SETTINGS=" not in line


def own_processes(marker):
    found = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True).stdout.split()
    return [pid for pid in found if int(pid) != os.getpid()]


def wait_until_gone(marker, limit):
    deadline = time.monotonic() + limit
    while own_processes(marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    return own_processes(marker)


@pytest.mark.parametrize("trap", ["exit 4", ""], ids=["stops-on-term", "ignores-term"])
def test_sigterm_retires_the_sandboxed_tree(installed, tmp_path, trap):
    marker = f"tarvick-retire-{os.getpid()}-{len(trap)}"
    script = f"trap '{trap}' TERM; sleep 600 & wait; : {marker}"
    wrapper = subprocess.Popen([str(installed / "bin/tarvick"), "sandbox", "--exit-with-parent", str(os.getpid()),
                                "--", "sh", "-c", script], cwd=tmp_path, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while len(own_processes(marker)) < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        start = time.monotonic()
        wrapper.send_signal(signal.SIGTERM)
        status = wrapper.wait(timeout=10)
        assert time.monotonic() - start < 6
        assert status == (4 if trap else 128 + signal.SIGKILL)
        assert wait_until_gone(marker, 2) == []
    finally:
        wrapper.kill()
        wrapper.wait()


def test_the_sandbox_ends_with_its_owner(installed, tmp_path):
    marker = f"tarvick-owner-{os.getpid()}"
    tarvick = installed / "bin/tarvick"
    owner = subprocess.Popen(["sh", "-c", f'{tarvick} sandbox --exit-with-parent $$ -- sh -c "sleep 600; : {marker}" '
                                          "& wait"], cwd=tmp_path, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not own_processes(f"sleep 600; : {marker}") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert own_processes(marker)
    owner.kill()
    owner.wait()
    left = wait_until_gone(marker, 6)
    assert left == [], subprocess.run(["ps", "-o", "pid,ppid,stat,wchan:24,args", "-p", ",".join(left)],
                                      capture_output=True, text=True).stdout


def test_exit_with_parent_naming_the_real_parent_runs_the_command(installed, tmp_path):
    done = subprocess.run(["sh", "-c", f'{installed / "bin/tarvick"} sandbox --exit-with-parent $$ -- sh -c "exit 5"; '
                                       'echo "status $?"'], cwd=tmp_path, capture_output=True, timeout=60)
    assert done.stdout == b"status 5\n", done.stderr


def serve(prefix, cwd):
    return subprocess.run([str(prefix / "bin/tarvick"), "serve"], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)


def test_serve_runs_the_preflight_only_with_a_configuration(copy_of, tmp_path):
    prefix = copy_of()
    prefix.joinpath("share/licenses/tarvick/NOTICE").open("ab").write(b"x")
    project = tmp_path / "project"
    project.mkdir()
    # Without a configuration there is no preflight to fail.
    assert b"preflight" not in serve(prefix, project).stderr
    write_config(project, "sandbox: {}\n")
    done = serve(prefix, project)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (
        1, b"", ".agents/tarvick/config.yaml: sandbox preflight failed (exit status: 1): " + MISMATCH)


# Every form of a filesystem policy that the configuration's check lets
# through, the runner takes too.
@pytest.mark.parametrize("config", [
    "sandbox:\n  network: restricted\n",
    "sandbox:\n  filesystem:\n    kind: {restricted: null}\n    entries:\n"
    "      - {path: {type: special, value: {kind: root}}, access: read}\n"
    "      - {path: {type: special, value: {kind: project_roots, subpath: data}}, access: write}\n"
    "      - {path: {type: path, path: out}, access: write}\n"
    "      - {path: {type: path, path: /usr}, access: read}\n",
    "extends: ':workspace'\nsandbox:\n  workspace_options: {exclude_slash_tmp: false}\n",
], ids=["network", "filesystem", "workspace"])
def test_serve_passes_the_preflight_of_an_intact_installation(installed, tmp_path, config):
    write_config(tmp_path, config)
    (tmp_path / "data").mkdir()
    (tmp_path / "out").mkdir()
    # Neither the configuration's check nor the preflight refused it.
    stderr = serve(installed, tmp_path).stderr
    assert b"preflight" not in stderr and b"config.yaml" not in stderr, stderr


# What the runner cannot honour is refused as the configuration is read, by
# its dotted path, before a preflight would say it in the runner's words.
@pytest.mark.parametrize("config, cause", [
    ("sandbox:\n  filesystem: {kind: open}\n",
     "sandbox.filesystem.kind: unknown variant `open`, expected `restricted`"),
    ("sandbox:\n  filesystem: {kind: restricted, entires: []}\n",
     "sandbox.filesystem.entires: unknown field `entires`, expected `kind` or `entries`"),
    ("extends: base\n", "extends: unknown variant `base`, expected `:workspace`"),
])
def test_a_policy_the_runner_cannot_honour_is_refused_before_the_preflight(installed, tmp_path, config, cause):
    write_config(tmp_path, config)
    done = serve(installed, tmp_path)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (
        1, b"", f".agents/tarvick/config.yaml: {cause}\n")


def test_a_killed_runners_private_tmpdir_goes_with_the_next_run(installed, tmp_path):
    runner = subprocess.Popen([str(installed / "bin/tarvick"), "sandbox", "--", "sh", "-c",
                               'touch "$TMPDIR/session-file" && echo "$TMPDIR" && exec sleep 600'],
                              cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        private = pathlib.Path(runner.stdout.readline().decode().strip())
        assert (private / "session-file").exists()
    finally:
        runner.kill()
        runner.wait()
    # bubblewrap and the sandbox die with the runner; the directory stays.
    assert private.exists()
    done = sandbox(installed, "--", "/usr/bin/true", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert not private.exists()


def test_a_writable_project_keeps_its_protected_paths_read_only(installed, tmp_path):
    (tmp_path / ".git").mkdir()
    script = ("for d in .git .agents .codex .claude; do "
              "touch $d/planted 2>/dev/null && echo \"$d written\"; mkdir $d 2>/dev/null && echo \"$d made\"; done; "
              "echo kept > notes.txt")
    done = sandbox(installed, "--writable-root", ".", "--", "sh", "-c", script, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, b""), done.stderr
    assert (tmp_path / "notes.txt").read_text() == "kept\n"
    # The placeholders of the absent three are gone with the run.
    assert sorted(path.name for path in tmp_path.iterdir()) == [".git", "notes.txt"]
    assert list((tmp_path / ".git").iterdir()) == []


def test_a_protected_path_behind_a_link_is_refused(installed, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / ".claude").symlink_to(tmp_path / "elsewhere")
    done = sandbox(installed, "--writable-root", ".", "--", "/usr/bin/true", cwd=tmp_path)
    assert (done.returncode, done.stderr.decode()) == (
        1, f"tarvick-sandbox: protected path '{tmp_path}/.claude' is a symbolic link\n")


# A cell of another server can swap a writable root, a writable root's
# parent or a read-only entry for a link to a place of its choice while a
# start waits for a lock that cell holds. What the start binds is what it
# checked, held since: it is refused with nothing run, and nothing lands
# where the link leads. The link is relative, which the sandbox's new root
# resolves as the host does.
NOBODY = 65534
SWAPS = [
    ("a-writable-root", "out/nested", "out/nested/planted"),
    ("the-parent-of-a-writable-root", "out", "out/nested/planted"),
    ("a-read-only-entry", "out/docs", None),
]


@pytest.mark.parametrize("user", [None, NOBODY], ids=["root", "nobody"])
@pytest.mark.parametrize("swapped, written", [row[1:] for row in SWAPS], ids=[row[0] for row in SWAPS])
def test_a_path_swapped_for_a_link_while_the_start_waits_is_refused(tarvick, swapped, written, user):
    require(shutil.which("bwrap") is not None, "bubblewrap")
    require(shutil.which("git") is not None, "git")
    base = pathlib.Path(subprocess.run(["mktemp", "-d", "/tmp/tarvick-swap-XXXXXX"], capture_output=True, text=True,
                                       check=True).stdout.strip())
    try:
        os.chmod(base, 0o755)
        project = base / "project"
        for directory in ("out/nested", "out/docs", "elsewhere/nested", "elsewhere/docs"):
            (project / directory).mkdir(parents=True)
        subprocess.run(["git", "init", "-q", str(project / "out" / "repo")], check=True)
        write_config(project, "sandbox:\n  filesystem:\n    kind: {restricted: null}\n    entries:\n"
                              "      - {path: {type: special, value: {kind: root}}, access: read}\n"
                              "      - {path: {type: path, path: out}, access: write}\n"
                              "      - {path: {type: path, path: out/nested}, access: write}\n"
                              "      - {path: {type: path, path: out/docs}, access: read}\n")
        if user is not None:
            for directory, directories, files in os.walk(base):
                for name in directories + files:
                    os.lchown(os.path.join(directory, name), user, user)
            os.chown(base, user, user)
        # The repository's lock, held as that cell holds it, keeps the start
        # waiting after its check; /proc/locks shows it waiting.
        repository = project / "out" / "repo" / ".git"
        held = os.open(repository, os.O_RDONLY)
        fcntl.flock(held, fcntl.LOCK_EX)
        waiting = f":{os.stat(repository).st_ino} "
        try:
            command = "touch out/nested/planted; echo ran" if written else "cat out/docs/secret; echo ran"
            start = subprocess.Popen([str(tarvick), "sandbox", "--", "sh", "-c", command], cwd=project,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     user=user, group=user, text=True, env=dict(os.environ, HOME=str(base)))
            deadline = time.monotonic() + 30
            while not any("->" in line and waiting in line for line in pathlib.Path("/proc/locks").read_text()
                          .splitlines()):
                assert start.poll() is None and time.monotonic() < deadline, start.communicate()
                time.sleep(0.01)
            path = project / swapped
            path.rename(path.with_name(path.name + ".real"))
            (project / "elsewhere" / pathlib.Path(swapped).relative_to("out") / "secret").write_text("secret\n")
            path.symlink_to(os.path.relpath(project / "elsewhere" / pathlib.Path(swapped).relative_to("out"),
                                            path.parent))
            if user is not None:
                os.lchown(path, user, user)
        finally:
            os.close(held)
        out, err = start.communicate(timeout=120)
        assert (start.returncode, out) == (1, ""), err
        assert err.endswith(f"tarvick-sandbox: '{project}/{swapped}' was moved while the sandbox was made, so "
                            "nothing ran\n"), err
        assert not (project / "elsewhere" / "nested" / "planted").exists()
    finally:
        shutil.rmtree(base, ignore_errors=True)
