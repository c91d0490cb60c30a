"""The build lays out an installation-shaped tree, and installing copies it
byte for byte, except the split-off debug information of the program, which
stays in the build tree."""

import filecmp
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import STAGE, require

# Where the build puts the program's debug information (gdb looks there).
DEBUG_DIRECTORY = pathlib.Path("bin") / ".debug"


def section_names(path: pathlib.Path) -> list[str]:
    """The ELF section names of `path`, as readelf lists them."""
    readelf = shutil.which("readelf")
    require(readelf is not None, "readelf (binutils)")
    listing = subprocess.run([readelf, "--section-headers", "--wide", str(path)],
                             check=True, capture_output=True, text=True, timeout=60).stdout
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", listing, re.MULTILINE)


def test_staged_tree_has_the_executable(tarvick):
    assert os.access(tarvick, os.X_OK)
    assert tarvick.parent == STAGE / "bin"


def test_install_copies_the_staged_tree_unchanged(installation):
    staged = sorted(p.relative_to(STAGE) for p in STAGE.rglob("*")
                    if not p.relative_to(STAGE).is_relative_to(DEBUG_DIRECTORY))
    installed = sorted(p.relative_to(installation) for p in installation.rglob("*"))
    assert installed == staged
    for relative in staged:
        source, copy = STAGE / relative, installation / relative
        if source.is_file():
            assert filecmp.cmp(source, copy, shallow=False), relative
            assert os.access(copy, os.X_OK) == os.access(source, os.X_OK), relative


def test_installed_program_carries_no_debug_information(installation):
    program = section_names(installation / "bin" / "tarvick")
    assert [name for name in program if name.startswith(".debug")] == []
    # It keeps its symbols (function names in backtraces and profiles) and
    # names the file its debug information went to.
    assert ".symtab" in program and ".gnu_debuglink" in program
    assert not (installation / DEBUG_DIRECTORY).exists()
    kept = STAGE / DEBUG_DIRECTORY / "tarvick.debug"
    assert ".debug_info" in section_names(kept)
    link = subprocess.run([shutil.which("readelf"), "--string-dump=.gnu_debuglink", str(installation / "bin" / "tarvick")],
                          check=True, capture_output=True, timeout=60).stdout
    assert re.search(rb"\]\s+tarvick\.debug\n", link), link
    # Small enough that a copy of the installation is cheap: the program
    # with its debug information was some 185 MB.
    assert (installation / "bin" / "tarvick").stat().st_size < 32 * 1024 * 1024
