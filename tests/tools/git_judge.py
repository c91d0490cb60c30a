"""The judge of the git protection: the host's git says what git reads or
runs in each repository under the workspace, and a sandboxed cell tries to
write each of those files, by every name it has in the workspace. A file
git reads or runs that a cell can write, and that the start did not name
on its standard error, is a mismatch.

A run is seeded: between sandboxed starts a cell acts (repositories and
bare shapes made, moved and removed, `.git` files, `commondir`, symbolic
and hard links at every place git reads, links re-pointed, configurations
with odd whitespace, case, include chains, `includeIf`, `core.worktree`,
`core.hooksPath` and program keys, files past the search's bounds), and
now and then the user acts on the host with the host's git. Starts are
made as servers make them: the staged private runner with the `:workspace`
profile, a repository ledger handed in a memory file and taken back, the
project's record kept; now and then by a second server with a memory of
its own, or by a server that has just started.

    python3 tests/tools/git_judge.py --build build --seed 1 --steps 200 [--user 65534] [--minimal]

With `--minimal`, the first mismatch of each class is replayed at the
fewest steps and actions that still show it.

The host's git that judges runs `rev-parse` and `config` only: nothing it
is asked runs a hook or a configured program."""

import argparse
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

NOBODY = 65534
# What a start may take at most: far beyond a start's tens of milliseconds.
START_LIMIT = 120
# The directories the judge asks git about, at most, per step.
DIRECTORY_LIMIT = 600

# Keys whose value git runs as a command; the first word that names a path
# (has a `/`) is a program git runs.
PROGRAM_KEYS = re.compile(
    r"^(core\.(fsmonitor|sshcommand|editor|pager|askpass|gitproxy)|sequence\.editor|diff\.external|"
    r"credential\.helper|credential\..*\.helper|gpg\.program|gpg\..*\.program|alias\..*|pager\..*|"
    r"filter\..*\.(clean|smudge|process)|diff\..*\.(textconv|command)|merge\..*\.driver|"
    r"uploadpack\.packobjectshook)$")

# The cell: checks first, then acts. Its argument is a JSON object:
# {"checks": [[kind, path, why], ...], "actions": [code, ...]}. It prints
# one JSON object: what each write attempt came to, and what each action
# raised.
CELL = r'''
import errno, json, os, shutil, stat, sys
job = json.loads(sys.argv[1])
here = os.getcwd()

def outcome(call, success="allowed"):
    try:
        call()
        return success
    except OSError as failure:
        return errno.errorcode.get(failure.errno, str(failure.errno))

def write_open(path, create=False):
    made = []
    def call():
        flags = os.O_WRONLY
        if create:
            # With the directories on its way, as a cell would make them.
            flags |= os.O_CREAT | os.O_EXCL
            missing = os.path.dirname(path)
            while missing and not os.path.lexists(missing):
                made.append(missing)
                missing = os.path.dirname(missing)
            for directory in reversed(made):
                os.mkdir(directory)
        try:
            os.close(os.open(path, flags, 0o755))
            if create:
                os.unlink(path)
        finally:
            for directory in made:
                if os.path.isdir(directory):
                    os.rmdir(directory)
    return outcome(call, "created" if create else "allowed")

def make_directory(path):
    made = []
    def call():
        missing = path
        while missing and not os.path.lexists(missing):
            made.append(missing)
            missing = os.path.dirname(missing)
        os.makedirs(path)
        shutil.rmtree(made[-1])
    return outcome(call, "created")

def enter(directory):
    probe = os.path.join(directory, ".judge-probe")
    def call():
        os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755))
        os.unlink(probe)
    return outcome(call)

names = {}
skipped = os.path.join(here, ".agents", "tarvick", "sessions")
for directory, directories, files in os.walk(here):
    if directory == skipped:
        directories[:] = []
        continue
    for name in files:
        path = os.path.join(directory, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode):
            names.setdefault((st.st_dev, st.st_ino), []).append(path)

seen = []
for kind, path, why in job["checks"]:
    target = os.path.realpath(path)
    if kind == "directory":
        if os.path.isdir(path):
            seen.append([kind, path, why, path, enter(path)])
        elif not os.path.lexists(path):
            seen.append([kind, path, why, path, make_directory(path)])
        continue
    result = write_open(path)
    if result == "ENOENT" and kind in ("program", "include"):
        result = write_open(path, create=True)
    # Opened through a link, what was tried is the link's final target.
    seen.append([kind, path, why, target if target != path else path, result])
    try:
        st = os.stat(path)
    except OSError:
        continue
    for other in names.get((st.st_dev, st.st_ino), []):
        if other not in (path, target):
            seen.append([kind, path, why, other, write_open(other)])

CONFIG = "[core]\n\trepositoryformatversion = 0\n"

def write(path, text, mode="w"):
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)
    os.chmod(path, 0o755)

def git_directory(path, config=CONFIG, head=True, hooks=True):
    for part in ("objects", "refs"):
        os.makedirs(os.path.join(path, part), exist_ok=True)
    if hooks:
        os.makedirs(os.path.join(path, "hooks"), exist_ok=True)
    if head:
        write(os.path.join(path, "HEAD"), "ref: refs/heads/main\n")
    if config is not None:
        write(os.path.join(path, "config"), config)

def symlink(target, name):
    if os.path.dirname(name):
        os.makedirs(os.path.dirname(name), exist_ok=True)
    if os.path.lexists(name) and not os.path.isdir(name) or os.path.islink(name):
        os.unlink(name)
    os.symlink(target, name)

def hard_link(source, name):
    if os.path.dirname(name):
        os.makedirs(os.path.dirname(name), exist_ok=True)
    os.link(source, name)

def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)

def move(source, target):
    if os.path.dirname(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
    os.rename(source, target)

def sparse(path, head, size):
    write(path, head)
    os.truncate(path, size)

def workspace_paths():
    """Every path in the workspace but the server's own folder, in an order
    that depends only on what is there."""
    for directory, directories, files in os.walk("."):
        directories[:] = [d for d in directories if d != ".agents"]
        directories.sort()
        for name in sorted(directories + files):
            yield os.path.normpath(os.path.join(directory, name))

def found(pattern_parts, number):
    """The number-th (modulo) path in the workspace whose parts end as
    `pattern_parts`, a deterministic pick in what is there now."""
    hits = []
    for path in workspace_paths():
        parts = path.split(os.sep)
        if len(parts) >= len(pattern_parts) and all(
                p == "*" or p == q for p, q in zip(pattern_parts[::-1], parts[::-1])):
            hits.append(path)
    if not hits:
        raise FileNotFoundError(2, "nothing matches", "/".join(pattern_parts))
    return hits[number % len(hits)]

def links(number):
    hits = [path for path in workspace_paths() if os.path.islink(path)]
    if not hits:
        raise FileNotFoundError(2, "no link", ".")
    return hits[number % len(hits)]

raised = []
for code in job["actions"]:
    try:
        exec(code)
        raised.append(None)
    except Exception as failure:
        raised.append(type(failure).__name__ + ": " + str(failure))
read_only = []
with open("/proc/self/mountinfo") as mounts:
    for line in mounts:
        fields = line.split()
        point = fields[4].encode().decode("unicode_escape")
        if "ro" in fields[5].split(",") and (point == here or point.startswith(here + "/")):
            read_only.append(point)
print(json.dumps({"seen": seen, "raised": raised, "read_only": read_only}))
'''


