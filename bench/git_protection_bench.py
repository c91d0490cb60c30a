#!/usr/bin/python3
"""Git protection benchmark: what the search for git repositories in the
writable paths adds to one sandboxed start. Each start runs `/usr/bin/true`
through the private runner (`libexec/tarvick-sandbox` with its
configuration) as a server's worker start runs it: the `:workspace` profile
in the workspace, a repository ledger handed in a memory file and taken
back, and the project's record under `.agents/tarvick/` kept by the runner.

Each workspace is made once in a temporary directory and kept for its
rounds. A round, for each build in turn (alternating which comes first),
removes the project's record and starts: the project's first start (no
record, a new server's empty memory), later starts of the same server (its
memory handed back each time, the record read and rewritten), and a new
server's first start (the record, an empty memory). The floor is the
runner's start with no writable path (the default profile, whose
workspace is read-only: nothing to search, though the record is kept);
every other figure is also given above it, per writable path, taking the
later starts of each.

Workspaces (`--cases`, all by default):
    floor            no writable path
    empty            an empty workspace
    files            a workspace of 100,000 files
    files-repos      the same with 20 repositories among the files
    nested           1,000 repositories, each inside the other's working tree
    side-by-side     1,000 repositories next to each other
    no-sessions      a project of 1,000 files
    sessions         the same with 300 past session folders
    three-roots      three writable paths of 100,000 files each
    links            65,000 hard links named `.git` of one sparse 1 MiB file

A build whose record grows start by start can take minutes a start in the
nested case (run it alone, `--rounds 1`); removing the links case's tree
can take minutes on a busy disk.

With `--serve N`, then, in each workspace: from starting a sandboxed
`serve` there (with the record its build's starts left) to the answer of
`initialize` and of its first cell (`{"r":"1"}`), which runs the runner more
than once; the session folders it records are removed after each run.

    bench/git_protection_bench.py [--build DIR]... [--rounds N] [--later N] [--cases a,b] [--serve N]
"""

import argparse
import json
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))

RECORD = pathlib.Path(".agents") / "tarvick" / "git-protection.json"
SESSIONS = pathlib.Path(".agents") / "tarvick" / "sessions"
# The settings of the default profile, which has no writable path.
FLOOR_SETTINGS = {"filesystem": {"kind": "restricted", "entries": [
    {"path": {"type": "special", "value": {"kind": "root"}}, "access": "read"}]}, "network": "restricted"}
# What a server with no memory yet hands its first runner.
NEW_SERVER_LEDGER = "{}"
FILES_PER_DIRECTORY = 100
LINK_COUNT = 65_000
SPARSE_SIZE = 1 << 20
# A start that takes longer is stopped (and the benchmark with it): far
# beyond any figure worth a row, however slow a build.
START_LIMIT = 900


