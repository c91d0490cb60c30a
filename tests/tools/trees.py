"""Removing the large trees some tests leave (tens of thousands of
directories a hostile cell made).

On the test machines' disk a directory's removal waits on the disk to
take back its block: about 2 ms each, so one thread spends minutes on a
tree that took seconds to make, while several removals at once overlap
those waits. `remove_tree` hands the tree's subtrees to a few threads."""

import concurrent.futures
import os
import shutil

WORKERS = 8


def remove_tree(root, ignore_errors=False) -> None:
    """Removes `root` and everything below it, links not followed, as
    `shutil.rmtree` does. The levels above the first one with at least
    four subtrees per thread are taken apart here; those subtrees go to
    the threads, and the levels above them go last, deepest first."""
    if not os.path.lexists(root):
        if ignore_errors:
            return
        raise FileNotFoundError(root)
    failures = []

    def attempt(action, *args):
        try:
            action(*args)
        except OSError as failure:
            failures.append(failure)

    shells, level = [], [os.fspath(root)]
    while level and len(level) < 4 * WORKERS:
        shells += level
        deeper = []
        for directory in level:
            try:
                with os.scandir(directory) as entries:
                    for entry in entries:
                        if entry.is_dir(follow_symlinks=False):
                            deeper.append(entry.path)
                        else:
                            attempt(os.unlink, entry.path)
            except OSError as failure:
                failures.append(failure)
        level = deeper
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for subtree in level:
            pool.submit(attempt, shutil.rmtree, subtree)
    for directory in reversed(shells):
        attempt(os.rmdir, directory)
    if failures and not ignore_errors:
        raise failures[0]