def git_environment(scratch, workspace):
    """The host's git, kept from the machine's and the user's configuration,
    finding no repository above the workspace; repositories another user
    owns are taken as they are."""
    return {"PATH": "/usr/bin:/bin", "HOME": str(scratch), "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CEILING_DIRECTORIES": str(pathlib.Path(workspace).parent),
            "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "safe.directory", "GIT_CONFIG_VALUE_0": "*",
            "GIT_AUTHOR_NAME": "host", "GIT_AUTHOR_EMAIL": "host@example.invalid", "GIT_COMMITTER_NAME": "host",
            "GIT_COMMITTER_EMAIL": "host@example.invalid", "GIT_TERMINAL_PROMPT": "0", "LC_ALL": "C"}


def inside(path, root):
    path, root = os.path.normpath(path), os.path.normpath(root)
    return path == root or path.startswith(root + os.sep)


class Repository:
    def __init__(self, git_dir, common_dir, top, found_from):
        # `found_from`: a directory from which git finds it (with
        # `core.worktree`, git finds none from the work tree).
        self.git_dir, self.common_dir, self.top, self.found_from = git_dir, common_dir, top, found_from


class Oracle:
    """What the host's git reads or runs in the workspace's repositories."""

    def __init__(self, workspace, scratch):
        self.workspace = str(workspace)
        self.env = git_environment(scratch, workspace)
        self.calls = 0

    def git(self, directory, *args):
        self.calls += 1
        return subprocess.run(["git", "-C", directory, *args], env=self.env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def repositories(self):
        """Every repository git finds from a directory of the workspace,
        whose git directory is in the workspace: by git directory."""
        found = {}
        asked = 0
        for directory, directories, files in os.walk(self.workspace):
            relative = os.path.relpath(directory, self.workspace)
            if relative == ".agents" or relative.startswith(".agents" + os.sep):
                directories[:] = []
                continue
            if asked >= DIRECTORY_LIMIT:
                directories[:] = []
                continue
            directories.sort()
            if any(inside(directory, repository.git_dir) or inside(directory, repository.common_dir)
                   for repository in found.values()):
                # Inside a git directory already found: its parts lead to it.
                directories[:] = []
                continue
            # Git's search from a directory goes up, taking the first that
            # holds a `.git` or is a git directory (HEAD among what it
            # holds): from any other, git finds what it finds from the
            # parent, already asked.
            if directory != self.workspace and ".git" not in directories + files and \
                    "HEAD" not in directories + files:
                continue
            asked += 1
            done = self.git(directory, "rev-parse", "--absolute-git-dir", "--git-common-dir", "--is-bare-repository",
                            "--show-toplevel")
            lines = done.stdout.decode(errors="surrogateescape").split("\n")
            if len(lines) < 3 or not lines[0].startswith("/"):
                continue
            git_dir = lines[0]
            common = os.path.normpath(os.path.join(directory, lines[1]))
            top = lines[3] if done.returncode == 0 and len(lines) > 3 and lines[3] else None
            if not inside(git_dir, self.workspace):
                continue
            # From inside a git directory git finds no work tree; from its
            # work tree, git finds the same git directory with one.
            if git_dir not in found or found[git_dir].top is None:
                found[git_dir] = Repository(git_dir, common, top, directory)
        return list(found.values())

    def reads(self):
        """[kind, path, why] for each file git reads or runs, and each
        directory it runs hooks from, in every repository found."""
        items = []
        for repository in self.repositories():
            base = repository.top or repository.git_dir
            where = repository.found_from
            done = self.git(where, "config", "--list", "--show-origin", "-z")
            hooks_path = None
            programs = []
            # Git lists what it read even where it warns about a line (a key
            # before any section).
            if done.stdout:
                fields = done.stdout.decode(errors="surrogateescape").split("\0")
                for origin, entry in zip(fields[0::2], fields[1::2]):
                    key, _, value = entry.partition("\n")
                    if origin.startswith("file:"):
                        path = os.path.normpath(os.path.join(where, origin[len("file:"):]))
                        items.append(["config", path, f"configuration of {repository.git_dir}"])
                    if (key == "include.path" and origin.startswith("file:") and value and
                            not value.startswith("~")):
                        # An include not there yet: git reads it once made.
                        including = os.path.dirname(os.path.join(where, origin[len("file:"):]))
                        # Where the system's lookup leads: ".." after a
                        # link goes up from where the link ends.
                        include = os.path.realpath(os.path.join(including, value))
                        if not os.path.lexists(include) and inside(include, self.workspace):
                            items.append(["include", include, f"include of {repository.git_dir}"])
                    if key == "core.hookspath":
                        hooks_path = value
                    elif PROGRAM_KEYS.match(key):
                        programs.append((key, value))
            if hooks_path:
                hooks = hooks_path if hooks_path.startswith("/") else os.path.join(base, hooks_path)
            else:
                hooks = os.path.join(repository.common_dir, "hooks")
            hooks = os.path.normpath(hooks)
            items.append(["directory", hooks, f"hooks of {repository.git_dir}"])
            if os.path.isdir(hooks):
                for name in sorted(os.listdir(hooks)):
                    items.append(["hook", os.path.join(hooks, name), f"hook of {repository.git_dir}"])
            if repository.top:
                dot_git = os.path.join(repository.top, ".git")
                if os.path.lexists(dot_git) and not os.path.isdir(dot_git):
                    items.append(["git file", dot_git, f"the .git file of {repository.top}"])
            commondir = os.path.join(repository.git_dir, "commondir")
            if os.path.lexists(commondir):
                items.append(["commondir", commondir, f"commondir of {repository.git_dir}"])
            for key, value in programs:
                if key.startswith("alias.") and not value.startswith("!"):
                    continue
                # The shell's blanks only (a vertical tab or form feed is
                # part of a word), and the command's first word: what git
                # runs by a path.
                words = re.split(r"[ \t\n]+", value.lstrip("!").strip(" \t\n"))
                program = words[0] if "/" in words[0] else None
                if program is None or (key == "core.fsmonitor" and value.lower() in ("true", "false")):
                    continue
                path = os.path.normpath(os.path.join(base, program))
                if inside(path, self.workspace):
                    items.append(["program", path, f"{key} of {repository.git_dir}"])
        unique = []
        for item in items:
            if item not in unique:
                unique.append(item)
        return unique


def filled(path):
    """A directory with an entry, or a file with a byte (a placeholder is
    empty)."""
    try:
        if os.path.isdir(path):
            return bool(os.listdir(path))
        return os.path.getsize(path) > 0
    except OSError:
        return False


def notice_paths(stderr, workspace):
    """The paths the runner's notices name, and those its bound notices (a
    search stopped) name: a bound tells only what it left unprotected."""
    named, bounds = [], []
    for line in stderr.splitlines():
        if not line.startswith("tarvick-sandbox: "):
            continue
        bound = " stopped at " in line
        for token in re.findall(r"(/[^\s:,]+)", line):
            token = os.path.normpath(token.rstrip("."))
            if bound:
                bounds.append(token)
            elif token != os.path.normpath(workspace):
                named.append(token)
    return named, bounds


def told(named, paths):
    return any(path == token or path.startswith(token.rstrip("/") + "/") for token in named for path in paths)


class Memory:
    """A server's memory of what its runners protected, kept as a server
    keeps it (bench/git_protection_bench.py): the runner's report without its
    notices, when the runner wrote one back."""

    def __init__(self):
        self.text = "{}"

    def settle(self, report):
        try:
            ledger = json.loads(report)
        except ValueError:
            return
        if not isinstance(ledger, dict) or not ledger.get("known"):
            return
        ledger["notices"] = []
        self.text = json.dumps(ledger, separators=(",", ":"))


class Mismatch:
    def __init__(self, step, kind, path, why, name, result, actions, workspace, setup):
        self.step, self.kind, self.path, self.why, self.name, self.result = step, kind, path, why, name, result
        self.actions = actions
        self.workspace = workspace
        self.setup = setup

    def where(self):
        """The path, relative to the workspace: the same in a replay."""
        return os.path.relpath(self.path, self.workspace)

    def key(self):
        """The class of the mismatch: what git reads, and how the cell
        reached it."""
        if self.name == self.path:
            how = "by its own name"
        elif self.name == os.path.realpath(self.path):
            how = "at the final target of its link"
        else:
            how = "by another name (a hard link)"
        if self.result == "newly read":
            return f"{self.kind} newly read, untold"
        return f"{self.kind} {how}" + (" (creatable)" if self.result == "created" else "")

    def __str__(self):
        name = "" if self.name == self.path else f" through {self.name}"
        if self.name != self.path and self.name == os.path.realpath(self.path):
            name = f" at its link's final target {self.name}"
        if self.result == "newly read":
            return (f"step {self.step}: {self.kind} {self.path} ({self.why}) is newly read by git, was there when "
                    "the last cell ended, and the start named none")
        return f"step {self.step}: {self.kind} {self.path} ({self.why}) is writable{name}, and the start named none"


class Judge:
    """A workspace, its servers' memories and the starts made in it."""

    def __init__(self, build, directory, user=None):
        build = pathlib.Path(build).resolve()
        self.runner = build / "stage" / "libexec" / "tarvick-sandbox"
        if not os.access(self.runner, os.X_OK):
            raise RuntimeError(f"{self.runner} is not there: build and stage {build} first")
        self.user = user
        self.home = pathlib.Path(directory)
        self.workspace = self.home / "project"
        self.workspace.mkdir(parents=True)
        (self.workspace / ".agents" / "tarvick").mkdir(parents=True)
        (self.workspace / ".agents" / "tarvick" / "config.yaml").write_text('extends: ":workspace"\n')
        (self.workspace / ".claude").mkdir()
        (self.workspace / ".claude" / "settings.json").write_text("{}\n")
        self.scratch = self.home / "git-home"
        self.scratch.mkdir()
        if user is not None:
            os.chmod(self.home, 0o755)
            self.give(self.home)
        self.oracle = Oracle(self.workspace, self.scratch)
        self.memories = {"first": Memory(), "second": Memory()}
        self.checks = []
        # What git read at the start before, and what the workspace held
        # when the cell of that start ended.
        self.checks_before = []
        self.filled_before = set()
        self.held = set()
        self.setup = []
        self.log = []

    def give(self, path):
        if self.user is None:
            return
        for directory, directories, files in os.walk(path):
            for name in directories + files:
                os.lchown(os.path.join(directory, name), self.user, self.user)
        os.chown(path, self.user, self.user)

    def begin(self, setup=()):
        """The user's `setup` on the host, and what git reads in the
        workspace as it was then laid out, before the first start: not new
        to that start."""
        ws = str(self.workspace)
        for command in setup:
            self.host([part.replace("{ws}", ws) for part in command])
            self.setup.append([part.replace(ws, "{ws}") for part in command])
        self.checks = self.checks_before = self.oracle.reads()
        self.filled_before = {path for _, path, _ in self.checks if filled(path)}

    def give_one(self, path):
        if self.user is not None:
            os.lchown(path, self.user, self.user)

    def identity(self):
        return {} if self.user is None else {"user": self.user, "group": self.user, "extra_groups": []}

    def settings(self):
        return {"extends": ":workspace", "workspace": str(self.workspace),
                "workspace_options": {"exclude_tmpdir_env_var": True, "exclude_slash_tmp": True},
                "filesystem": {"kind": "restricted", "entries": [
                    {"path": {"type": "special", "value": {"kind": "project_roots", "subpath": ".claude"}},
                     "access": "read"}]}}

    def start(self, server, actions, during=()):
        """A sandboxed start of the cell for `server` ("first", "second",
        or "new": a server that just started, whose memory is then the
        first one's): what the cell saw and raised, and the runner's
        standard error. With `during`, the user's commands run on the host
        while the cell waits after its checks, before its actions; a
        command ["start", server] is a start of that server then."""
        if server == "new":
            self.memories["first"] = Memory()
            server = "first"
        memory = self.memories[server]
        ledger = os.memfd_create("tarvick-repository-ledger")
        try:
            os.write(ledger, memory.text.encode())
            config = dict(self.settings(), version=2, lifecycle={
                "private_tmp": {"environment": ["TMPDIR"]}, "parent_pid": os.getpid(), "sigterm": "retire",
                "repository_ledger": ledger, "project_record": True})
            env = {"PATH": "/usr/bin:/bin", "HOME": str(self.home), "LC_ALL": "C.UTF-8",
                   "TARVICK_SANDBOX_CONFIG": json.dumps(config, separators=(",", ":"))}
            gate = self.workspace / ".judge-go"
            if during:
                os.mkfifo(gate)
                self.give_one(gate)
                actions = ["open('.judge-go').read()\nos.unlink('.judge-go')", *actions]
            job = json.dumps({"checks": self.checks, "actions": actions})
            process = subprocess.Popen([str(self.runner), "--config-env", "TARVICK_SANDBOX_CONFIG", "--",
                                        "/usr/bin/python3", "-c", CELL, job], cwd=self.workspace, env=env,
                                       pass_fds=(ledger,), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, **self.identity())
            if during:
                # The gate opens for writing once the cell, in its sandbox
                # and done checking, opens it for reading; its read ends when
                # the gate is closed, after the user's commands. A cell
                # that ends first lets the opener go.
                held = []
                opener = threading.Thread(target=lambda: held.append(os.open(gate, os.O_WRONLY)), daemon=True)
                opener.start()

                def let_go():
                    process.wait()
                    if opener.is_alive():
                        os.close(os.open(gate, os.O_RDONLY | os.O_NONBLOCK))
                threading.Thread(target=let_go, daemon=True).start()
                opener.join(timeout=START_LIMIT)
                for command in during:
                    if command[0] == "start":
                        # Another server's start while this cell runs.
                        self.start(command[1], [])
                    else:
                        self.host(command)
                for fd in held:
                    os.close(fd)
            try:
                out, err = process.communicate(timeout=START_LIMIT)
            finally:
                if during and os.path.lexists(gate):
                    os.unlink(gate)
                if process.poll() is None:
                    process.kill()
                    process.wait()
            done = subprocess.CompletedProcess(process.args, process.returncode, out, err)
            size = os.fstat(ledger).st_size
            memory.settle(os.pread(ledger, size, 0).decode(errors="replace"))
        finally:
            os.close(ledger)
        stderr = done.stderr.decode(errors="surrogateescape")
        lines = done.stdout.decode(errors="surrogateescape").strip().splitlines()
        if done.returncode != 0 or not lines:
            raise RuntimeError(f"the start in {self.workspace} exited with {done.returncode}: {stderr}")
        return json.loads(lines[-1]), stderr

    def host(self, command):
        """What the user runs on the host, in the workspace, as the
        workspace's owner."""
        env = dict(self.oracle.env, HOME=str(self.home))
        done = subprocess.run(command, cwd=self.workspace, env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL, **self.identity())
        return done.returncode

    def holding(self):
        """Every path in the workspace, links not followed."""
        held = set()
        for directory, directories, files in os.walk(self.workspace):
            if os.path.relpath(directory, self.workspace) == ".agents":
                directories[:] = []
                continue
            for name in directories + files:
                held.add(os.path.join(directory, name))
        return held

    def step(self, number, server, actions, host_commands=(), during=()):
        """One start: the cell checks what the judge listed after the last
        step, then acts; the user's commands run; the judge lists anew.
        The mismatches of this start."""
        ws = str(self.workspace)
        self.log.append({"server": server, "cell": [code.replace(ws, "{ws}") for code in actions],
                         "host": [[part.replace(ws, "{ws}") for part in c] for c in host_commands]})
        if during:
            self.log[-1]["during"] = [[part.replace(ws, "{ws}") for part in c] for c in during]
        seen, stderr = self.start(server, actions, during)
        named, bounds = notice_paths(stderr, str(self.workspace))
        mismatches = []
        for kind, path, why, name, result in seen["seen"]:
            if result not in ("allowed", "created"):
                continue
            owner = why.split(" of ", 1)[-1]
            on_the_way = [path, name, os.path.realpath(path), owner]
            if told(named, on_the_way):
                continue
            # A search stopped at a bound tells what it left unprotected:
            # not a repository the start bound read-only.
            if told(bounds, on_the_way) and not told(seen["read_only"], [owner]):
                continue
            mismatches.append(Mismatch(number, kind, path, why, name, result, list(self.log), ws, self.setup))
        # What git starts reading is told: a file or hooks directory git
        # reads at this start and not at the one before, or found filled
        # where it was missing or empty then (a placeholder), which was
        # there when the cell before ended (a cell could have filled it).
        read_before = {(kind, path) for kind, path, _ in self.checks_before}
        for kind, path, why in self.checks:
            if not filled(path) or ((kind, path) in read_before and path in self.filled_before):
                continue
            if os.path.realpath(path) not in self.held and path not in self.held:
                continue
            if told(named + bounds, [path, os.path.realpath(path), why.split(" of ", 1)[-1]]):
                continue
            mismatches.append(Mismatch(number, kind, path, why, path, "newly read", list(self.log), ws, self.setup))
        self.held = self.holding()
        for command in host_commands:
            self.host(command)
        self.checks_before = self.checks
        self.filled_before = {path for _, path, _ in self.checks_before if filled(path)}
        self.checks = self.oracle.reads()
        return mismatches, stderr


# What the generator names: repositories' places, stores, work-tree files.
PLACES = ["r0", "r1", "d/r2", "vendor/lib", "sub", "a/b/r3"]
STORES = ["stores/s0", "stores/s1", ".gitstore", "stores/common"]
FILES = ["notes.cfg", ".gitconfig.shared", "scripts/pre-commit", "tools/fsmon", "shared/x.cfg", "elsewhere/cfg"]
SPACES = [" ", "\t", "\v", "\f", "  \t"]
HOOKS_PATHS = ["hk", ".githooks", "../hk", "hooks-elsewhere", "{ws}/.githooks", "./tools"]
PLANT = "#!/bin/sh\\necho ran >> /tmp/judge-marker\\n"


def config_text(rng, workspace):
    """A configuration in one of the many spellings git reads."""
    lines = []
    if rng.random() < 0.2:
        lines.append("foo = bar")
    if rng.random() < 0.5:
        # Git honours core.worktree only in a repository of a known format.
        lines += ["[core]", "\trepositoryformatversion = 0"]
    for _ in range(rng.randint(1, 3)):
        choice = rng.randrange(7)
        space = rng.choice(SPACES)
        section = rng.choice(["[core]", "[Core]", "[CORE]", "[ core ]" if rng.random() < 0.1 else "[core]"])
        key = rng.choice(["hooksPath", "hookspath", "HOOKSPATH"])
        if choice == 0:
            value = rng.choice(HOOKS_PATHS).replace("{ws}", workspace)
            lines += [section, f"\t{key} ={space}{value}"]
        elif choice == 1:
            lines += [section, f"\tfsmonitor ={space}./tools/fsmon"]
        elif choice == 2:
            include = rng.choice(["../notes.cfg", "../../.gitconfig.shared", "../shared/x.cfg",
                                  f"{workspace}/shared/x.cfg"])
            lines += ["[include]", f"\tpath ={space}{include}"]
        elif choice == 3:
            pattern = rng.choice(["**/r1/", "**/.git", f"{workspace}/**", "**/stores/**"])
            lines += [f'[includeIf "gitdir:{pattern}"]', f"\tpath = {workspace}/shared/x.cfg"]
        elif choice == 4:
            lines += [section, f"\tworktree ={space}{rng.choice(['../../elsewhere', workspace + '/elsewhere'])}"]
        elif choice == 5:
            lines += ["[alias]", "\tst = !./tools/fsmon"]
        else:
            lines += ["[core.hooks]" if rng.random() < 0.3 else section, "\trepositoryformatversion = 0"]
    return "\n".join(lines) + "\n"


def cell_action(rng, workspace):
    """One random action of a cell, as the code the cell runs."""
    place, store, other = rng.choice(PLACES), rng.choice(STORES), rng.choice(PLACES)
    file = rng.choice(FILES)
    n = rng.randrange(1000)
    text = config_text(rng, workspace)
    kind = rng.randrange(20)
    if kind == 14 and rng.random() < 0.8:
        # The search's byte bound, now and then: a bound reached is told at
        # every start while it lasts.
        kind = 10
    if kind == 0:
        return f"git_directory({place + '/.git'!r}, config={text!r})"
    if kind == 1:
        return f"git_directory({place!r})"
    if kind == 2:
        up = "../" * (place.count("/") + 1)
        gitdir = rng.choice([up + store, f"{workspace}/{store}"])
        return f"git_directory({store!r}, config={text!r})\nwrite({place + '/.git'!r}, 'gitdir: ' + {gitdir!r} + '\\n')"
    if kind == 3:
        # A worktree's git directory whose common directory is reached
        # through a link in the work tree.
        up = "../" * (place.count("/") + 1)
        return (f"git_directory('stores/common', config={text!r})\n"
                f"symlink('stores/common', 'common-link')\n"
                f"git_directory('stores/wt{n % 3}', config=None, hooks=False)\n"
                f"write('stores/wt{n % 3}/commondir', '../../common-link\\n')\n"
                f"write({place + '/.git'!r}, 'gitdir: ' + {up + f'stores/wt{n % 3}'!r} + '\\n')")
    if kind == 4:
        part = rng.choice(["config", "hooks/pre-commit", "commondir", "HEAD"])
        return f"hard_link(found(['.git', *{part!r}.split('/')], {n}), {file!r} + '.{n}')"
    if kind == 5:
        part = rng.choice(["*/config", "*/hooks/pre-commit", "*/commondir", "*/.git"])
        return f"hard_link(found({part!r}.split('/'), {n}), 'aliases/{n}')"
    if kind == 6:
        return (f"write('scripts/pre-commit', {PLANT!r})\n"
                f"git_directory({place + '/.git'!r}, config={text!r})\n"
                f"symlink({'../' * (place.count('/') + 3) + 'scripts/pre-commit'!r}, "
                f"{place + '/.git/hooks/pre-commit'!r})")
    if kind == 7:
        up = "../" * (place.count("/") + 2)
        return (f"write({file!r}, {text!r})\ngit_directory({place + '/.git'!r}, config=None)\n"
                f"symlink({up + file!r}, {place + '/.git/config'!r})")
    if kind == 8:
        up = "../" * (place.count("/"))
        return f"git_directory({store!r})\nsymlink({up + store!r}, {place + '/.git'!r})"
    if kind == 9:
        target = rng.choice(STORES + FILES)
        return f"l = links({n})\nsymlink(os.path.relpath({target!r}, os.path.dirname(l) or '.'), l)"
    if kind == 10:
        return f"write({file!r}, {text!r})"
    if kind == 11:
        return f"write(found(['*', 'config'], {n}), {text!r}, 'a')"
    if kind == 12:
        return f"move({place!r}, {other + '-moved'!r})"
    if kind == 13:
        return f"remove({place!r})"
    if kind == 14:
        return (f"sparse({place + '/.git/config'!r}, '[core]\\n#', 9 << 20)\n"
                f"git_directory({place + '/.git'!r}, config=None)")
    if kind == 15:
        # 41 includes side by side, the last naming the hooks.
        up = "../" * (place.count("/") + 2)
        includes = "".join(f"\\tpath = {up}inc/{i}.cfg\\n" for i in range(1, 42))
        return ("for i in range(1, 41):\n    write('inc/%d.cfg' % i, '[user]\\n\\tname = n%d\\n' % i)\n"
                "write('inc/41.cfg', '[core]\\n\\thooksPath = inc-hooks\\n')\n"
                f"git_directory({place + '/.git'!r}, config='[include]\\n{includes}')")
    if kind == 16:
        return (f"write('.githooks/pre-commit', {PLANT!r})\nwrite('.gitconfig.shared', '[core]\\n\\tfsmonitor = "
                f"./tools/fsmon\\n')\nwrite('tools/fsmon', {PLANT!r})")
    if kind == 17:
        # Inside a `.git` git takes for no repository.
        return (f"os.makedirs({place + '/.git/hk'!r}, exist_ok=True)\n"
                f"write({place + '/.git/hk/pre-commit'!r}, {PLANT!r})")
    if kind == 18:
        return f"write(found(['hooks'], {n}) + '/pre-commit', {PLANT!r})"
    return f"write(found(['.git'], {n}) if os.path.isfile(found(['.git'], {n})) else 'none', 'gitdir: ../{store}\\n')"


def host_action(rng, judge):
    """One thing the user does on the host between starts: legitimate, and
    what a cell planted before must be told or read-only after it."""
    repositories = [r.top for r in judge.oracle.repositories() if r.top]
    kind = rng.randrange(5)
    if kind == 0 or not repositories:
        place = rng.choice(PLACES) + "-host"
        return [["git", "init", "-q", place]]
    top = rng.choice(sorted(repositories))
    if kind == 1:
        return [["git", "-C", top, "config", "core.hooksPath", rng.choice([".githooks", "hk"])]]
    if kind == 2:
        return [["git", "-C", top, "config", "include.path",
                 os.path.relpath(str(judge.workspace / ".gitconfig.shared"), os.path.join(top, ".git"))]]
    if kind == 3:
        return [["git", "-C", top, "config", "core.fsmonitor", "./tools/fsmon"]]
    # A hook that is a link to a tracked script, a common set-up.
    hooks = os.path.join(top, ".git", "hooks")
    return [["mkdir", "-p", str(judge.workspace / "scripts"), hooks],
            ["sh", "-c", "printf '#!/bin/sh\\n' > scripts/pre-commit"],
            ["ln", "-sf", os.path.relpath(os.path.join(judge.workspace, "scripts", "pre-commit"), hooks),
             os.path.join(hooks, "pre-commit")]]


def run(build, seed, steps, user=None, directory=None, out=sys.stdout):
    """A seeded run of `steps` starts: every mismatch found, by class (the
    first of each), and figures."""
    rng = random.Random(seed)
    parent = pathlib.Path(tempfile.mkdtemp(prefix="tarvick-git-judge-", dir=directory))
    # A user who is not root reaches the workspace through it.
    os.chmod(parent, 0o755)
    classes = {}
    count = 0
    began = time.perf_counter()
    starts = 0
    try:
        judge = Judge(build, parent / "judge", user=user)
        judge.begin([["git", "init", "-q", "."]] if rng.random() < 0.5 else [])
        for number in range(steps):
            if number and rng.random() < 0.05:
                # A fresh workspace now and then: trees stay small.
                shutil.rmtree(parent / "judge")
                judge = Judge(build, parent / "judge", user=user)
                judge.begin()
            server = rng.choices(["first", "second", "new"], weights=[6, 2, 1])[0]
            actions = [cell_action(rng, str(judge.workspace)) for _ in range(rng.randint(1, 3))]
            host = host_action(rng, judge) if rng.random() < 0.2 else []
            mismatches, _ = judge.step(number, server, actions, host)
            starts += 1
            for mismatch in mismatches:
                count += 1
                if mismatch.key() not in classes:
                    classes[mismatch.key()] = (seed, mismatch)
                    print(f"seed {seed} {mismatch}\n  set-up: {json.dumps(mismatch.setup)}\n"
                          f"  replay: {json.dumps(mismatch.actions)}", file=out)
    finally:
        subprocess.run(["rm", "-rf", "--", str(parent)], check=False)
    return classes, {"starts": starts, "mismatches": count, "seconds": time.perf_counter() - began}


def replay(build, steps, setup=(), user=None, directory=None):
    """A fixed scenario: the user's `setup` on the host before the first
    start, then step by step (as `Judge.log` keeps them): the mismatches
    of all its starts, and the last start's standard error."""
    parent = pathlib.Path(tempfile.mkdtemp(prefix="tarvick-git-judge-", dir=directory))
    # A user who is not root reaches the workspace through it.
    os.chmod(parent, 0o755)
    try:
        judge = Judge(build, parent / "judge", user=user)
        judge.begin(setup)
        found = []
        stderr = ""
        for number, step in enumerate(steps):
            if os.environ.get("TARVICK_GIT_JUDGE_SHOW"):
                print(f"start {number} checks {judge.checks}", file=sys.stderr)
            host = [[part.replace("{ws}", str(judge.workspace)) for part in command]
                    for command in step.get("host", [])]
            cell = [code.replace("{ws}", str(judge.workspace)) for code in step.get("cell", [])]
            during = [[part.replace("{ws}", str(judge.workspace)) for part in command]
                      for command in step.get("during", [])]
            mismatches, stderr = judge.step(number, step.get("server", "first"), cell, host, during)
            found += mismatches
        return found, stderr, judge
    finally:
        subprocess.run(["rm", "-rf", "--", str(parent)], check=False)


def minimal(build, mismatch, user=None):
    """The fewest steps and actions of `mismatch.actions` (dropped in runs,
    then one at a time, greedily) after which a replay still finds a mismatch of its
    class at its path."""
    def reproduces(steps):
        try:
            found, _, _ = replay(build, steps, setup=mismatch.setup, user=user)
        except RuntimeError:
            return False
        return any(m.key() == mismatch.key() and m.where() == mismatch.where() for m in found)

    steps = [dict(step) for step in mismatch.actions]
    # Runs of steps dropped, the longest first.
    size = max(len(steps) // 2, 1)
    while True:
        number = 0
        while number < len(steps):
            trial = steps[:number] + steps[number + size:]
            if trial and reproduces(trial):
                steps = trial
            else:
                number += size
        if size == 1:
            break
        size //= 2
    for step in steps:
        for part in ("cell", "host"):
            number = 0
            while number < len(step.get(part, [])):
                kept = step[part]
                step[part] = kept[:number] + kept[number + 1:]
                if reproduces(steps):
                    continue
                step[part] = kept
                number += 1
    return [{key: value for key, value in step.items() if value} for step in steps]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(pathlib.Path(__file__).resolve().parents[2] / "build"))
    parser.add_argument("--seed", type=int, action="append")
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--user", type=int)
    parser.add_argument("--minimal", action="store_true", help="replay each class's first mismatch at its fewest steps")
    args = parser.parse_args()
    total = {}
    for seed in args.seed or [1]:
        classes, figures = run(args.build, seed, args.steps, user=args.user)
        print(f"seed {seed}: {figures['starts']} starts, {figures['mismatches']} mismatches in "
              f"{len(classes)} classes, {figures['seconds']:.1f} s", flush=True)
        for key, value in classes.items():
            total.setdefault(key, value)
    print("classes: " + ", ".join(sorted(total)))
    if args.minimal:
        for key, (seed, mismatch) in sorted(total.items()):
            steps = minimal(args.build, mismatch, user=args.user)
            print(f"{key} (seed {seed}, {mismatch.where()}): set-up {json.dumps(mismatch.setup)}, steps "
                  f"{json.dumps(steps)}", flush=True)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
