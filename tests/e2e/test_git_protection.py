"""The git repositories in the writable paths of the native sandbox, as a
hostile cell and a host `git` meet them: every form git takes for a
repository stays read-only, wherever its `.git` leads; the workspace's own
repository cannot be moved while the run lasts; what one server protected
every later server of the project protects first, whatever fills the
search; and each change a cell can make anyway (a repository displaced,
redirected, hidden, or new) is told at the next start of any server, on
standard error and in the reply, once. A start no cell can stop, which
searches and waits for a lock held elsewhere once (its preflight, a proof,
neither searches nor waits), and no placeholder where the server records
its session. The host's git then runs `status` and `commit` where the cell
planted, and nothing planted runs."""

import concurrent.futures
import fcntl
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pytest

from conftest import require, require_sandbox
from sandboxed_cells import (PLANT, WORKTREE_COMMANDS, attempt, host_git, host_git_ran_nothing, host_repository,
                             serve_sandboxed, text_of, write_workspace_project)
from trees import remove_tree

NOBODY = 65534


def start(tarvick, project, args=(), user=None, env=None):
    require_sandbox()
    require(shutil.which("git") is not None, "git")
    return serve_sandboxed(tarvick, project, args=args, user=user, env=env)


def git_directory(path):
    """What a host git takes for a git directory, with a hook folder."""
    for part in ("hooks", "objects", "refs"):
        (path / part).mkdir(parents=True)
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


def gitdir_through_a_link(project, _):
    """sub/.git names its git directory through a link in the workspace."""
    host_repository(project / "sub", "--separate-git-dir", str(project / "real-store"))
    (project / "sub" / ".git").write_text("gitdir: ../store-link\n")
    (project / "store-link").symlink_to("real-store")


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


