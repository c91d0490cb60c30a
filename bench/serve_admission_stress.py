#!/usr/bin/python3
"""Admission and delivery stress: `send` calls, about 60% R cells that print
numbered lines and 40% empty polls, pipelined up to 8 at a time with random
`notifications/cancelled`, through one `tarvick serve --no-sandbox` session
per seed. A run starts the worker with one cell first (while it starts every
cell would be refused as busy). Each run checks, after polling until the
session is idle, that every line of a cell that ran reached the client
exactly once and that a refused cell printed nothing; runs with --end-input
instead end the input at a random moment and check that the server exits 0
within the drain bound and leaves no process behind. Reports the time per
send, how many cells ran, and the failures.

    bench/serve_admission_stress.py [--build DIR] [--sends N] [--seeds N] [--end-input]
"""

import argparse
import pathlib
import random
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
from admission_stress import StressFailure, run  # noqa: E402
from r_homes import pin_serve_for_benchmark  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--sends", type=int, default=10000)
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--end-input", action="store_true")
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    pin_serve_for_benchmark(pathlib.Path(args.build))
    failures = 0
    for seed in range(1, args.seeds + 1):
        end_at = random.Random(seed).randrange(20, args.sends) if args.end_input else None
        with tempfile.TemporaryDirectory() as directory:
            started = time.monotonic()
            try:
                summary = run(tarvick, directory, seed, args.sends, end_input_at=end_at, timeout=3600)
            except StressFailure as failure:
                failures += 1
                print("seed %d: FAILED: %s" % (seed, failure), flush=True)
                continue
            elapsed = time.monotonic() - started
            per_send = elapsed / (end_at or args.sends) * 1e3
            print("seed %d: %s, %.1f s, %.2f ms per send" % (seed, summary, elapsed, per_send), flush=True)
    print("%d of %d runs failed" % (failures, args.seeds))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
