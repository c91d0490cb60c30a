"""The tests' removal of the large trees hostile cells leave
(tests/tools/trees.py): it removes the whole tree, whatever its shape,
and nothing a link in it leads to."""

import os

import pytest

from trees import WORKERS, remove_tree


def links_out(root, outside):
    """Links to a directory and a file outside, at the top and deep down."""
    (root / "to-directory").symlink_to(outside)
    (root / "to-file").symlink_to(outside / "kept")
    deep = root / "a" / "b" / "c"
    deep.mkdir(parents=True, exist_ok=True)
    (deep / "to-directory").symlink_to(outside)


def wide(root, outside):
    """More subtrees than the threads take at once, each a decoy `.git`."""
    for i in range(8 * WORKERS):
        (root / f"r{i}" / ".git").mkdir(parents=True)
    (root / "r3" / ".git" / "to-directory").symlink_to(outside)
    links_out(root, outside)


def narrow_then_wide(root, outside):
    """The fan-out a level down, under a project beside a file."""
    (root / "marker").write_text("x")
    wide(root / "project", outside)


def unreadable(root, outside):
    """A directory its owner may not read, with what is in it."""
    wide(root, outside)
    os.chmod(root / "r5", 0)


SHAPES = {"empty": lambda root, outside: None, "links-out": links_out, "wide": wide,
          "narrow-then-wide": narrow_then_wide, "unreadable": unreadable}


@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_the_whole_tree_goes_and_nothing_a_link_leads_to(tmp_path, shape):
    if shape == "unreadable" and os.geteuid() != 0:
        pytest.fail("a directory its owner may not read is removed as root only: run as root")
    outside = tmp_path / "outside"
    (outside / "inner").mkdir(parents=True)
    (outside / "kept").write_text("kept")
    root = tmp_path / "root"
    root.mkdir()
    SHAPES[shape](root, outside)
    remove_tree(root)
    assert not os.path.lexists(root)
    assert sorted(os.listdir(outside)) == ["inner", "kept"]
    assert (outside / "kept").read_text() == "kept"


def test_a_missing_tree_is_an_error_unless_errors_are_ignored(tmp_path):
    with pytest.raises(FileNotFoundError):
        remove_tree(tmp_path / "missing")
    remove_tree(tmp_path / "missing", ignore_errors=True)