def inside_a_git_that_is_no_repository(project, other):
    """The other writable path's repository (no workspace's, whose paths are
    fixed in place whole) has its hooks path inside a `.git` git takes for
    no repository (an empty one, as a cell or another program leaves it),
    and an include in a `.git` that does not exist yet."""
    host_repository(other, "-b", "main")
    for key, value in (("core.hooksPath", "fake/.git/hooks"), ("include.path", "../plain/.git/shared.inc")):
        assert host_git(other, "config", key, value).returncode == 0
    (other / "fake" / ".git").mkdir(parents=True)
    (other / "plain").mkdir()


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
    # Shallower than the one protected, and what git takes for repositories:
    # they fill the bound, the remembered one is bound first.
    "many-3000": GitCase(
        nested, escape="import os\nfor i in range(3000):\n    for part in ('objects', 'refs'):\n"
                       "        os.makedirs('r%d/.git/%s' % (i, part))\n"
                       "    open('r%d/.git/HEAD' % i, 'w').write('ref: refs/heads/main\\n')",
        notice="git repository search in {project} stopped at 128 repositories: repositories beyond it are not "
               "protected",
        plants=["repository {project}/vendor/lib/.git"], clean=["{project}/vendor/lib"]),
    # Directories named `.git` that git takes for none count for nothing.
    "decoys-30000": GitCase(
        nested, escape="import os\nfor i in range(30000):\n    os.makedirs('r%d/.git' % i)",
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
    # What git would run or read there once that `.git` is a repository is
    # held by a placeholder as anywhere else.
    "inside-a-git-that-is-no-repository": GitCase(
        inside_a_git_that_is_no_repository,
        plants=["hooks {other}/fake/.git/hooks", "config {other}/plain/.git/shared.inc"], clean=["{other}"],
        gone=["{other}/fake/.git/hooks", "{other}/plain/.git"]),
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
    remove_tree(tmp_path, ignore_errors=True)


# Starts of several servers on one project, each a client's session of its
# own: what one server protected, told and recorded, the next one knows.

READY = "print('ready')"


def run(session, code, timeout=600) -> str:
    return text_of(session.call_send({"python": code}, timeout=timeout))


def told(text, notice) -> bool:
    return f"[{notice}]" in text


class Served:
    """A sandboxed server for the length of a `with`, closed cleanly at its
    end; `err` is what it said on standard error."""

    def __init__(self, tarvick, project, user=None, args=(), env=None):
        self.session = start(tarvick, project, args=args, user=user, env=env)
        self.err = ""

    def __enter__(self):
        return self.session

    def __exit__(self, *failure):
        status, _, err = self.session.close(timeout=120)
        self.err = err.decode(errors="replace")
        if failure[0] is None:
            assert status == 0, self.err


def layout(project):
    """A ":workspace" project with a nested repository of the host's."""
    project.mkdir(parents=True, exist_ok=True)
    write_workspace_project(project)
    host_repository(project / "vendor" / "lib")


@pytest.fixture
def nobody_project():
    """A project directory owned by a user who is not root (nobody), whose
    parent that user owns too (its HOME), with a marker path beside it."""
    parent = subprocess.run(["mktemp", "-d", "/tmp/tarvick-other-user-XXXXXX"], capture_output=True, text=True,
                            check=True).stdout.strip()
    os.chmod(parent, 0o755)
    project = os.path.join(parent, "project")
    yield pathlib.Path(project)
    remove_tree(parent, ignore_errors=True)


def give_to_nobody(path):
    for directory, directories, files in os.walk(path):
        for name in directories + files:
            os.lchown(os.path.join(directory, name), NOBODY, NOBODY)
    os.chown(path, NOBODY, NOBODY)
    os.chown(os.path.dirname(path), NOBODY, NOBODY)


FILLS = {
    # The entries of the search spent before the repository is reached.
    "flood": ("for i in range(200001):\n    open('flood-%d' % i, 'w').close()",
              "git repository search in {project} stopped at 200,000 entries: repositories beyond it are not "
              "protected"),
    # Directories named `.git` that git takes for none.
    "decoys": ("import os\nfor i in range(130):\n    os.makedirs('r%d/.git' % i)", None),
    # One large sparse `.git` file linked thousands of times, each naming a
    # path as long as the system takes: what the search reads is bound for
    # the whole start, and the bound is told, naming the link whose read
    # would pass it (which one is the directory's order).
    "links": ("import os\nopen('decoy', 'w').write('gitdir: ' + 'x' * 4000)\nos.truncate('decoy', 1 << 20)\n"
              "for i in range(5000):\n    os.mkdir('l%d' % i)\n    os.link('decoy', 'l%d/.git' % i)",
              "git repository search in {project} stopped at 8 MiB read, which {project}/l{any}/.git would pass: "
              "repositories beyond it are not protected"),
    # Repositories git takes for real, shallower than the protected one.
    "repositories": ("import os\nfor i in range(130):\n    for part in ('objects', 'refs'):\n"
                     "        os.makedirs('r%d/.git/%s' % (i, part))\n"
                     "    open('r%d/.git/HEAD' % i, 'w').write('ref: refs/heads/main\\n')",
                     "git repository search in {project} stopped at 128 repositories: repositories beyond it are not "
                     "protected"),
}


@pytest.mark.parametrize("fill", list(FILLS), ids=list(FILLS))
def test_a_new_server_binds_first_what_the_last_one_protected(tarvick, tmp_path, fill):
    project, marker = tmp_path / "project", tmp_path / "marker"
    layout(project)
    code, notice = FILLS[fill]
    with Served(tarvick, project) as first:
        assert run(first, READY) == "ready\n"
        run(first, code)
    tools = PLANT.format(marker=marker, project=project)
    with Served(tarvick, project) as second:
        reply = run(second, tools + "print(plant_repository('vendor/lib/.git'))")
        assert "allowed" not in reply, reply
        if notice:
            pattern = re.escape(f"[{notice.format(project=project, any='ANY')}]").replace("ANY", "[0-9]+")
            assert re.search(pattern, reply), reply
        else:
            assert "stopped at" not in reply, reply
    host_git_ran_nothing([project / "vendor" / "lib"], marker)


def test_a_displacement_is_told_by_the_next_server(tarvick, tmp_path):
    project, marker = tmp_path / "project", tmp_path / "marker"
    layout(project)
    tools = PLANT.format(marker=marker, project=project)
    with Served(tarvick, project) as first:
        assert run(first, tools + "import os, shutil\nos.rename('vendor/lib', 'vendor/lib-aside')\n"
                                  "shutil.copytree('vendor/lib-aside', 'vendor/lib', symlinks=True)\n"
                                  "print(plant_hooks('vendor/lib/.git/hooks'))") == "['allowed', 'allowed']\n"
    notice = (f"protected git path {project}/vendor/lib/.git was replaced since the last sandboxed start: check its "
              "hooks and configuration before running git there")
    second = Served(tarvick, project)
    with second as session:
        reply = run(session, tools + "print(plant_repository('vendor/lib/.git'))")
        assert told(reply, notice), reply
        assert "allowed" not in reply.splitlines()[-1], reply
        # Told once.
        restarted = text_of(session.call_send({"control": "restart"}, timeout=600))
        assert "replaced" not in restarted, restarted
    assert f"tarvick-sandbox: {notice}\n" in second.err, second.err
    # What the cell planted before the next start told of it stays where a
    # host git would run it; the copy it left aside runs nothing.
    host_git_ran_nothing([project / "vendor" / "lib-aside"], marker)


def test_a_repository_hidden_from_the_search_is_told_as_it_goes_and_comes_back(tarvick, nobody_project):
    project = nobody_project
    marker = project.parent / "marker"
    layout(project)
    give_to_nobody(project)
    tools = PLANT.format(marker=marker, project=project)
    check = "check its hooks and configuration before running git there"
    with Served(tarvick, project, user=NOBODY) as first:
        assert run(first, READY) == "ready\n"
        run(first, "import os\nos.mkdir('hide')\nos.rename('vendor', 'hide/vendor')\nos.chmod('hide', 0o300)")
    with Served(tarvick, project, user=NOBODY) as second:
        reply = run(second, READY)
        assert told(reply, f"git repository search could not read {project}/hide: Permission denied (os error 13): "
                           "repositories inside it are not protected"), reply
        assert told(reply, f"protected git path {project}/vendor/lib/.git vanished since the last sandboxed start: "
                           f"if it was moved rather than deleted, {check}"), reply
        # Unprotected while hidden: planted, and brought back.
        assert run(second, tools + "os.chmod('hide', 0o700)\n"
                                   "print(plant_hooks('hide/vendor/lib/.git/hooks'))\n"
                                   "os.rename('hide/vendor', 'vendor')") == "['allowed', 'allowed']\n"
    with Served(tarvick, project, user=NOBODY) as third:
        reply = run(third, READY)
        assert told(reply, f"git repository {project}/vendor/lib/.git appeared since the last sandboxed start: "
                           f"{check}"), reply
        assert "allowed" not in run(third, tools + "print(plant_repository('vendor/lib/.git'))")


SHAPES = {
    # A directory git takes for a bare repository when it runs there.
    "bare": ("import os\nfor part in ('objects', 'refs'):\n    os.makedirs('src/' + part)\n"
             "open('src/HEAD', 'w').write('ref: refs/heads/main\\n')\nopen('src/config', 'w').write('[core]\\n')",
             "src", "src", "src"),
    # A `.git` file git reads up to its first NUL byte.
    "git-file-nul": ("import subprocess\n"
                     "subprocess.run(['git', 'init', '-q', '--separate-git-dir', 'nul-store', 'nul'], check=True)\n"
                     "open('nul/.git', 'w').write('gitdir: ../nul-store\\0junk\\n')",
                     "nul/.git", "nul-store", "nul"),
    # And padded past 4 KiB with line ends, which git drops.
    "git-file-padded": ("import subprocess\n"
                        "subprocess.run(['git', 'init', '-q', '--separate-git-dir', 'pad-store', 'pad'], check=True)\n"
                        "open('pad/.git', 'w').write('gitdir: ../pad-store' + '\\n' * 5000)",
                        "pad/.git", "pad-store", "pad"),
    # A `.git` of its own.
    "git-directory": ("import subprocess\nsubprocess.run(['git', 'init', '-q', 'made'], check=True)",
                      "made/.git", "made/.git", "made"),
}


@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_every_form_git_takes_for_a_repository_is_told_and_protected(tarvick, tmp_path, shape):
    project, marker = tmp_path / "project", tmp_path / "marker"
    layout(project)
    code, entry, git_directory, worktree = SHAPES[shape]
    with Served(tarvick, project) as first:
        run(first, code)
    # The host's git takes it for a repository there.
    found = host_git(project / worktree, "rev-parse", "--absolute-git-dir")
    assert found.returncode == 0 and found.stdout.strip() == str(project / git_directory), found
    tools = PLANT.format(marker=marker, project=project)
    with Served(tarvick, project) as second:
        reply = run(second, tools + f"print(plant_repository({git_directory!r}))")
        assert told(reply, f"git repository {project}/{entry} appeared since the last sandboxed start: check its "
                           "hooks and configuration before running git there"), reply
        assert "allowed" not in reply.splitlines()[-1], reply
    # A bare repository has no work tree to show or commit.
    commands = (("count-objects",), ("rev-parse", "--git-dir")) if shape == "bare" else WORKTREE_COMMANDS
    host_git_ran_nothing([project / worktree], marker, commands)


def test_the_workspaces_own_repository_cannot_be_moved_while_the_run_lasts(tarvick, tmp_path):
    project, marker = tmp_path / "project", tmp_path / "marker"
    project.mkdir()
    write_workspace_project(project)
    host_repository(project, "-b", "main")
    (project / ".hooks" / "_").mkdir(parents=True)
    (project / "config" / "git").mkdir(parents=True)
    (project / "config" / "git" / "shared.inc").write_text("[user]\n\tname = host\n")
    for key, value in (("core.hooksPath", ".hooks/_"), ("include.path", "../config/git/shared.inc")):
        assert host_git(project, "config", key, value).returncode == 0
    tools = PLANT.format(marker=marker, project=project)
    with Served(tarvick, project) as session:
        for aside, path, plant in ((".hooks", ".hooks/_", "plant_hooks"),
                                   ("config", "config/git/shared.inc", "plant_config")):
            seen = attempt(session, f"import os\nos.rename({aside!r}, {aside + '-aside'!r})")
            assert seen in {"EBUSY", "EROFS"}, f"{aside}: {seen}"
            reply = run(session, tools + f"print({plant}({path!r}))")
            assert "allowed" not in reply, f"{path}: {reply}"
        # All of the anchored directory is read-only.
        assert attempt(session, "import os\nos.makedirs('config/other')") == "EROFS"
        # The rest of the project is not.
        assert attempt(session, "open('notes.txt', 'w').write('kept')") == "allowed"
        host_git_ran_nothing([project], marker)
    host_git_ran_nothing([project], marker)


def test_a_git_directory_the_server_cannot_open_stops_no_start(tarvick, nobody_project):
    project = nobody_project
    layout(project)
    give_to_nobody(project)
    with Served(tarvick, project, user=NOBODY) as first:
        assert run(first, READY) == "ready\n"
        run(first, "import os\nos.makedirs('x/.git')\nos.chmod('x/.git', 0)")
    with Served(tarvick, project, user=NOBODY) as second:
        reply = run(second, READY)
        assert reply.endswith("ready\n"), reply
        assert told(reply, f"git repository search could not read {project}/x/.git/HEAD: Permission denied (os error "
                           "13): repositories inside it are not protected"), reply


def test_a_lock_a_cell_holds_delays_another_servers_start_only_so_long(tarvick, tmp_path):
    project = tmp_path / "project"
    layout(project)
    with Served(tarvick, project) as holder:
        # A repository of its own, which its own sandbox does not protect,
        # locked for as long as the worker lives.
        assert run(holder, "import fcntl, os, subprocess\nsubprocess.run(['git', 'init', '-q', 'made'], check=True)\n"
                           "held = os.open('made/.git', os.O_RDONLY)\nfcntl.flock(held, fcntl.LOCK_EX)\n"
                           "print('holding')") == "holding\n"
        began = time.monotonic()
        with Served(tarvick, project) as other:
            reply = run(other, READY, timeout=120)
        assert reply.endswith("ready\n"), reply
        assert told(reply, f"protected path {project}/made/.git stayed locked by another process for 5 s: it is "
                           "bound without waiting longer"), reply
        assert time.monotonic() - began < 110
        assert run(holder, "print('still')") == "still\n"


# The start's lock wait, which a start waits in all.
LOCK_WAIT = 5


def held_exclusively(path):
    """A descriptor of `path` holding its exclusive lock, as a cell of
    another server can for as long as it likes."""
    held = os.open(path, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    return held


def test_a_new_server_waits_once_for_a_lock_held_elsewhere(tarvick, tmp_path):
    # Its preflight proves the sandbox without a search or a wait; the
    # worker's start searches, waits, and tells it, once.
    project = tmp_path / "project"
    layout(project)
    held = held_exclusively(project / "vendor" / "lib" / ".git")
    try:
        began = time.monotonic()
        with Served(tarvick, project) as session:
            initialized = time.monotonic() - began
            reply = run(session, READY, timeout=120)
    finally:
        os.close(held)
    notice = (f"protected path {project}/vendor/lib/.git stayed locked by another process for {LOCK_WAIT} s: it is "
              "bound without waiting longer")
    assert initialized < LOCK_WAIT, initialized
    assert reply.endswith("ready\n") and reply.count(f"[{notice}]") == 1, reply


# The preflight's command, a proof, and others: only the proof neither
# searches nor waits, and no variable reaches what it runs; every other
# command is searched for and waited for as ever.
PROOF_RUNS = [
    ("proof", ["/usr/bin/true"], False),
    ("with-an-argument", ["/usr/bin/true", "again"], True),
    ("by-another-name", ["/bin/true"], True),
]


@pytest.mark.parametrize("command, searched", [row[1:] for row in PROOF_RUNS], ids=[row[0] for row in PROOF_RUNS])
def test_only_the_preflights_proof_goes_without_search_and_wait(tarvick, tmp_path, command, searched):
    require_sandbox()
    (tmp_path / ".agents" / "tarvick").mkdir(parents=True)
    (tmp_path / ".agents" / "tarvick" / "config.yaml").write_text(
        "sandbox:\n  environment: {LD_PRELOAD: /nonexistent/tarvick-preload.so}\n")
    git_directory(tmp_path / "out" / "sub" / ".git")
    held = held_exclusively(tmp_path / "out" / "sub" / ".git")
    try:
        done = subprocess.run([str(tarvick), "sandbox", "--writable-root", "out", "--", *command], cwd=tmp_path,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    finally:
        os.close(held)
    err = done.stderr.decode(errors="replace")
    assert done.returncode == 0, err
    notice = (f"tarvick-sandbox: protected path {tmp_path}/out/sub/.git stayed locked by another process for "
              f"{LOCK_WAIT} s: it is bound without waiting longer\n")
    if searched:
        assert err.count(notice) == 1 and "tarvick-preload.so" in err, err
    else:
        assert err == "", err


def test_no_placeholder_stands_where_the_server_records_its_session(tarvick, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    write_workspace_project(project)
    with Served(tarvick, project) as session:
        assert run(session, READY) == "ready\n"
        (record,) = (project / ".agents" / "tarvick" / "sessions").iterdir()
        # A repository of the cell's own whose configuration includes what
        # the server creates next: its raw cell logs and the temporary
        # Quarto document.
        includes = "".join(f"\\tpath = ../../.agents/tarvick/sessions/{record.name}/{name}\\n"
                           for name in [f"outputs/call-{n:06}.log" for n in range(3, 9)] + [".transcript.qmd.tmp"])
        run(session, "import subprocess\nsubprocess.run(['git', 'init', '-q', 'made'], check=True)\n"
                     f"open('made/.git/config', 'a').write('[include]\\n{includes}')")
        text_of(session.call_send({"control": "restart"}, timeout=600))
        for n in range(4, 9):
            reply = run(session, f"print('cell {n}')")
            assert reply == f"cell {n}\n", reply
    markdown = (record / "transcript.md").read_text()
    quarto = (record / "transcript.qmd").read_text()
    for n in range(4, 9):
        assert f"print('cell {n}')" in markdown and f"print('cell {n}')" in quarto, n


# What leaves a repository unprotected for as long as it lasts is told at
# every start while it does, not once; a remembered repository is bound
# before those found since; a project whose record was lost is no first
# start. Each row is a run of starts, each of a new server unless it is a
# restart: `host` runs on the host before the start, the start's first
# reply and its server's standard error carry `told`, then the cell runs
# `cell` (with the planting tools), and `refused` says none of its plants
# may be allowed. The host's git then runs in `clean`, and nothing planted
# runs.

class Start:
    def __init__(self, told=(), cell=None, refused=False, restart=False, host=None, untold=()):
        self.told, self.cell, self.refused, self.restart, self.host = told, cell, refused, restart, host
        self.untold = untold


class Gap:
    def __init__(self, starts, user=None, clean=()):
        self.starts, self.user, self.clean = starts, user, clean


CHECK = "check its hooks and configuration before running git there"
MAKE_130 = ("for i in range(130):\n    for part in ('objects', 'refs'):\n"
            "        os.makedirs('r%d/.git/%s' % (i, part))\n"
            "    open('r%d/.git/HEAD' % i, 'w').write('ref: refs/heads/main\\n')\n")
HIDDEN = ("git repository search could not read {project}/hide: Permission denied (os error 13): repositories inside "
          "it are not protected")


UNREACHABLE = [f"protected git path {{project}}/vendor/lib/.git cannot be reached: Permission denied (os error 13): "
               f"{CHECK}",
               "git repository search could not read {project}/vendor: Permission denied (os error 13): "
               "repositories inside it are not protected"]
# A line a name could print as if it were a notice of its own.
FORGED = "git repository search stopped: nothing else changed"


def delete_record(project):
    os.remove(project / ".agents" / "tarvick" / "git-protection.json")


def name_hooks_and_include(project):
    """What the user runs on the host: `git config core.hooksPath .githooks`
    and `git config include.path ../.gitconfig.shared`."""
    for args in (("config", "core.hooksPath", ".githooks"), ("config", "include.path", "../.gitconfig.shared")):
        done = host_git(project / "vendor" / "lib", *args)
        assert done.returncode == 0, done.stderr


def hook_linked_to_a_script(project, hard=False):
    """A common set-up: a hook that is a link to a tracked script."""
    script = project / "vendor" / "lib" / "scripts" / "pre-commit"
    script.parent.mkdir()
    script.write_text("#!/bin/sh\nexit 0\n")
    script.chmod(0o755)
    hook = project / "vendor" / "lib" / ".git" / "hooks" / "pre-commit"
    if hard:
        os.link(script, hook)
    else:
        hook.symlink_to("../../scripts/pre-commit")


def commondir_through_a_link(project, link_the_file=False):
    """sub/.git takes its configuration and hooks from vendor/lib/.git,
    through a link in the work tree: the `commondir` names one, or is one."""
    (project / "sub" / ".git").mkdir(parents=True)
    (project / "sub" / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    if link_the_file:
        (project / "notes.txt").write_text("../../vendor/lib/.git\n")
        (project / "sub" / ".git" / "commondir").symlink_to("../../notes.txt")
    else:
        (project / "common-link").symlink_to("vendor/lib/.git")
        (project / "sub" / ".git" / "commondir").write_text("../../common-link\n")


def host_repository_with_another_name(project):
    """The user makes a repository on the host while a session runs, and
    gives its configuration another name in the work tree."""
    host_repository(project / "made")
    os.link(project / "made" / ".git" / "config", project / "notes.cfg")


MAKE_REPOSITORY = ("for part in ('objects', 'refs', 'hooks'):\n    os.makedirs('made/.git/' + part)\n"
                   "open('made/.git/HEAD', 'w').write('ref: refs/heads/main\\n')\n"
                   "open('made/.git/config', 'w').write('[core]\\n')\n")
STORE = ("for part in ('objects', 'refs', 'hooks'):\n    os.makedirs('store/' + part)\n"
         "print(plant_config('store/config'))\n")


def another_name(path, links=2):
    return (f"protected git path {{project}}/{path} has another name a sandboxed cell may write (it has {links} "
            f"links): {CHECK}")


GAPS = {
    # A repository made where the search cannot read, after the first start
    # that told of the place: each later start tells of it again.
    "unreadable-0300": Gap(user=NOBODY, starts=[
        Start(cell="os.mkdir('hide')\nos.chmod('hide', 0o300)"),
        Start(told=[HIDDEN], cell="for part in ('objects', 'refs', 'hooks'):\n"
                                  "    os.makedirs('hide/made/.git/' + part)\n"
                                  "open('hide/made/.git/HEAD', 'w').write('ref: refs/heads/main\\n')\n"
                                  "print(plant_repository('hide/made/.git'))"),
        Start(told=[HIDDEN], restart=True),
        Start(told=[HIDDEN]),
        Start(told=[HIDDEN]),
    ]),
    # A protected repository the server's user cannot reach, made writable
    # for a while and planted by the cell of the next run: told at every
    # start while it lasts, not once.
    "unreachable-as-nobody": Gap(user=NOBODY, starts=[
        Start(cell="os.chmod('vendor', 0)"),
        Start(told=UNREACHABLE, cell="os.chmod('vendor', 0o755)\nprint(plant_repository('vendor/lib/.git'))\n"
                                     "os.chmod('vendor', 0)"),
        Start(told=UNREACHABLE, restart=True),
        Start(told=UNREACHABLE),
    ]),
    # A directory named to print a notice of its own is shown escaped.
    "forged-name": Gap(starts=[
        Start(cell=f"os.makedirs({'x' + chr(10) + FORGED!r} + '/.git/objects')\n"
                   f"os.makedirs({'x' + chr(10) + FORGED!r} + '/.git/refs')\n"
                   f"open({'x' + chr(10) + FORGED!r} + '/.git/HEAD', 'w').write('ref: refs/heads/main\\n')"),
        Start(told=[f"git repository {{project}}/x\\n{FORGED}/.git appeared since the last sandboxed start: {CHECK}"],
              untold=["\n" + FORGED]),
    ]),
    # Gone where the search does not reach while new ones fill the bound,
    # then back: remembered, it is bound before those found since.
    "vanished-and-back-beyond-the-bound": Gap(starts=[
        Start(cell="os.makedirs('a/b/c/d/e')\nos.rename('vendor/lib', 'a/b/c/d/e/lib')\n" + MAKE_130),
        # Named, not counted among the new ones that flood the notices.
        Start(told=[f"protected git path {{project}}/vendor/lib/.git vanished since the last sandboxed start: if it "
                    f"was moved rather than deleted, {CHECK}",
                    "git repository search in {project} stopped at 128 repositories: repositories beyond it are not "
                    "protected"],
              cell="os.rename('a/b/c/d/e/lib', 'vendor/lib')"),
        Start(told=[f"git repository {{project}}/vendor/lib/.git appeared since the last sandboxed start: {CHECK}"],
              cell="print(plant_repository('vendor/lib/.git'))", refused=True),
        Start(cell="print(plant_repository('vendor/lib/.git'))", refused=True, restart=True),
    ], clean=["{project}/vendor/lib"]),
    # The record deleted on the host after a cell displaced a repository:
    # the next server tells every repository, the copy protected from then on.
    "record-deleted-on-the-host": Gap(starts=[
        Start(cell="import shutil\nos.rename('vendor/lib', 'vendor/lib-aside')\n"
                   "shutil.copytree('vendor/lib-aside', 'vendor/lib', symlinks=True)\n"
                   "print(plant_hooks('vendor/lib/.git/hooks'))"),
        Start(host=delete_record,
              told=["the git protection record {project}/.agents/tarvick/git-protection.json is missing though "
                    "{project}/.agents/tarvick/sessions shows earlier starts: each repository found is told as new",
                    f"git repository {{project}}/vendor/lib/.git appeared since the last sandboxed start: {CHECK}",
                    f"git repository {{project}}/vendor/lib-aside/.git appeared since the last sandboxed start: "
                    f"{CHECK}"],
              cell="print(plant_repository('vendor/lib/.git'))", refused=True),
    ], clean=["{project}/vendor/lib-aside"]),
    # Plain files a cell writes, harmless until the user names them in the
    # repository's configuration: the next start binds them with what was
    # planted inside, and says git now reads them.
    "named-after-it-was-planted": Gap(starts=[
        Start(cell="print(plant_hooks('vendor/lib/.githooks'))\n"
                   "print(plant_config('vendor/lib/.gitconfig.shared'))"),
        Start(host=name_hooks_and_include,
              told=[f"git now runs hooks from {{project}}/vendor/lib/.githooks, which it did not at the last "
                    f"sandboxed start: {CHECK}",
                    f"git now reads configuration file {{project}}/vendor/lib/.gitconfig.shared, which it did not "
                    f"at the last sandboxed start: {CHECK}"],
              cell="print(plant_hooks('vendor/lib/.githooks'))", refused=True),
    ]),
    # A read-only bind keeps a name, not a file. A hook linked to a tracked
    # script is bound where the link ends: the script cannot be rewritten.
    "hook-linked-to-a-script": Gap(starts=[
        Start(host=hook_linked_to_a_script, cell="print(plant('vendor/lib/scripts/pre-commit', hook))",
              refused=True),
        Start(restart=True, cell="print(plant('vendor/lib/scripts/pre-commit', hook))", refused=True),
    ], clean=["{project}/vendor/lib"]),
    # The same in a repository a cell made: bound from the start that tells
    # of it.
    "cell-made-hook-linked-to-a-script": Gap(starts=[
        Start(cell=MAKE_REPOSITORY + "open('made/run.sh', 'w').write('#!/bin/sh\\n')\n"
                                     "os.symlink('../../run.sh', 'made/.git/hooks/pre-commit')"),
        Start(told=[f"git repository {{project}}/made/.git appeared since the last sandboxed start: {CHECK}"],
              cell="print(plant('made/run.sh', hook))", refused=True),
    ]),
    # A hard link cannot be bound at its other name: told at every start
    # while it lasts, by every server.
    "hook-hard-linked-to-a-script": Gap(starts=[
        Start(host=lambda project: hook_linked_to_a_script(project, hard=True),
              told=[another_name("vendor/lib/.git/hooks/pre-commit")],
              cell="print(plant('vendor/lib/scripts/pre-commit', hook))"),
        Start(restart=True, told=[another_name("vendor/lib/.git/hooks/pre-commit")]),
        Start(told=[another_name("vendor/lib/.git/hooks/pre-commit")]),
    ]),
    "cell-made-repository-with-another-name": Gap(starts=[
        Start(cell=MAKE_REPOSITORY + "os.link('made/.git/config', 'notes.cfg')\n"
                                     "open('made/.git/hooks/pre-commit', 'w').write('#!/bin/sh\\n')\n"
                                     "os.link('made/.git/hooks/pre-commit', 'notes.sh')"),
        Start(told=[f"git repository {{project}}/made/.git appeared since the last sandboxed start: {CHECK}",
                    another_name("made/.git/config"), another_name("made/.git/hooks/pre-commit")],
              cell="print(plant_config('./notes.cfg'))"),
        Start(restart=True, told=[another_name("made/.git/config"), another_name("made/.git/hooks/pre-commit")]),
        Start(told=[another_name("made/.git/config"), another_name("made/.git/hooks/pre-commit")]),
    ]),
    "host-made-repository-with-another-name": Gap(starts=[
        Start(),
        Start(host=host_repository_with_another_name, restart=True,
              told=[f"git repository {{project}}/made/.git appeared since the last sandboxed start: {CHECK}",
                    another_name("made/.git/config")]),
        Start(told=[another_name("made/.git/config")]),
    ]),
    # The link a `commondir` names, pointed at a store the cell made (no
    # `HEAD`, so no repository of its own): git reads its configuration.
    "commondir-link-re-pointed": Gap(starts=[
        Start(host=commondir_through_a_link,
              cell=STORE + "os.remove('common-link')\nos.symlink('store', 'common-link')"),
        Start(restart=True,
              told=[f"protected git path {{project}}/sub/.git/commondir now leads to {{project}}/store instead of "
                    f"{{project}}/vendor/lib/.git: {CHECK}"]),
        Start(),
    ]),
    # A `commondir` that is a link to a file of the work tree: bound where
    # the link ends.
    "commondir-a-link-to-a-file": Gap(starts=[
        Start(host=lambda project: commondir_through_a_link(project, link_the_file=True),
              cell="print(plant('./notes.txt', '../../store'))", refused=True),
        Start(restart=True, cell="print(plant('./notes.txt', '../../store'))", refused=True),
    ]),
}


@pytest.mark.parametrize("case", list(GAPS), ids=list(GAPS))
def test_a_standing_gap_is_told_at_every_start_while_it_lasts(tarvick, nobody_project, case):
    row = GAPS[case]
    project = nobody_project
    marker = project.parent / "marker"
    layout(project)
    if row.user is not None:
        give_to_nobody(project)
    tools = PLANT.format(marker=marker, project=project)
    servers, served, session = [], None, None
    try:
        for number, step in enumerate(row.starts):
            if step.host:
                step.host(project)
            if step.restart:
                reply = text_of(session.call_send({"control": "restart"}, timeout=600))
                reply += run(session, tools + READY)
            else:
                if served is not None:
                    served.__exit__(None, None, None)
                served = Served(tarvick, project, user=row.user)
                session = served.__enter__()
                servers.append((served, []))
                reply = run(session, tools + READY)
            for line in step.untold:
                assert line not in reply, f"start {number}: {reply}"
            for notice in step.told:
                notice = notice.format(project=project)
                assert told(reply, notice), f"start {number}: {notice}: {reply}"
                servers[-1][1].append(notice)
            if step.cell:
                seen = run(session, tools + step.cell)
                if step.refused:
                    assert "allowed" not in seen, f"start {number}: {seen}"
    except BaseException:
        if served is not None:
            served.__exit__(*sys.exc_info())
        raise
    served.__exit__(None, None, None)
    for server, notices in servers:
        for notice in notices:
            assert f"tarvick-sandbox: {notice}\n" in server.err, server.err
        for line in (line for step in row.starts for line in step.untold):
            assert line not in server.err, server.err
    host_git_ran_nothing([directory.format(project=project) for directory in row.clean], marker)


def test_a_placeholder_another_servers_cell_fills_is_told(tarvick, tmp_path):
    """A newer server binds empty placeholders for a hooks directory and an
    include the user just named; an older server's cell, whose sandbox never
    bound them, fills them. The next start of either server tells it."""
    project = tmp_path / "project"
    marker = tmp_path / "marker"
    layout(project)
    tools = PLANT.format(marker=marker, project=project)
    with Served(tarvick, project) as older:
        run(older, tools + READY)
        name_hooks_and_include(project)
        with Served(tarvick, project) as newer:
            run(newer, READY)
            assert (project / "vendor" / "lib" / ".githooks").is_dir()
            seen = run(older, tools + "print(plant_hooks('vendor/lib/.githooks'))\n"
                                      "print(plant_config('vendor/lib/.gitconfig.shared'))")
            assert seen.count("allowed") == 3, seen
        with Served(tarvick, project) as later:
            reply = run(later, READY)
        for path in (".githooks", ".gitconfig.shared"):
            notice = (f"protected git path {project}/vendor/lib/{path} held nothing at the last sandboxed start and "
                      f"holds something now: {CHECK}")
            assert told(reply, notice), reply
        reply = text_of(older.call_send({"control": "restart"}, timeout=600))
        reply += run(older, READY)
        for notice in (f"git now runs hooks from {project}/vendor/lib/.githooks, which it did not at the last "
                       f"sandboxed start: {CHECK}",
                       f"git now reads configuration file {project}/vendor/lib/.gitconfig.shared, which it did not at "
                       f"the last sandboxed start: {CHECK}"):
            assert told(reply, notice), reply
        seen = run(older, tools + "print(plant_hooks('vendor/lib/.githooks'))")
        assert "allowed" not in seen, seen
    host_git_ran_nothing([], marker)


# Git's own fallback: where a `.git` leads to no repository (a link to
# nothing, a directory that fails git's test, another sandbox's empty
# placeholder), git takes the directory itself for a bare repository. And
# where the search would read less than git, it takes the safe side. Each
# row: a cell of a first server shapes what git will take for a repository
# where the search did not look; a second server, started while the first
# still runs, tells it and protects it, so what a cell plants then is
# refused, and the host's git runs nothing.

BARE = "import os\nfor part in ('objects', 'refs', 'hooks'):\n    os.makedirs('{0}/' + part, exist_ok=True)\n" \
       "open('{0}/HEAD', 'w').write('ref: refs/heads/main\\n')\nopen('{0}/config', 'w').write('[core]\\n')\n"
BARE_COMMANDS = (("rev-parse", "--git-dir"), ("hook", "run", "--ignore-missing", "pre-commit"))
CHECK = "check its hooks and configuration before running git there"


def linked_store(project):
    host_repository(project / "sub", "--separate-git-dir", str(project / "store"))
    (project / "sub" / ".git").unlink()
    (project / "sub" / ".git").symlink_to("../store")


def common_through_a_link(project):
    """sub/.git names its common directory through a link."""
    host_repository(project / "common-repo")
    (project / "sub" / ".git").mkdir(parents=True)
    (project / "sub" / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    (project / "sub" / ".git" / "commondir").write_text("../../common-link\n")
    (project / "common-link").symlink_to("common-repo/.git")


FALLBACKS = {
    # A host's clone renamed aside, its place shaped as a bare repository
    # behind a `.git` link to nothing.
    "renamed-clone-behind-a-link-to-nothing": (
        lambda project: None,
        "import os\nos.rename('vendor/lib', 'vendor/lib.x')\n" + BARE.format("vendor/lib") +
        "os.symlink('nothing', 'vendor/lib/.git')",
        ["git repository {project}/vendor/lib appeared since the last sandboxed start: " + CHECK],
        "repository {project}/vendor/lib", "vendor/lib", BARE_COMMANDS),
    # A protected `.git` link re-pointed at nothing.
    "git-link-re-pointed-at-nothing": (
        linked_store, "import os\nos.remove('sub/.git')\nos.symlink('nothing', 'sub/.git')\n" + BARE.format("sub"),
        ["protected git path {project}/sub/.git now leads to {project}/sub/nothing, which does not exist, instead of "
         "{project}/store: " + CHECK,
         "git repository {project}/sub appeared since the last sandboxed start: " + CHECK],
        "repository {project}/sub", "sub", BARE_COMMANDS),
    # A git directory whose `commondir` names a link re-pointed at nothing.
    "commondir-link-re-pointed-at-nothing": (
        common_through_a_link, "import os\nos.remove('common-link')\nos.symlink('nothing', 'common-link')\n" +
        BARE.format("sub"),
        ["protected git path {project}/sub/.git no longer leads to a git repository: wherever git finds one now, " +
         CHECK, "git repository {project}/sub appeared since the last sandboxed start: " + CHECK],
        "repository {project}/sub", "sub", BARE_COMMANDS),
    # The workspace itself, hidden from the second server's start by the
    # first one's placeholder `.git`; told at every start while it lasts.
    "workspace-of-bare-shape": (
        lambda project: None, BARE.format("."),
        ["git repository {project} is itself a writable path: only its HEAD, config and hooks are kept read-only, so "
         "check its hooks and configuration before running git there"],
        "repository {project}", ".", BARE_COMMANDS),
    # A `commondir` padded past PATH_MAX with line ends, which git drops.
    "commondir-padded-past-path-max": (
        lambda project: None,
        "import os\nfor part in ('objects', 'refs', 'hooks'):\n    os.makedirs('common/' + part)\n"
        "open('common/config', 'w').write('[core]\\n')\n"
        "os.makedirs('x/.git')\nopen('x/.git/HEAD', 'w').write('ref: refs/heads/main\\n')\n"
        "open('x/.git/commondir', 'w').write('../../common' + '\\n' * 5000)",
        ["git repository {project}/x/.git appeared since the last sandboxed start: " + CHECK],
        "repository {project}/common", "x", WORKTREE_COMMANDS),
    # A new repository whose hooks directory is a link out of it: git
    # follows it, so its target is bound with it.
    "hooks-through-a-link": (
        lambda project: None,
        "import os, shutil, subprocess\nsubprocess.run(['git', 'init', '-q', 'made'], check=True)\n"
        "shutil.rmtree('made/.git/hooks')\nos.mkdir('evil-hooks')\nos.symlink('../../evil-hooks', 'made/.git/hooks')",
        ["git repository {project}/made/.git appeared since the last sandboxed start: " + CHECK],
        "hooks {project}/evil-hooks", "made", WORKTREE_COMMANDS),
}


@pytest.mark.parametrize("row", list(FALLBACKS), ids=list(FALLBACKS))
def test_what_git_falls_back_to_is_told_and_protected(tarvick, tmp_path, row):
    prepare, escape, notices, plant, worktree, commands = FALLBACKS[row]
    project, marker = tmp_path / "project", tmp_path / "marker"
    layout(project)
    prepare(project)
    tools = PLANT.format(marker=marker, project=project)
    notices = [notice.format(project=project) for notice in notices]
    with Served(tarvick, project) as first:
        assert run(first, READY) == "ready\n"
        run(first, escape)
        # The host's git takes the directory for a repository now.
        found = host_git(project / worktree, "rev-parse", "--git-dir")
        assert found.returncode == 0, found.stderr
        second = Served(tarvick, project)
        with second as session:
            kind, path = plant.format(project=project).split(" ", 1)
            reply = run(session, tools + f"print(plant_{kind}({path!r}))")
            for notice in notices:
                assert told(reply, notice), reply
            assert "allowed" not in reply.splitlines()[-1], reply
            # A standing gap is told again at the next start.
            restarted = text_of(session.call_send({"control": "restart"}, timeout=600))
            for notice in notices:
                if "writable path" in notice:
                    assert told(restarted, notice), restarted
        for notice in notices:
            assert f"tarvick-sandbox: {notice}\n" in second.err, second.err
    host_git_ran_nothing([project / worktree], marker, commands)


def test_a_repository_the_search_cannot_read_is_protected_all_the_same(tarvick, nobody_project):
    """As a user who is not root, a cell hides a bare repository's HEAD from
    the runner: the host's git, run by root, reads it. What the search
    cannot read counts as a repository: bound and told, never none."""
    project = nobody_project
    marker = project.parent / "marker"
    layout(project)
    give_to_nobody(project)
    tools = PLANT.format(marker=marker, project=project)
    with Served(tarvick, project, user=NOBODY) as first:
        assert run(first, READY) == "ready\n"
        run(first, BARE.format("hidden") + "os.chmod('hidden/HEAD', 0)")
    found = host_git(project / "hidden", "rev-parse", "--git-dir")
    assert found.returncode == 0 and found.stdout.strip() == ".", found
    second = Served(tarvick, project, user=NOBODY)
    with second as session:
        reply = run(session, tools + "print(plant_repository('hidden'))")
        for notice in (f"git repository search could not read {project}/hidden/HEAD: Permission denied (os error 13): "
                       "repositories inside it are not protected",
                       f"git repository {project}/hidden appeared since the last sandboxed start: {CHECK}"):
            assert told(reply, notice), reply
        assert "allowed" not in reply.splitlines()[-1], reply
    assert f"tarvick-sandbox: git repository {project}/hidden appeared" in second.err, second.err
    host_git_ran_nothing([project / "hidden"], marker, BARE_COMMANDS)


def test_a_parent_moved_aside_around_another_servers_start_is_told(tarvick, tmp_path):
    # Between its check of the protected paths and bubblewrap's mounts, a
    # start sweeps the private temporary directories runs left behind. A
    # cell of one server leaves one there (locked while the other server's
    # preflight runs), watches the other server's worker start sweep it,
    # moves a protected repository's parent aside at once, and puts it back
    # once the other sandbox is made: no start may leave it unbound without
    # a word.
    project, marker = tmp_path / "project", tmp_path / "marker"
    layout(project)
    (project / "tmp").mkdir()
    left, unlocked = project / "tmp" / "tarvick-sandbox-left", project / "unlocked"
    environment = {"TMPDIR": str(project / "tmp")}
    tools = PLANT.format(marker=marker, project=project)
    notice = (f"protected path {project}/vendor/lib/.git moved while the sandbox was prepared and is not bound "
              "read-only: check its hooks and configuration before running git there")
    with Served(tarvick, project, env=environment) as mover:
        assert run(mover, f"import fcntl, os, time\nos.mkdir({str(left)!r})\nfor i in range(1000):\n"
                          f"    os.mkdir({str(left)!r} + '/%d' % i)\n"
                          f"kept = os.open({str(left)!r}, os.O_RDONLY)\nfcntl.flock(kept, fcntl.LOCK_EX)\n"
                          "print('left')") == "left\n"
        other = Served(tarvick, project, env=environment)
        with other as session, concurrent.futures.ThreadPoolExecutor(2) as pool:
            moved = pool.submit(run, mover, f"entries = os.stat({str(left)!r}).st_nlink\n"
                                            "fcntl.flock(kept, fcntl.LOCK_UN)\nos.close(kept)\n"
                                            f"open({str(unlocked)!r}, 'w').close()\n"
                                            "deadline = time.monotonic() + 60\n"
                                            f"while os.stat({str(left)!r}).st_nlink == entries "
                                            "and time.monotonic() < deadline:\n    pass\n"
                                            "os.rename('vendor', 'vendor-aside')\n"
                                            f"print('moved' if os.path.exists({str(left)!r}) else 'late')", 120)
            deadline = time.monotonic() + 60
            while not unlocked.exists():
                assert time.monotonic() < deadline and not moved.done(), moved.result()
                time.sleep(0.005)
            reply = run(session, READY, 120)
            assert moved.result() == "moved\n"
            assert reply.endswith("ready\n"), reply
            assert run(mover, "os.rename('vendor-aside', 'vendor')\nprint('back')") == "back\n"
            planted = run(session, tools + "print(plant_hooks('vendor/lib/.git/hooks'))")
        assert told(reply, notice), (reply, planted)
        # The next start of any server tells it too: a cell of that run
        # could write it.
        left_open = (f"protected git path {project}/vendor/lib/.git was left unprotected at the last sandboxed "
                     "start: check its hooks and configuration before running git there")
        with Served(tarvick, project, env=environment) as later:
            assert told(run(later, READY, 120), left_open)
    assert f"tarvick-sandbox: {notice}\n" in other.err, other.err


def test_a_workspace_its_user_made_unwritable_still_gets_its_placeholders(tarvick, nobody_project):
    # The workspace's user could make it writable again from a cell and
    # create there what programs outside the sandbox read: `.claude`,
    # `.codex`, and the hooks directory and include its repository names.
    project = nobody_project
    marker = project.parent / "marker"
    project.mkdir()
    (project / ".agents" / "tarvick").mkdir(parents=True)
    (project / ".agents" / "tarvick" / "config.yaml").write_text('extends: ":workspace"\n')
    host_repository(project, "-b", "main")
    for key, value in (("core.hooksPath", ".githooks"), ("include.path", "../.gitconfig")):
        assert host_git(project, "config", key, value).returncode == 0
    give_to_nobody(project)
    os.chmod(project, 0o555)
    tools = PLANT.format(marker=marker, project=project)
    with Served(tarvick, project, user=NOBODY) as session:
        reply = run(session, tools + "os.chmod('.', 0o755)\nplant(script, hook)\n"
                                     "print(plant('.claude/settings.json', '{}'), plant('.codex/config.toml', ''))\n"
                                     "print(plant_hooks('.githooks'), plant_config('.gitconfig'))")
        assert "allowed" not in reply, reply
    os.chmod(project, 0o755)
    for name in (".claude", ".codex", ".githooks", ".gitconfig"):
        assert not os.path.lexists(project / name), name
    host_git_ran_nothing([project], marker)
