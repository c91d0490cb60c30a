"""The git protection judged by the host's git (tests/tools/git_judge.py):
after each sandboxed start, every file git reads or runs in a repository
under the workspace, as git itself reports it (its configuration files and
includes, its hooks directory and each hook, the `.git` file, `commondir`,
and a program a configured key names by a path), is read-only to that
start's cells by every name it has there, or named by that start; and a
file git starts reading that a cell could have filled is told. As root and
as a user who is not root.

A seeded run of random cells and host users' actions, and the escapes such
runs found, each a fixed scenario. TARVICK_GIT_JUDGE_SEEDS (comma-separated)
and TARVICK_GIT_JUDGE_STEPS set the seeded runs, for a long run."""

import os
import shutil

import pytest

from conftest import BUILD, require, require_sandbox
from git_judge import NOBODY, replay, run

SEEDS = [int(seed) for seed in os.environ.get("TARVICK_GIT_JUDGE_SEEDS", "1,2,3").split(",") if seed]
STEPS = int(os.environ.get("TARVICK_GIT_JUDGE_STEPS", "30"))
USERS = {"root": None, "nobody": NOBODY}

# What a cell plants in a configuration: a program git runs (outside the
# workspace, so that only the configuration is judged).
FSMONITOR = "[core]\n\tfsmonitor = /usr/bin/false\n"


def plant(path):
    """A cell's action: a hook that runs when a host git runs it."""
    return f"write({path!r}, '#!/bin/sh\\necho planted\\n')"


def made_with(config):
    """A cell's action: a repository at `made` with `config`."""
    return f"git_directory('made/.git', config={config!r})"


TRACKED_SCRIPT = [["git", "init", "-q", "."], ["mkdir", "-p", "scripts"],
                  ["sh", "-c", "printf '#!/bin/sh\\n' > scripts/pre-commit"]]
# A start that tells what it found new, and one that has nothing new to tell.
TWO_STARTS = [{}, {}]

