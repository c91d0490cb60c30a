"""The convention check on a small git tree with the project's .clang-tidy:
which files it looks at, and that a broken name fails it."""
import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check-conventions")

CLEAN = 'namespace tarvick {\nconstexpr int kLimit = 4;\nint twice(int value) { return 2 * value; }\n}  // namespace tarvick\n'
BROKEN = 'namespace tarvick {\nconstexpr int limit = 4;\nint Twice(int value) { return 2 * value; }\n}  // namespace tarvick\n'


def clang_tidy_or_skip():
    for version in range(25, 18, -1):
        if shutil.which(f"clang-tidy-{version}"):
            return
    if os.environ.get("CI") == "true":
        pytest.fail("clang-tidy 19 or later is missing (scripts/setup installs clang-tidy-19)")
    pytest.skip("clang-tidy 19 or later is missing")


def git(tree, *args):
    subprocess.run(["git", "-C", str(tree), "-c", "user.name=t", "-c", "user.email=t@t", *args], check=True,
                   capture_output=True)


def make_tree(tmp_path, files):
    """A repository with `main` holding `files`, and a compile database
    for every source."""
    tree = tmp_path / "tree"
    for path, text in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
    shutil.copy(os.path.join(ROOT, ".clang-tidy"), tree / ".clang-tidy")
    shutil.copy(os.path.join(ROOT, ".clang-format"), tree / ".clang-format")
    (tree / "build").mkdir()
    commands = [{"directory": str(tree / "build"), "file": str(tree / path),
                 "command": f"c++ -std=c++20 -c {tree / path}"} for path in files if path.endswith(".cpp")]
    (tree / "build" / "compile_commands.json").write_text(json.dumps(commands))
    (tree / ".gitignore").write_text("build/\n")
    git(tree, "init", "-q", "-b", "main")
    git(tree, "add", ".")
    git(tree, "commit", "-q", "-m", "base")
    return tree


def check(tree, *args):
    run = subprocess.run([sys.executable, CHECK, "--root", str(tree), "--build", str(tree / "build"), "-j", "2",
                          "--format", "off", *args], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def test_a_broken_name_fails_and_the_whole_tree_is_checked_with_all(tmp_path):
    clang_tidy_or_skip()
    tree = make_tree(tmp_path, {"src/a/clean.cpp": CLEAN, "src/a/broken.cpp": BROKEN})
    code, out = check(tree, "--all")
    assert code == 1, out
    assert "src/a/broken.cpp:2:15: invalid case style for global constant 'limit'" in out
    assert "src/a/broken.cpp:3:5: invalid case style for function 'Twice'" in out
    assert "clean.cpp" not in out


def test_only_what_changed_since_main_is_checked(tmp_path):
    clang_tidy_or_skip()
    tree = make_tree(tmp_path, {"src/a/old.cpp": BROKEN, "src/a/edited.cpp": CLEAN})
    git(tree, "checkout", "-q", "-b", "topic")
    (tree / "src/a/edited.cpp").write_text(CLEAN + "int Other();\n")
    git(tree, "commit", "-q", "-am", "edit")
    code, out = check(tree)
    assert code == 1, out
    assert "src/a/edited.cpp:5:5: invalid case style for function 'Other'" in out
    assert "old.cpp" not in out
    # Uncommitted and untracked files count too.
    (tree / "src/a/edited.cpp").write_text(CLEAN)
    (tree / "src/a/new.hpp").write_text("#pragma once\nint NewName();\n")
    (tree / "src/a/new.cpp").write_text('#include "new.hpp"\nint NewName() { return 1; }\n')
    commands = json.loads((tree / "build" / "compile_commands.json").read_text())
    commands.append({"directory": str(tree / "build"), "file": str(tree / "src/a/new.cpp"),
                     "command": f"c++ -std=c++20 -I{tree / 'src/a'} -c {tree / 'src/a/new.cpp'}"})
    (tree / "build" / "compile_commands.json").write_text(json.dumps(commands))
    code, out = check(tree)
    assert code == 1, out
    assert "src/a/new.hpp:2:5: invalid case style for function 'NewName'" in out
    assert "edited.cpp" not in out


def test_without_main_the_last_commit_is_checked(tmp_path):
    clang_tidy_or_skip()
    tree = make_tree(tmp_path, {"src/a/old.cpp": BROKEN, "src/a/edited.cpp": CLEAN})
    (tree / "src/a/edited.cpp").write_text(CLEAN + "int other();\n")
    git(tree, "commit", "-q", "-am", "edit")
    git(tree, "checkout", "-q", "--detach")
    git(tree, "branch", "-q", "-D", "main")
    code, out = check(tree)
    assert code == 0, out
    assert "1 changed files since the last commit" in out
    (tree / "src/a/edited.cpp").write_text(BROKEN)
    git(tree, "commit", "-q", "-am", "break")
    code, out = check(tree)
    assert code == 1, out
    assert "src/a/edited.cpp:2:15: invalid case style for global constant 'limit'" in out
    assert "old.cpp" not in out


def test_fix_renames_and_keeps_a_leading_k(tmp_path):
    clang_tidy_or_skip()
    source = ("namespace tarvick {\nconstexpr int kind = 4;\nconstexpr int kept_count = 2;\n"
              "int Twice(int value) { return kind * kept_count * value; }\n}  // namespace tarvick\n")
    tree = make_tree(tmp_path, {"src/a/names.cpp": source})
    code, out = check(tree, "--all", "--fix")
    assert code == 0, out
    assert (tree / "src/a/names.cpp").read_text() == (
        "namespace tarvick {\nconstexpr int kKind = 4;\nconstexpr int kKeptCount = 2;\n"
        "int twice(int value) { return kKind * kKeptCount * value; }\n}  // namespace tarvick\n")
    code, out = check(tree, "--all")
    assert code == 0, out


def test_fix_leaves_the_record_members_looked_up_by_name(tmp_path):
    clang_tidy_or_skip()
    # `kind` and `names` are read by name by the JSON record description, so
    # the leading-k rename must not reach them; a class constant beside them
    # that is not looked up by name is still renamed.
    source = ("namespace tarvick {\nstruct Tag {\n  static constexpr int kind = 1;\n"
              "  static constexpr int names = 2;\n  static constexpr int keep_limit = 3;\n};\n"
              "int sum() { return Tag::kind + Tag::names + Tag::keep_limit; }\n}  // namespace tarvick\n")
    tree = make_tree(tmp_path, {"src/a/tag.cpp": source})
    code, out = check(tree, "--all", "--fix")
    assert code == 0, out
    assert (tree / "src/a/tag.cpp").read_text() == source.replace("keep_limit", "kKeepLimit")
    code, out = check(tree, "--all")
    assert code == 0, out
