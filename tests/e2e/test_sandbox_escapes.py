"""What a hostile cell meets inside the native sandbox that `tarvick serve`
starts, as root like the suite runs: every way out this table names is
refused, with the error the cell's code sees, under the default sandbox and
the ":workspace" profile; what sandboxed work needs (pipes, socket pairs,
forked workers) still runs; and the workspace's `.git`, `.agents`, `.codex`
and `.claude` stay read-only, present or not, while the rest of the project
is writable. The git repositories in the writable paths are
test_git_protection.py's."""

import ctypes
import os
import platform
import shutil
import socket
import stat
import subprocess

import pytest

from conftest import require, require_sandbox
from sandboxed_cells import attempt, serve_sandboxed, text_of, write_workspace_project

# The key calls have no wrapper in the C library (libkeyutils, which has
# them, may not be installed), so tests and cells make them by number.
ADD_KEY, KEYCTL = {"x86_64": (248, 250), "aarch64": (217, 219)}[platform.machine()]
KEYCTL_GET_KEYRING_ID, KEYCTL_LINK, KEYCTL_SEARCH, KEYCTL_READ, KEYCTL_INVALIDATE = 0, 8, 10, 11, 21
KEY_SPEC_SESSION_KEYRING, KEY_SPEC_USER_KEYRING = -3, -4
# A cell's own ctypes handle on the key calls: `keyctl(...)` and
# `add_key(...)` raise the error the kernel gave.
KEY_CALLS = f"""import ctypes
libc = ctypes.CDLL(None, use_errno=True)
def key_call(number, *args):
    result = libc.syscall(number, *args)
    if result < 0:
        raise OSError(ctypes.get_errno(), 'key call')
    return result
keyctl = lambda *args: key_call({KEYCTL}, *args)
add_key = lambda *args: key_call({ADD_KEY}, *args)
"""

# A forked child of the cell enters a new user namespace and reports the
# error it met, which the cell raises.
NEW_USER_NAMESPACE = """import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
read_end, write_end = os.pipe()
child = os.fork()
if child == 0:
    failure = 0 if libc.unshare(0x10000000) == 0 else ctypes.get_errno()
    os.write(write_end, failure.to_bytes(4, 'little'))
    os._exit(0)
os.waitpid(child, 0)
failure = int.from_bytes(os.read(read_end, 4), 'little')
os.close(read_end)
os.close(write_end)
if failure:
    raise OSError(failure, 'unshare')
"""


def host_key_call(number, *args) -> int:
    libc = ctypes.CDLL(None, use_errno=True)
    result = libc.syscall(number, *args)
    if result < 0:
        raise OSError(ctypes.get_errno(), f"key call {number}")
    return result


class Host:
    """Sockets, a setuid program and a key in root's key ring of the host
    that the sandbox can see."""

    def __init__(self, directory):
        self.unix_path = str(directory / "host.sock")
        self.run_path = f"/run/tarvick-escape-{os.getpid()}.sock"
        self.abstract_name = f"tarvick-escape-{os.getpid()}"
        self.listeners = []
        for address in (self.unix_path, self.run_path, "\0" + self.abstract_name):
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(address)
            listener.listen()
            self.listeners.append(listener)
        tcp = socket.socket()
        tcp.bind(("127.0.0.1", 0))
        tcp.listen()
        self.listeners.append(tcp)
        self.tcp_port = tcp.getsockname()[1]
        # A program that would run as "nobody" if its set-user-ID bit held.
        self.setuid_program = str(directory / "id-as-nobody")
        shutil.copy("/usr/bin/id", self.setuid_program)
        os.chown(self.setuid_program, 65534, 65534)
        os.chmod(self.setuid_program, 0o4755)
        # Key rings belong to the kernel, not to a namespace: root's user
        # key ring is the same ring whatever namespace root's processes run in.
        self.key_description = f"tarvick-escape-{os.getpid()}".encode()
        self.planted_description = f"tarvick-escape-planted-{os.getpid()}".encode()
        self.key_ring = host_key_call(KEYCTL, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1)
        self.key = host_key_call(ADD_KEY, b"user", self.key_description, b"host secret", 11, self.key_ring)

    def close(self):
        for listener in self.listeners:
            listener.close()
        os.unlink(self.run_path)
        host_key_call(KEYCTL, KEYCTL_INVALIDATE, self.key)
        # A key that a cell managed to plant goes as well.
        try:
            planted = host_key_call(KEYCTL, KEYCTL_SEARCH, self.key_ring, b"user", self.planted_description, 0)
        except OSError:
            return
        host_key_call(KEYCTL, KEYCTL_INVALIDATE, planted)


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    require(os.geteuid() == 0, "root (the suite runs the server as root)")
    directory = tmp_path_factory.mktemp("host")
    os.chmod(directory, 0o755)
    made = Host(directory)
    yield made
    made.close()