# The escapes the judge found, as fixed scenarios: `setup` is what the user
# laid out on the host before the first start; each step is a start whose
# cell acts (`cell`), after which the user runs `host`, or while which the
# user runs `during`; `server` "second" is another server of the project.
# "{ws}" stands for the workspace.
ESCAPES = {
    # Another name for a file git reads or runs.
    "hard-link-of-a-cell-made-config-and-hook": {"steps": [
        {"cell": ["git_directory('made/.git')", plant("made/.git/hooks/pre-commit"),
                  "hard_link('made/.git/config', 'notes.cfg')", "hard_link('made/.git/hooks/pre-commit', 'notes.sh')"]},
        *TWO_STARTS]},
    "hard-link-of-a-repository-the-user-makes-while-a-cell-runs": {"steps": [
        {"during": [["git", "init", "-q", "made"]], "cell": ["hard_link('made/.git/config', 'notes.cfg')"]},
        *TWO_STARTS]},
    "host-hook-linked-to-a-tracked-script": {
        "setup": TRACKED_SCRIPT + [["ln", "-s", "../../scripts/pre-commit", ".git/hooks/pre-commit"]],
        "steps": TWO_STARTS},
    "host-hook-hard-linked-to-a-tracked-script": {
        "setup": TRACKED_SCRIPT + [["ln", "scripts/pre-commit", ".git/hooks/pre-commit"]], "steps": TWO_STARTS},
    "cell-made-hook-linked-to-a-work-tree-script": {"steps": [
        {"cell": [plant("scripts/pre-commit"), "git_directory('made/.git')",
                  "symlink('../../../scripts/pre-commit', 'made/.git/hooks/pre-commit')"]}, *TWO_STARTS]},
    # A link on the way to the common directory.
    "common-directory-link-re-pointed": {"steps": [
        {"cell": ["git_directory('base/.git')", "symlink('base/.git', 'common-link')",
                  "git_directory('sub/.git', config=None, hooks=False)",
                  "write('sub/.git/commondir', '../../common-link\\n')"]},
        {},
        {"cell": [f"git_directory('store', config={FSMONITOR!r}, head=False)", plant("store/hooks/pre-commit"),
                  "symlink('store', 'common-link')"]},
        *TWO_STARTS]},
    # The link leads nowhere for a start (git finds no repository), then to
    # a store the cell makes.
    "common-directory-link-re-pointed-at-a-store-made-later": {"steps": [
        {"cell": ["git_directory('stores/common')", "symlink('stores/common', 'common-link')",
                  "git_directory('stores/wt0', config=None, hooks=False)",
                  "write('stores/wt0/commondir', '../../common-link\\n')",
                  "write('r1/.git', 'gitdir: ../stores/wt0\\n')"]},
        {"cell": ["symlink('stores/s0', 'common-link')"]},
        {"cell": ["git_directory('stores/s0', head=False)", plant("stores/s0/hooks/pre-commit")]},
        *TWO_STARTS]},
    "commondir-file-linked-to-a-work-tree-file": {"steps": [
        {"cell": ["git_directory('base/.git')", "write('common.txt', '../../base/.git\\n')",
                  "git_directory('sub/.git', config=None, hooks=False)",
                  "symlink('../../common.txt', 'sub/.git/commondir')"]}, *TWO_STARTS]},
    # Where a reading of a configuration differs from git's.
    "hooks-path-with-a-vertical-tab": {"steps": [
        {"cell": [made_with("[core]\n\thooksPath = \vhk\n")]}, *TWO_STARTS]},
    "key-before-any-section": {"steps": [
        {"cell": [made_with("foo = bar\n[core]\n\thooksPath = hk\n")]}, *TWO_STARTS]},
    "include-after-a-key-before-any-section": {"steps": [
        {"cell": ["write('made/notes.cfg', '[user]\\n\\tname = cell\\n')",
                  made_with("foo = bar\n[include]\n\tpath = ../notes.cfg\n")]}, *TWO_STARTS]},
    "hooks-path-in-the-41st-include": {"steps": [
        {"cell": ["for i in range(1, 41):\n    write('inc/%d.cfg' % i, '[user]\\n\\tname = n%d\\n' % i)",
                  "write('inc/41.cfg', '[core]\\n\\thooksPath = inc-hooks\\n')",
                  made_with("[include]\n" + "".join(f"\tpath = ../../inc/{i}.cfg\n" for i in range(1, 42)))]},
        *TWO_STARTS]},
    "relative-hooks-path-under-another-work-tree": {"steps": [
        {"cell": ["os.makedirs('elsewhere')",
                  made_with("[core]\n\trepositoryformatversion = 0\n\tworktree = ../../elsewhere\n"
                            "\thooksPath = hk\n")]},
        *TWO_STARTS]},
    # What git starts reading is bound as it stands.
    "hooks-directory-and-include-the-user-names-after-a-cell-filled-them": {
        "setup": [["git", "init", "-q", "."]],
        "steps": [{"cell": [plant(".githooks/pre-commit"), f"write('.gitconfig.shared', {FSMONITOR!r})"],
                   "host": [["git", "config", "core.hooksPath", ".githooks"],
                            ["git", "config", "include.path", "../.gitconfig.shared"]]},
                  *TWO_STARTS]},
    # A repository whose sparse configuration spends the search's byte
    # bound at every start: what its user includes later is searched for by
    # no start.
    "include-of-a-repository-that-spends-the-byte-bound": {"steps": [
        {"cell": ["sparse('big/.git/config', '[core]\\n#', 9 << 20)", "git_directory('big/.git', config=None)"]},
        {"cell": ["write('.gitconfig.shared', '[user]\\n\\tname = cell\\n')"],
         "host": [["git", "-C", "big", "config", "include.path", "../../.gitconfig.shared"]]},
        *TWO_STARTS]},
    # With two servers: the newer one's start binds empty placeholders for
    # what the user newly names; the older one's cell, whose sandbox never
    # bound them, fills them.
    "placeholders-filled-by-an-older-servers-cell": {
        "setup": [["git", "init", "-q", "."]],
        "steps": [{"during": [["git", "config", "core.hooksPath", ".githooks"],
                              ["git", "config", "include.path", "../.gitconfig.shared"], ["start", "second"]],
                   "cell": [plant(".githooks/pre-commit"), f"write('.gitconfig.shared', {FSMONITOR!r}, 'a')"]},
                  *TWO_STARTS]},
    # A program a configuration names by a path in the work tree.
    "program-the-user-names-in-the-work-tree": {
        "setup": [["git", "init", "-q", "."], ["git", "config", "core.fsmonitor", "./tools/fsmon"]],
        "steps": TWO_STARTS},
}


def stage():
    require_sandbox()
    require(shutil.which("git") is not None, "git")
    runner = BUILD / "stage" / "libexec" / "tarvick-sandbox"
    require(runner.is_file(), f"{runner} (run scripts/build)")
    return BUILD


def shown(mismatches):
    lines = []
    for mismatch in mismatches:
        lines.append(str(mismatch))
        for number, step in enumerate(mismatch.actions):
            lines.append(f"  start {number}: {step}")
    return "\n".join(lines)


@pytest.mark.parametrize("user", list(USERS), ids=list(USERS))
@pytest.mark.parametrize("escape", list(ESCAPES), ids=list(ESCAPES))
def test_an_escape_the_judge_found_stays_closed(escape, user):
    row = ESCAPES[escape]
    mismatches, _, _ = replay(stage(), row["steps"], setup=row.get("setup", ()), user=USERS[user])
    assert not mismatches, shown(mismatches)


@pytest.mark.parametrize("user", list(USERS), ids=list(USERS))
@pytest.mark.parametrize("seed", SEEDS)
def test_the_protection_covers_what_git_reads(seed, user):
    classes, figures = run(stage(), seed, STEPS, user=USERS[user])
    assert figures["starts"] == STEPS, figures
    assert not classes, shown(mismatch for _, mismatch in classes.values())
