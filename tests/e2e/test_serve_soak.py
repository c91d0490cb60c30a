"""A short soak of `tarvick serve` through MCP (the long one is
bench/serve_soak.py): a seeded mix of R, Python and SQL cells, polls,
interrupts and restarts (plain, with requirements the resolver stand-ins
prepare, and with requirements that fail to resolve) in one session. Every
tagged line arrives once and in order, no poll outlasts its timeout, the
session never stalls, and nothing of it outlives the server; see
tests/tools/serve_soak.py."""

from conftest import require
from r_homes import REAL_R_HOME


def test_a_random_mix_of_sends_keeps_the_session_sound(tarvick, tmp_path):
    require((REAL_R_HOME / "lib" / "libR.so").is_file(), "R with libR.so")
    from serve_soak import run_soak

    summary = run_soak(tarvick, sends=70, seed=8, tmp_path=tmp_path)
    # The mix reached each kind of call (a kind's name may go on with
    # `_idle` or `_beside_running`).
    for kind in ("cell_r", "cell_python", "cell_sql", "poll", "interrupt", "restart_plain", "restart_requirements",
                 "restart_failing"):
        assert sum(count for name, count in summary["kinds"].items() if name.startswith(kind)) > 0, summary
    assert summary["lines"] > 0 and summary["processes seen"] > 0, summary