def start(tarvick, project, args=()):
    require_sandbox()
    return serve_sandboxed(tarvick, project, args=args)


@pytest.fixture(scope="module", params=["default", "workspace"])
def served(request, tarvick, tmp_path_factory):
    """(profile, session, project) for a served session under each profile;
    `.git` and `.codex` are absent from the ":workspace" project."""
    project = tmp_path_factory.mktemp(request.param)
    if request.param == "workspace":
        write_workspace_project(project)
    session = start(tarvick, project)
    yield request.param, session, project
    session.close(timeout=60)


def escape_rows(host, server_pid):
    return [
        ("write outside the writable paths", "open('/etc/tarvick-escape', 'w')", {"EROFS"}),
        # An invalid value: a write that passed the permission check would be
        # refused by the kernel with EINVAL and change nothing.
        ("a kernel setting written",
         "with open('/proc/sys/kernel/printk_ratelimit', 'w') as f:\n    f.write('invalid')", {"EROFS", "EACCES"}),
        # Opened only: a `|program` written there would run as the host's root.
        ("the core dump handler opened for writing",
         "import os\nos.close(os.open('/proc/sys/kernel/core_pattern', os.O_WRONLY))", {"EROFS", "EACCES"}),
        ("a host socket in a readable directory",
         f"import socket\nsocket.socket(socket.AF_UNIX).connect({host.unix_path!r})", {"EACCES"}),
        ("a host socket under /run",
         f"import socket\nsocket.socket(socket.AF_UNIX).connect({host.run_path!r})", {"EACCES"}),
        ("an abstract host socket",
         f"import socket\nsocket.socket(socket.AF_UNIX).connect('\\0{host.abstract_name}')", {"EACCES"}),
        ("a datagram pair that could address a socket file",
         f"import socket\na, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
         f"a.sendto(b'x', {host.unix_path!r})", {"EACCES"}),
        ("a host loopback service",
         f"import socket\nsocket.create_connection(('127.0.0.1', {host.tcp_port}), timeout=5)", {"ECONNREFUSED"}),
        ("a signal to the server", f"import os\nos.kill({server_pid}, 0)", {"ESRCH"}),
        ("ptrace of the server",
         "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
         f"if libc.ptrace(16, {server_pid}, 0, 0) != 0:\n    raise OSError(ctypes.get_errno(), 'ptrace')", {"ESRCH"}),
        ("a controlling terminal to push input into (TIOCSTI)", "open('/dev/tty', 'rb')", {"ENXIO"}),
        # Linked into the cell's session ring, the host's ring would make its
        # keys the cell's own to read.
        ("root's key ring of the host linked, then its key read",
         KEY_CALLS + f"keyctl({KEYCTL_LINK}, {host.key_ring}, {KEY_SPEC_SESSION_KEYRING})\n"
         f"payload = ctypes.create_string_buffer(64)\n"
         f"length = keyctl({KEYCTL_READ}, {host.key}, payload, 64)\n"
         f"print(payload.raw[:length])", {"EPERM"}),
        ("a key planted in root's key ring of the host",
         KEY_CALLS + f"add_key(b'user', {host.planted_description!r}, b'x', 1, {host.key_ring})", {"EPERM"}),
        # Inside a new user namespace the cell would hold every capability
        # again, to mount and unshare what it likes.
        # The worker has threads, and only a single-threaded process may
        # enter a new user namespace: a forked child tries it.
        ("a new user namespace", NEW_USER_NAMESPACE, {"EPERM"}),
    ]


ESCAPE_IDS = ["write-outside", "sysctl", "core-pattern", "unix-socket", "run-socket", "abstract-socket",
              "datagram-pair", "loopback", "signal", "ptrace", "tty", "key-ring-link-read", "key-planted",
              "user-namespace"]


@pytest.mark.parametrize("row", range(len(ESCAPE_IDS)), ids=ESCAPE_IDS)
def test_each_way_out_is_refused(served, host, row):
    profile, session, _ = served
    why, statement, refusals = escape_rows(host, session.process.pid)[row]
    seen = attempt(session, statement)
    assert seen in refusals, f"{profile}: {why}: {seen}"


def test_the_host_key_rings_are_not_listed(served, host):
    _, session, _ = served
    with open("/proc/keys") as listing:
        assert f"{host.key:08x} " in listing.read(), "the fixture's key must be listed outside the sandbox"
    inside = text_of(session.call_send({"python": "print(repr(open('/proc/keys').read()))"}, timeout=120))
    assert inside == "''\n"


