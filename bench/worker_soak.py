#!/usr/bin/python3
"""The long soak of `tarvick worker`: 2000 mixed R cells (errors, interrupts
inside and between cells, readline answered and cancelled, plots, large
output) in one worker; see tests/tools/worker_soak.py for the checks.

    bench/worker_soak.py [--build DIR] [--cells N] [--seed N]
"""

import argparse
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
from worker_soak import run_soak  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("TARVICK_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--cells", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    began = time.monotonic()
    kinds, first, last = run_soak(pathlib.Path(args.build) / "stage" / "bin" / "tarvick", args.cells, args.seed)
    print(f"{args.cells} cells in {time.monotonic() - began:.1f} s: {dict(sorted(kinds.items()))}")
    print(f"protection stack height after the first cell {first}, at the end {last}")
    if first != last:
        sys.exit(1)


if __name__ == "__main__":
    main()
