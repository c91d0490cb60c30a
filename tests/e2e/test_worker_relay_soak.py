"""A short run of the relay fault soak (bench/relay_soak.py has the long
one): workers that flood, exit at random, start grandchildren, ignore
SIGTERM or write malformed and huge lines, against a host that pauses."""

import importlib.util

from conftest import ROOT

spec = importlib.util.spec_from_file_location("relay_soak", ROOT / "bench" / "relay_soak.py")
relay_soak = importlib.util.module_from_spec(spec)
spec.loader.exec_module(relay_soak)


def test_a_short_fault_soak_loses_nothing_silently_and_leaves_no_process(tarvick):
    # The 32 MiB goal is the benchmark's to report (its huge-line runs sit
    # right at it); here the bound only has to catch memory that grows
    # without limit, at twice the goal.
    assert relay_soak.soak(tarvick, runs=18, seed=7, memory_limit_kib=2 * relay_soak.MEMORY_LIMIT_KIB) == []
