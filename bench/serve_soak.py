#!/usr/bin/python3
"""The long soak of `tarvick serve` through MCP: 500 `send` calls of a seeded
random mix (R, Python and SQL cells printing tagged lines, some polled past
their timeout, interrupts, restarts plain, with requirements and with
requirements that fail to resolve, polls) in one session; see
tests/tools/serve_soak.py for the checks.

    bench/serve_soak.py [--build DIR] [--sends N] [--seed N]
"""

import argparse
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
from serve_soak import run_soak  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("TARVICK_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--sends", type=int, default=500)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    def progress(done, kinds):
        print(f"  {done} sends", file=sys.stderr, flush=True)

    with tempfile.TemporaryDirectory(prefix="serve-soak-") as scratch:
        summary = run_soak(pathlib.Path(args.build) / "stage" / "bin" / "tarvick", args.sends, args.seed,
                           pathlib.Path(scratch), progress)
    print(f"{summary['sends']} sends (seed {args.seed}) in {summary['wall s']:.1f} s: {summary['kinds']}")
    print(f"{summary['cells run']} cells ran, {summary['cells cut short']} cut short by an interrupt or a "
          f"restart, {summary['lines']} tagged lines, each once")
    print(f"max overshoot of a poll, cell or interrupt call past its timeout_ms (an interrupt's past its 100 ms "
          f"grace too): {summary['max overshoot ms']} ms")
    print(f"longest call of each kind (ms): {summary['max wall ms']}")
    for kind in ("interrupt", "restart_plain", "restart_requirements"):
        if kind in summary["slowest calls"]:
            print(f"  {summary['slowest calls'][kind][:400]}")
    print(f"server exited {summary['exit s']} s after its input closed; none of the {summary['processes seen']} "
          f"processes seen below it is left")


if __name__ == "__main__":
    main()