def write_at(directory, name, text):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=directory)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def git_directory_at(directory):
    """A `.git` directory in `directory` (a descriptor), as git takes one for
    a repository: HEAD, config, objects and refs, and a hooks folder."""
    os.mkdir(".git", dir_fd=directory)
    git = os.open(".git", os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
    try:
        for part in ("hooks", "objects", "refs"):
            os.mkdir(part, dir_fd=git)
        write_at(git, "HEAD", "ref: refs/heads/main\n")
        write_at(git, "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n")
    finally:
        os.close(git)


def git_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        git_directory_at(fd)
    finally:
        os.close(fd)


def workspace_project(root):
    """What a project set up for the `:workspace` profile holds."""
    (root / ".agents" / "tarvick").mkdir(parents=True)
    (root / ".agents" / "tarvick" / "config.yaml").write_text('extends: ":workspace"\n')
    (root / ".claude").mkdir()
    (root / ".claude" / "settings.json").write_text("{}\n")


def files(root, count):
    """`count` empty files, a hundred to a directory, in groups of fifty
    directories: src/g00/d0000/f000.txt and so on. The directories, in
    order."""
    directories = []
    for number in range(count // FILES_PER_DIRECTORY):
        directory = root / "src" / f"g{number // 50:02}" / f"d{number:04}"
        directory.mkdir(parents=True)
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for name in range(FILES_PER_DIRECTORY):
                os.close(os.open(f"f{name:03}.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        finally:
            os.close(fd)
        directories.append(directory)
    return directories


def make_files(root):
    files(root, 100_000)


def make_files_repos(root):
    directories = files(root, 100_000)
    # Spread through the tree: the search meets them at every depth it reads.
    for directory in directories[::len(directories) // 20][:20]:
        git_directory(directory)


def make_nested(root):
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(1000):
            os.mkdir("r", dir_fd=fd)
            inner = os.open("r", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
            git_directory_at(fd)
    finally:
        os.close(fd)


def make_side_by_side(root):
    for number in range(1000):
        directory = root / "repositories" / f"r{number:04}"
        directory.mkdir(parents=True)
        git_directory(directory)


def make_project(root):
    files(root, 1000)


def make_sessions(root):
    files(root, 1000)
    # As the recorder lays a session out, under the names it gives them
    # (the start's time, and the server's pid, none of them this one's).
    for number in range(300):
        session = root / SESSIONS / f"20261201T{number // 60:02}{number % 60:02}00.{number:09}Z-{100000 + number:010}"
        for part in ("artifacts", "outputs", "internal"):
            (session / part).mkdir(parents=True)
        (session / "internal" / "events.jsonl").write_text('{"event":"session_started"}\n')
        (session / "transcript.md").write_text("# Session\n")
        (session / "transcript.qmd").write_text("---\ntitle: Session\n---\n")


def make_links(root):
    """LINK_COUNT names `.git` of one sparse file of 1 MiB, each in a
    directory of its own: no repository (its first line names none)."""
    first = None
    for number in range(LINK_COUNT):
        directory = root / "l" / f"g{number // 1000:02}" / f"d{number:05}"
        directory.mkdir(parents=True)
        if first is None:
            first = directory / ".git"
            with open(first, "wb") as sparse:
                sparse.truncate(SPARSE_SIZE)
        else:
            os.link(first, directory / ".git")
    assert os.stat(first).st_nlink == LINK_COUNT, os.stat(first).st_nlink


class Case:
    def __init__(self, name, description, make, roots=1, later=3):
        self.name = name
        self.description = description
        self.make = make
        # Writable paths: the workspace, then as many more as `roots` - 1.
        self.roots = roots
        # Later starts per round: enough for a record that grows start by
        # start to hold all it will.
        self.later = later


CASES = [
    Case("floor", "no writable path (the default profile)", None, roots=0),
    Case("empty", "an empty workspace", lambda root: None),
    Case("files", "a workspace of 100,000 files", make_files),
    Case("files-repos", "a workspace of 100,000 files and 20 repositories", make_files_repos),
    Case("nested", "1,000 nested repositories (r/r/r/..., each its own .git)", make_nested, later=9),
    Case("side-by-side", "1,000 repositories side by side", make_side_by_side, later=9),
    Case("no-sessions", "a project of 1,000 files", make_project),
    Case("sessions", "the same with 300 past session folders", make_sessions),
    Case("three-roots", "three writable paths of 100,000 files each", make_files, roots=3),
    Case("links", f"{LINK_COUNT:,} hard links .git of one sparse 1 MiB file", make_links, later=2),
]


class Workspace:
    """A case's writable paths, made once, and its runner configuration."""

    def __init__(self, case, parent):
        self.case = case
        self.directory = parent / case.name
        self.path = self.directory / "workspace"
        self.path.mkdir(parents=True)
        self.others = [self.directory / f"root{number}" for number in range(1, max(case.roots, 1))]
        began = time.perf_counter()
        if case.roots:
            workspace_project(self.path)
            for root in [self.path, *self.others]:
                root.mkdir(exist_ok=True)
                case.make(root)
        self.made_in = time.perf_counter() - began

    def settings(self):
        if not self.case.roots:
            return FLOOR_SETTINGS
        # As the server builds them from `extends: ":workspace"` and its
        # `--writable-root` options.
        entries = [{"path": {"type": "special", "value": {"kind": "project_roots", "subpath": ".claude"}},
                    "access": "read"}]
        entries += [{"path": {"type": "path", "path": str(root)}, "access": "write"} for root in self.others]
        return {"extends": ":workspace", "workspace": str(self.path),
                "workspace_options": {"exclude_tmpdir_env_var": True, "exclude_slash_tmp": True},
                "filesystem": {"kind": "restricted", "entries": entries}}

    def serve_arguments(self):
        arguments = []
        for root in self.others:
            arguments += ["--writable-root", str(root)]
        return arguments

    def record(self):
        return self.path / RECORD

    def remove(self):
        # rm copes with the nested case's depth, which Python's rmtree does
        # with one frame per level.
        subprocess.run(["rm", "-rf", "--", str(self.directory)], check=True)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def ledger_file(text):
    fd = os.memfd_create("tarvick-repository-ledger")
    os.write(fd, text.encode())
    return fd


def ledger_text_of(fd):
    size = os.fstat(fd).st_size
    return os.pread(fd, size, 0).decode()


class Memory:
    """A server's memory of what its runners protected, kept as the server
    keeps it: the runner's report without its notices, when the runner
    wrote one back."""

    def __init__(self):
        self.text = NEW_SERVER_LEDGER

    def settle(self, report):
        """The notices of the start that wrote `report`."""
        try:
            ledger = json.loads(report)
        except ValueError:
            return []
        if not isinstance(ledger, dict) or not ledger.get("known"):
            return []
        notices = ledger.get("notices", [])
        ledger["notices"] = []
        self.text = json.dumps(ledger, separators=(",", ":"))
        return notices


class Build:
    def __init__(self, directory):
        self.directory = pathlib.Path(directory).resolve()
        self.tarvick = self.directory / "stage" / "bin" / "tarvick"
        self.runner = self.directory / "stage" / "libexec" / "tarvick-sandbox"
        for program in (self.tarvick, self.runner):
            if not os.access(program, os.X_OK):
                raise SystemExit(f"{program} is not there: build and stage {self.directory} first")
        # The record each workspace's last start of this build left, for
        # the servers of `--serve` to start from.
        self.records = {}

    def start(self, workspace, memory):
        """One start of `/usr/bin/true` through the runner: wall time,
        processor time of the runner and its descendants, and what it told."""
        ledger = ledger_file(memory.text)
        config = dict(workspace.settings(), version=2, lifecycle={
            "private_tmp": {"environment": ["TMPDIR"]}, "parent_pid": os.getpid(), "sigterm": "retire",
            "repository_ledger": ledger})
        env = dict(os.environ, TARVICK_SANDBOX_CONFIG=json.dumps(config, separators=(",", ":")), TARVICK_SANDBOX="1")
        env.pop("TARVICK_SANDBOX_SETTINGS", None)
        try:
            began, cpu = time.perf_counter(), children_cpu()
            done = subprocess.run([str(self.runner), "--config-env", "TARVICK_SANDBOX_CONFIG", "--", "/usr/bin/true"],
                                  cwd=workspace.path, env=env, pass_fds=(ledger,), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=START_LIMIT)
            wall, processor = time.perf_counter() - began, children_cpu() - cpu
            if done.returncode != 0:
                raise RuntimeError(f"{self.runner} in {workspace.path} exited with {done.returncode}: "
                                   f"{done.stderr.decode(errors='replace')}")
            told = memory.settle(ledger_text_of(ledger))
        finally:
            os.close(ledger)
        return wall, processor, told


class Figures:
    """One build's starts in one workspace, by the kind of start."""

    def __init__(self):
        self.wall = {"first": [], "later": [], "last": [], "new server": []}
        self.cpu = {kind: [] for kind in self.wall}
        self.told = {kind: [] for kind in self.wall}
        self.record_bytes = []
        # The first notice of each kind of start.
        self.notices = {}
        self.serve_initialize = []
        self.serve_cell = []

    def add(self, kind, wall, cpu, told):
        self.wall[kind].append(wall)
        self.cpu[kind].append(cpu)
        self.told[kind].append(len(told))
        if told:
            self.notices.setdefault(kind, told[0])

    def median(self, kind):
        return statistics.median(self.wall[kind]) * 1e3


def run_round(build, workspace, later, figures):
    """The project's first start, `later` later starts of the same server,
    and a new server's first start."""
    workspace.record().unlink(missing_ok=True)
    memory = Memory()
    for number in range(later + 1):
        kind = "first" if number == 0 else "later"
        wall, cpu, told = build.start(workspace, memory)
        figures.add(kind, wall, cpu, told)
        if number == later and later:
            figures.add("last", wall, cpu, told)
    wall, cpu, told = build.start(workspace, Memory())
    figures.add("new server", wall, cpu, told)
    record = workspace.record()
    if record.exists():
        figures.record_bytes.append(record.stat().st_size)
        build.records[workspace.case.name] = record.read_bytes()
    else:
        build.records.pop(workspace.case.name, None)


def serve_once(build, workspace, figures):
    """From starting a sandboxed `serve` in the workspace to the answers of
    `initialize` and of the first cell, starting from the record this
    build's starts left there; the session it records is removed."""
    from mcp_driver import INITIALIZE, McpSession
    record = workspace.record()
    record.unlink(missing_ok=True)
    if workspace.case.name in build.records:
        record.write_bytes(build.records[workspace.case.name])
    sessions = workspace.path / SESSIONS
    before = set(os.listdir(sessions)) if sessions.is_dir() else set()
    began = time.perf_counter()
    session = McpSession(build.tarvick, workspace.path, args=workspace.serve_arguments(),
                         env={"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"})
    try:
        session.request("initialize", dict(INITIALIZE, protocolVersion="2025-06-18"), timeout=600)
        initialized = time.perf_counter() - began
        session.notify("notifications/initialized")
        answer = session.call_send({"r": "1"}, timeout=600)
        answered = time.perf_counter() - began
    finally:
        status, _, err = session.close(timeout=120)
    text = answer.get("result", {}).get("content", [{}])[0].get("text")
    # What the start tells (a bound reached) comes before the cell's output.
    if text is None or not text.endswith("[1] 1\n"):
        raise RuntimeError(f"{build.tarvick} in {workspace.path}: first cell answered {answer}: "
                           f"{err.decode(errors='replace')}")
    if status != 0:
        raise RuntimeError(f"{build.tarvick} in {workspace.path} exited with {status}: {err.decode(errors='replace')}")
    figures.serve_initialize.append(initialized)
    figures.serve_cell.append(answered)
    if record.exists():
        build.records[workspace.case.name] = record.read_bytes()
    if sessions.is_dir():
        for name in set(os.listdir(sessions)) - before:
            shutil.rmtree(sessions / name)


def pin_serve(build_directory):
    """Offline, a server's first cell would wait for reticulate's download
    of `uv` to fail; the tests' R home without a resolver avoids that. It
    is made in this checkout's build tree, whichever builds are measured."""
    from r_homes import pin_serve_for_benchmark
    build_directory.mkdir(parents=True, exist_ok=True)
    pin_serve_for_benchmark(build_directory)


def milliseconds(values):
    return statistics.median(values) * 1e3


def report(case, builds, figures, floor):
    print(f"\n{case.name}: {case.description}")
    for build in builds:
        mine = figures[build]
        starts = [f"{kind} {mine.median(kind):7.1f} ms" for kind in ("first", "later", "last", "new server")
                  if mine.wall[kind]]
        print(f"  {str(build.directory):40s}{', '.join(starts)}")
        later = "later" if mine.wall["later"] else "first"
        cpu = milliseconds(mine.cpu[later])
        extra = []
        if floor is not None and case.roots:
            added = mine.median(later) - floor[build].median(later)
            extra.append(f"over the floor {added:+.1f} ms ({added / case.roots:+.1f} ms per writable path)")
        extra.append(f"CPU {cpu:.1f} ms")
        if mine.record_bytes:
            extra.append(f"record {max(mine.record_bytes):,} bytes")
        told = {kind: statistics.median(values) for kind, values in mine.told.items() if values}
        extra.append("told " + ", ".join(f"{kind} {count:g}" for kind, count in told.items()))
        print(f"  {'':40s}{'; '.join(extra)}")
        shown = set()
        for kind, notice in mine.notices.items():
            if notice in shown:
                continue
            shown.add(notice)
            print(f"  {'':40s}{kind} told: {notice if len(notice) <= 240 else notice[:237] + '...'}")
        if mine.serve_cell:
            print(f"  {'':40s}serve: initialize answered {milliseconds(mine.serve_initialize):.0f} ms, "
                  f"first cell {milliseconds(mine.serve_cell):.0f} ms ({len(mine.serve_cell)} runs)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", help="a build directory (repeat to compare, rounds alternate)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--later", type=int, help="later starts per round (by default 3, 9 for 1,000 repositories, "
                                                 "2 for the links)")
    parser.add_argument("--cases", help="comma-separated cases; the floor is always measured")
    parser.add_argument("--serve", type=int, default=0, help="sandboxed serve to its first cell, runs per build")
    args = parser.parse_args()
    default_build = os.environ.get("TARVICK_BUILD_DIR", str(ROOT / "build"))
    builds = [Build(directory) for directory in (args.build or [default_build])]
    known = {case.name: case for case in CASES}
    chosen = [name for name in (args.cases.split(",") if args.cases else known) if name]
    for name in chosen:
        if name not in known:
            raise SystemExit(f"no case {name!r}: the cases are {', '.join(known)}")
    cases = [case for case in CASES if case.name == "floor" or case.name in chosen]
    if args.serve:
        pin_serve(ROOT / "build")

    print(f"load average {os.getloadavg()[0]:.1f}; {args.rounds} rounds, builds alternating: "
          + ", ".join(str(build.directory) for build in builds))
    floor = None
    parent = pathlib.Path(tempfile.mkdtemp(prefix="tarvick-git-bench-"))
    try:
        for case in cases:
            workspace = Workspace(case, parent)
            try:
                figures = {build: Figures() for build in builds}
                later = case.later if args.later is None else args.later
                for number in range(args.rounds):
                    for build in builds if number % 2 == 0 else builds[::-1]:
                        run_round(build, workspace, later, figures[build])
                for number in range(args.serve):
                    for build in builds if number % 2 == 0 else builds[::-1]:
                        serve_once(build, workspace, figures[build])
                if case.name == "floor":
                    floor = figures
                report(case, builds, figures, floor)
                print(f"  {'':40s}(made in {workspace.made_in:.1f} s; load average {os.getloadavg()[0]:.1f})")
                sys.stdout.flush()
            finally:
                workspace.remove()
    finally:
        subprocess.run(["rm", "-rf", "--", str(parent)], check=True)


if __name__ == "__main__":
    main()
