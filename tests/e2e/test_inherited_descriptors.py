"""A program started with the close-inherited step holds only descriptors 0, 1
and 2, also when the system refuses close_range and the /proc walk is used."""

import shutil
import subprocess

import pytest

from conftest import TEST_TOOLS, require


@pytest.fixture(scope="module")
def spawn_probe():
    tool = TEST_TOOLS / "spawn_probe"
    require(tool.is_file(), f"{tool} (run scripts/build)")
    return tool


def test_only_standard_descriptors_are_inherited(spawn_probe):
    done = subprocess.run([str(spawn_probe)], capture_output=True, text=True, timeout=30, check=True)
    assert done.stdout.split() == ["0", "1", "2"]


def test_fallback_when_close_range_is_refused(spawn_probe):
    strace = shutil.which("strace")
    require(strace is not None, "strace")
    done = subprocess.run(
        [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=close_range", "-e", "inject=close_range:error=EPERM",
         str(spawn_probe)],
        capture_output=True, text=True, timeout=60)
    require("ptrace" not in done.stderr, "permission to trace processes")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "1", "2"]
