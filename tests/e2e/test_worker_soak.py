"""A short mixed run of R cells in one worker (the long one is
bench/worker_soak.py): it never dies, every cell completes once, and R's
protection stack ends where it began."""

import os

from conftest import require


def test_mixed_cells_with_interrupts_keep_the_worker_sound(tarvick):
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    from worker_soak import run_soak

    kinds, first, last = run_soak(tarvick, cells=150, seed=12)
    assert len(kinds) == 9, kinds
    assert last == first
