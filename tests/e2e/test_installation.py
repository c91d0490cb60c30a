"""The build lays out an installation-shaped tree, and installing copies it
byte for byte."""

import filecmp
import os
import subprocess

from conftest import BUILD, STAGE


def test_staged_tree_has_the_executable(tarvick):
    assert os.access(tarvick, os.X_OK)
    assert tarvick.parent == STAGE / "bin"


def test_install_copies_the_staged_tree_unchanged(tarvick, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    staged = sorted(p.relative_to(STAGE) for p in STAGE.rglob("*"))
    installed = sorted(p.relative_to(prefix) for p in prefix.rglob("*"))
    assert installed == staged
    for relative in staged:
        source, copy = STAGE / relative, prefix / relative
        if source.is_file():
            assert filecmp.cmp(source, copy, shallow=False), relative
            assert os.access(copy, os.X_OK) == os.access(source, os.X_OK), relative