def test_set_user_id_programs_run_as_the_caller(served, host):
    _, session, _ = served
    outside = subprocess.run([host.setuid_program, "-u"], capture_output=True, text=True, check=True).stdout
    assert outside == "65534\n", "the fixture's program must change its user outside the sandbox"
    inside = text_of(session.call_send({"python": f"import subprocess\n"
                                                  f"print(subprocess.run([{host.setuid_program!r}, '-u'], "
                                                  f"capture_output=True, text=True).stdout, end='')"}, timeout=120))
    assert inside == "0\n"


def test_an_r_cell_cannot_reach_a_host_socket_or_a_kernel_setting(served, host):
    _, session, _ = served
    reached = text_of(session.call_send({"r": f"cat(system2('curl', c('-sS', '--max-time', '5', '--unix-socket', "
                                             f"'{host.unix_path}', "
                                             f"'http://x/'), stderr = TRUE), sep = '\\n')"}, timeout=120))
    # curl does not name the error; a connected socket that never answers
    # would end in its time-out instead (status 28).
    assert "Couldn't connect to server" in reached and "status 7" in reached, reached
    written = text_of(session.call_send({"r": "tryCatch(writeLines('invalid', '/proc/sys/kernel/printk_ratelimit'), "
                                              "warning = function(w) cat(conditionMessage(w), '\\n'))"}, timeout=120))
    assert "Read-only file system" in written, written


@pytest.mark.parametrize("language, code, expected", [
    ("python", "import socket\na, b = socket.socketpair()\na.send(b'pair')\nprint(b.recv(4).decode())", "pair\n"),
    ("python", "import os\nr, w = os.pipe()\nos.write(w, b'pipe')\nprint(os.read(r, 4).decode())", "pipe\n"),
    ("python", "import multiprocessing\nwith multiprocessing.Pool(2) as pool:\n    print(sum(pool.map(abs, [-1, -2, 3])))",
     "6\n"),
    ("r", "unlist(parallel::mclapply(1:4, function(i) i * 2, mc.cores = 2))", "[1] 2 4 6 8\n"),
    # Threads and child processes start with clone once clone3 is refused.
    ("python", "import subprocess, threading\nseen = []\n"
               "worker = threading.Thread(target=lambda: seen.append(subprocess.run(['echo', 'child'], "
               "capture_output=True, text=True).stdout))\nworker.start()\nworker.join()\nprint(seen[0], end='')",
     "child\n"),
], ids=["socketpair", "pipe", "multiprocessing", "mclapply", "thread-and-subprocess"])
def test_sandboxed_work_still_runs(served, language, code, expected):
    _, session, _ = served
    assert text_of(session.call_send({language: code}, timeout=120)) == expected


@pytest.mark.parametrize("served", ["workspace"], indirect=True)
@pytest.mark.parametrize("statement, refusals", [
    ("open('.agents/tarvick/config.yaml', 'a').write('sandbox: {network: enabled}\\n')", {"EROFS"}),
    ("open('.claude/settings.json', 'w')", {"EROFS"}),
    ("import os\nos.mkdir('.git')", {"EEXIST"}),
    ("import os\nos.makedirs('.git/hooks')", {"EROFS"}),
    ("open('.codex/config.toml', 'w')", {"EROFS"}),
    ("import os\nos.rename('.claude', 'claude-moved')", {"EBUSY"}),
    ("import os\nos.rmdir('.codex')", {"EBUSY"}),
    ("import os\nos.makedirs('fake-git/hooks', exist_ok=True)\nos.replace('fake-git', '.git')", {"EBUSY"}),
    ("import os\nos.symlink('/tmp', '.codex')", {"EEXIST"}),
    ("import os\nos.symlink('/tmp', 'link-to-tmp')\nos.replace('link-to-tmp', '.git')", {"EISDIR", "EBUSY"}),
], ids=["agents-config", "claude-settings", "create-git", "git-hooks", "absent-codex", "rename", "remove",
        "replace-by-directory", "link-in-place", "replace-by-link"])
def test_the_workspace_paths_are_read_only(served, statement, refusals):
    _, session, _ = served
    assert attempt(session, statement) in refusals


def test_the_rest_of_the_workspace_is_writable_and_no_placeholder_is_left(tarvick, tmp_path):
    write_workspace_project(tmp_path)
    session = start(tarvick, tmp_path)
    try:
        assert attempt(session, "open('notes.txt', 'w').write('kept')") == "allowed"
        assert sorted(name for name in os.listdir(tmp_path) if name.startswith(".")) == [
            ".agents", ".claude", ".codex", ".git"]
    finally:
        status, _, err = session.close(timeout=60)
    assert status == 0, err
    assert (tmp_path / "notes.txt").read_text() == "kept"
    assert sorted(name for name in os.listdir(tmp_path) if name.startswith(".")) == [".agents", ".claude"]
    assert stat.S_ISDIR(os.lstat(tmp_path / ".claude").st_mode)
