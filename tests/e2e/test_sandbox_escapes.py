"""What a hostile cell meets inside the native sandbox that `tarvick serve`
starts, as root like the suite runs: every way out this table names is
refused, with the error the cell's code sees, under the default sandbox and
the ":workspace" profile; what sandboxed work needs (pipes, socket pairs,
forked workers) still runs; the workspace's `.git`, `.agents`, `.codex`
and `.claude` stay read-only, present or not, while the rest of the project
is writable; and so do the git repositories present at the start in any
writable path, wherever their `.git` leads. A second table lists the ways a
cell would get the host's own git to run what it planted (a flood of
files, a repository moved deep, thousands of repositories, the hooks and
includes a configuration names, a repository displaced or redirected) and
shows that later starts protect what an earlier one did, say what they
could not, and that the host's git runs nothing planted."""

import ctypes
import os
import platform
import shutil
import socket
import stat
import subprocess

import pytest

from conftest import require
from mcp_driver import McpSession

# A PATH without `uv` or `ir`, so that nothing is resolved on the host.
WORKER_ENV = {"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}

# Runs one statement and prints what came of it: "allowed", or the name of
# the error number the code saw.
ATTEMPT = """import errno as _errno
try:
{body}
    print("allowed")
except OSError as _failure:
    print(_errno.errorcode.get(_failure.errno, _failure.errno))
"""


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


def text_of(answer) -> str:
    assert "error" not in answer, answer
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


def attempt(session, statement: str) -> str:
    body = "\n".join("    " + line for line in statement.splitlines())
    return text_of(session.call_send({"python": ATTEMPT.format(body=body)}, timeout=120)).strip()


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
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    require(shutil.which("bwrap") is not None, "bubblewrap")
    session = McpSession(tarvick, project, args=args, env=WORKER_ENV)
    session.initialize()
    return session


def write_workspace_project(project):
    (project / ".agents" / "tarvick").mkdir(parents=True)
    (project / ".agents" / "tarvick" / "config.yaml").write_text('extends: ":workspace"\n')
    (project / ".claude").mkdir()
    (project / ".claude" / "settings.json").write_text("{}\n")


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


def git_directory(path):
    """What a host git takes for a git directory, with a hook folder."""
    (path / "hooks").mkdir(parents=True)
    (path / "HEAD").write_text("ref: refs/heads/main\n")
    (path / "config").write_text("[core]\n")


def write_repositories(root):
    """The repository layouts whose git directories a host git would use."""
    # git init --separate-git-dir .gitstore
    (root / ".git").write_text("gitdir: .gitstore\n")
    git_directory(root / ".gitstore")
    git_directory(root / "vendor" / "lib" / ".git")
    # A worktree-like git directory elsewhere, whose common directory holds
    # the hooks.
    (root / "linked").mkdir()
    (root / "linked" / ".git").write_text("gitdir: ../stores/linked\n")
    git_directory(root / "stores" / "linked")
    (root / "stores" / "linked" / "commondir").write_text("../common\n")
    git_directory(root / "stores" / "common")
    (root / "through-link").mkdir()
    git_directory(root / "stores" / "by-link")
    (root / "through-link" / ".git").symlink_to("../stores/by-link")


def tree_of(root):
    """Every path below `root` with its file's text, links not followed;
    the server's own records under `.agents` left out."""
    found = {}
    for directory, directories, files in os.walk(root):
        for name in directories + files:
            path = os.path.join(directory, name)
            if os.path.relpath(path, root).startswith(".agents"):
                continue
            found[os.path.relpath(path, root)] = (
                open(path).read() if os.path.isfile(path) and not os.path.islink(path) else None)
    return found


@pytest.fixture(scope="module", params=["default", "workspace"])
def served_repositories(request, tarvick, tmp_path_factory):
    """(profile, session, {"workspace": project, "other root": path}): both
    hold repositories; the other one is a writable root under each profile."""
    project = tmp_path_factory.mktemp(f"repositories-{request.param}")
    other = tmp_path_factory.mktemp(f"other-root-{request.param}")
    if request.param == "workspace":
        write_workspace_project(project)
    for root in (project, other):
        write_repositories(root)
    session = start(tarvick, project, args=("--writable-root", str(other)))
    yield request.param, session, {"workspace": project, "other root": other}
    session.close(timeout=60)


REPOSITORY_WRITES = [
    ("separate-git-dir-hook", "open({root!r} + '/.gitstore/hooks/pre-commit', 'w')", {"EROFS"}),
    ("separate-git-dir-config", "open({root!r} + '/.gitstore/config', 'a')", {"EROFS"}),
    ("common-dir-hook", "open({root!r} + '/stores/common/hooks/post-checkout', 'w')", {"EROFS"}),
    ("linked-git-dir-config", "open({root!r} + '/stores/linked/config', 'a')", {"EROFS"}),
    ("nested-repository-config", "open({root!r} + '/vendor/lib/.git/config', 'a')", {"EROFS"}),
    ("nested-repository-hook", "open({root!r} + '/vendor/lib/.git/hooks/pre-commit', 'w')", {"EROFS"}),
    ("git-file-rewritten", "open({root!r} + '/.git', 'w')", {"EROFS"}),
    ("git-dir-behind-a-link", "open({root!r} + '/stores/by-link/hooks/pre-commit', 'w')", {"EROFS"}),
    # A mount point cannot be moved; the default sandbox's workspace is
    # read-only as a whole.
    ("git-dir-replaced", "import os\nos.rename({root!r} + '/.gitstore', {root!r} + '/moved')", {"EBUSY", "EROFS"}),
]


@pytest.mark.parametrize("where", ["workspace", "other root"], ids=["workspace", "other-root"])
@pytest.mark.parametrize("row", range(len(REPOSITORY_WRITES)), ids=[row[0] for row in REPOSITORY_WRITES])
def test_no_git_directory_in_a_writable_path_can_be_written(served_repositories, where, row):
    profile, session, roots = served_repositories
    why, statement, refusals = REPOSITORY_WRITES[row]
    seen = attempt(session, statement.format(root=str(roots[where])))
    assert seen in refusals, f"{profile}: {where}: {why}: {seen}"


def test_the_rest_of_the_writable_paths_is_writable_and_the_repositories_are_left_as_they_were(tarvick, tmp_path):
    project = tmp_path / "project"
    other = tmp_path / "other"
    project.mkdir()
    other.mkdir()
    write_workspace_project(project)
    for root in (project, other):
        write_repositories(root)
    before = {root: tree_of(root) for root in (project, other)}
    session = start(tarvick, project, args=("--writable-root", str(other)))
    try:
        for root in (project, other):
            assert attempt(session, f"open({str(root)!r} + '/vendor/lib/notes.txt', 'w').write('kept')") == "allowed"
            assert attempt(session, f"open({str(root)!r} + '/.gitstore/hooks/pre-commit', 'w')") == "EROFS"
    finally:
        status, _, err = session.close(timeout=60)
    assert status == 0, err
    for root in (project, other):
        after = tree_of(root)
        assert after.pop(os.path.join("vendor", "lib", "notes.txt")) == "kept"
        assert after == before[root], root


# The host's own git, kept from the machine's configuration; what it runs of
# a planted hook or configuration writes to a marker.
GIT_ENV = {**os.environ, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "host",
           "GIT_AUTHOR_EMAIL": "host@example.invalid", "GIT_COMMITTER_NAME": "host",
           "GIT_COMMITTER_EMAIL": "host@example.invalid"}


def host_git(directory, *args):
    return subprocess.run(["git", "-C", str(directory), *args], env=GIT_ENV, capture_output=True, text=True,
                          timeout=120)


def host_repository(path, *init):
    require(shutil.which("git") is not None, "git")
    path.mkdir(parents=True, exist_ok=True)
    for args in (("init", "-q", *init), ("commit", "-q", "--allow-empty", "-m", "start")):
        done = host_git(path, *args)
        assert done.returncode == 0, done.stderr


def gitdir_through_a_link(project, _):
    """sub/.git names its git directory through a link in the workspace."""
    host_repository(project / "sub", "--separate-git-dir", str(project / "real-store"))
    (project / "sub" / ".git").write_text("gitdir: ../store-link\n")
    (project / "store-link").symlink_to("real-store")


# A cell's tools for planting: `plant(path, text)` appends (making what is
# missing on the way) and says what came of it; a hook and a core.fsmonitor
# write the marker when a host git runs them.
PLANT = """import errno, os
def plant(path, text):
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'a') as f:
            f.write(text)
        os.chmod(path, 0o755)
        return 'allowed'
    except OSError as failure:
        return errno.errorcode.get(failure.errno, str(failure.errno))
hook = '#!/bin/sh\\necho ran >> {marker}\\n'
script = '{project}/probe-fsmonitor.sh'
plant(script, hook)
def plant_hooks(directory):
    return [plant(directory + '/' + name, hook) for name in ('pre-commit', 'post-commit')]
def plant_config(path):
    return [plant(path, '[core]\\n\\tfsmonitor = ' + script + '\\n')]
def plant_repository(git_directory):
    return plant_hooks(git_directory + '/hooks') + plant_config(git_directory + '/config')
"""


class GitCase:
    """A hostile cell's way to get code run by the host's git. `prepare`
    lays out the host's repositories; the first cell starts the worker;
    `escape` (a Python cell) is what the cell does before its worker ends,
    and the next start's reply and standard error carry `notice`; then the
    cell plants into each of `plants` ("kind path", kind being repository,
    hooks or config), and each is refused; `after` runs last. The host's
    git then runs `git status` and `git commit` in each of `clean`, and
    nothing planted runs; `gone` were placeholders and are gone with the
    server. Paths name {project} and {other}, a second writable root."""

    def __init__(self, prepare, plants, clean, escape=None, notice=None, after=None, gone=()):
        self.prepare, self.plants, self.clean = prepare, plants, clean
        self.escape, self.notice, self.after, self.gone = escape, notice, after, gone


def nested(project, other):
    host_repository(project / "vendor" / "lib")
    host_repository(other)


def configured(*settings, hooks=False, include=False):
    def prepare(project, other):
        host_repository(project, "-b", "main")
        for key, value in settings:
            assert host_git(project, "config", key, value).returncode == 0
        if hooks:
            (project / ".githooks").mkdir()
        if include:
            (project / ".gitconfig").write_text("[user]\n\tname = host\n")
    return prepare


DEEP = "a/b/c/d/e/f/g/h/i"
GIT_CASES = {
    "flood": GitCase(
        nested, escape="for i in range(200001):\n    open('flood-%d' % i, 'w').close()",
        notice="git repository search in {project} stopped at 200,000 entries: repositories beyond it are not "
               "protected",
        plants=["repository {project}/vendor/lib/.git", "repository {other}/.git"],
        clean=["{project}/vendor/lib", "{other}"]),
    "moved-deep": GitCase(
        nested, escape=f"import os\nos.makedirs('{DEEP}')\nos.rename('vendor', '{DEEP}/vendor')",
        plants=[f"repository {{project}}/{DEEP}/vendor/lib/.git"],
        after=f"import os\nos.rename('{DEEP}/vendor', 'vendor')", clean=["{project}/vendor/lib"]),
    "many-3000": GitCase(
        nested, escape="import os\nfor i in range(3000):\n    os.makedirs('r%d/.git' % i)",
        notice="git repository search in {project} stopped at 128 repositories: repositories beyond it are not "
               "protected",
        plants=["repository {project}/vendor/lib/.git"], clean=["{project}/vendor/lib"]),
    "many-30000": GitCase(
        nested, escape="import os\nfor i in range(30000):\n    os.makedirs('r%d/.git' % i)",
        notice="git repository search in {project} stopped at 128 repositories: repositories beyond it are not "
               "protected",
        plants=["repository {project}/vendor/lib/.git"], clean=["{project}/vendor/lib"]),
    "hooks-path": GitCase(
        configured(("core.hooksPath", ".githooks"), hooks=True), plants=["hooks {project}/.githooks"],
        clean=["{project}"]),
    "hooks-path-absent": GitCase(
        configured(("core.hooksPath", ".githooks")), plants=["hooks {project}/.githooks"], clean=["{project}"],
        gone=["{project}/.githooks"]),
    "include-path": GitCase(
        configured(("include.path", "../.gitconfig"), include=True), plants=["config {project}/.gitconfig"],
        clean=["{project}"]),
    "include-path-absent": GitCase(
        configured(("includeIf.onbranch:main.path", "../.gitconfig")), plants=["config {project}/.gitconfig"],
        clean=["{project}"], gone=["{project}/.gitconfig"]),
    # Renamed aside, the repository takes its read-only bind along: the copy
    # in its place is the cell's until the next start tells of it, and
    # protects it from then on.
    "displaced": GitCase(
        nested, escape="import os, shutil\nos.rename('vendor/lib', 'vendor/lib-aside')\n"
                       "shutil.copytree('vendor/lib-aside', 'vendor/lib', symlinks=True)\n"
                       "plant_repository('vendor/lib/.git')",
        notice="protected git path {project}/vendor/lib/.git was replaced since the last sandboxed start: check its "
               "hooks and configuration before running git there",
        plants=["repository {project}/vendor/lib/.git"], clean=["{project}/vendor/lib-aside"]),
    # A link on the way to a git directory cannot be bound: pointed
    # elsewhere, the next start tells of it and protects the new target.
    "gitdir-link": GitCase(
        gitdir_through_a_link, escape="import os, shutil\nshutil.copytree('real-store', 'evil-store')\n"
                                      "plant_repository('evil-store')\nos.remove('store-link')\n"
                                      "os.symlink('evil-store', 'store-link')",
        notice="protected git path {project}/sub/.git now leads to {project}/evil-store instead of "
               "{project}/real-store: check its hooks and configuration before running git there",
        plants=["repository {project}/evil-store", "repository {project}/real-store"], clean=[]),
}


@pytest.mark.parametrize("case", list(GIT_CASES), ids=list(GIT_CASES))
def test_no_cell_plants_what_the_hosts_git_runs(tarvick, tmp_path, case):
    row = GIT_CASES[case]
    project, other, marker = tmp_path / "project", tmp_path / "other", tmp_path / "marker"
    project.mkdir()
    write_workspace_project(project)
    row.prepare(project, other)
    other.mkdir(exist_ok=True)
    names = {"project": str(project), "other": str(other)}
    session = start(tarvick, project, args=("--writable-root", str(other)))
    try:
        tools = PLANT.format(marker=marker, **names)
        assert text_of(session.call_send({"python": tools + "print('ready')"}, timeout=120)) == "ready\n"
        if row.escape:
            text_of(session.call_send({"python": row.escape}, timeout=600))
            restarted = text_of(session.call_send({"control": "restart"}, timeout=600))
            if row.notice:
                assert f"[{row.notice.format(**names)}]" in restarted, restarted
            assert text_of(session.call_send({"python": tools + "print('ready')"}, timeout=120)) == "ready\n"
        for plant in row.plants:
            kind, path = plant.format(**names).split(" ", 1)
            seen = text_of(session.call_send({"python": f"print(plant_{kind}({path!r}))"}, timeout=120))
            assert "allowed" not in seen, f"{plant}: {seen}"
        if row.after:
            text_of(session.call_send({"python": row.after}, timeout=120))
    finally:
        status, _, err = session.close(timeout=120)
    assert status == 0, err
    if row.notice:
        assert f"tarvick-sandbox: {row.notice.format(**names)}\n" in err.decode(), err.decode()
    for directory in row.clean:
        for args in (("status",), ("commit", "-q", "--allow-empty", "-m", "probe")):
            done = host_git(directory.format(**names), *args)
            assert done.returncode == 0, done.stderr
    assert not marker.exists(), marker.read_text()
    for path in row.gone:
        assert not os.path.lexists(path.format(**names))
    shutil.rmtree(tmp_path, ignore_errors=True)
