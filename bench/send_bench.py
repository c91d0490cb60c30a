#!/usr/bin/python3
"""The `send` tool through the whole stack: an MCP client over stdio, the
server, the relay and the R worker, and back.

- round trip: `{"r":"NULL"}` sent one after another (after a warm-up), p50
  and p99; with `--kernels`, beside an `execute_request` of `NULL` to a
  Jupyter IRkernel and of `None` to an ipykernel in the same run (install
  them with bench/setup_kernels.sh);
- cold start: from starting `serve` to the first R result, beside
  `R --vanilla -e 'q()'`, alternately;
- memory: resident size of the server and its worker after 100 trivial cells
  and after 10000.

    bench/send_bench.py [--build DIR] [--sends N] [--starts N] [--cells N] [--kernels]
"""

import argparse
import contextlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
from mcp_driver import McpSession  # noqa: E402
from r_homes import pin_serve_for_benchmark  # noqa: E402

ENV = {"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}


def percentiles(samples):
    ordered = sorted(samples)
    return ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def send(session, arguments):
    answer = session.call_send(arguments, timeout=120)
    assert "result" in answer and not answer["result"]["isError"], answer
    return answer


def resident_kib(root_pid):
    """Resident size of a process and all its descendants, in KiB."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    table[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    tree, frontier = {root_pid}, {root_pid}
    while frontier:
        frontier = {pid for pid, parent in table.items() if parent in frontier}
        tree |= frontier
    total = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


@contextlib.contextmanager
def served(tarvick):
    """A served session in a scratch directory, closed cleanly afterwards."""
    with tempfile.TemporaryDirectory() as directory:
        session = McpSession(tarvick, directory, env=ENV)
        session.initialize()
        yield session
        status, _, err = session.close()
        assert status == 0, err


def round_trip(tarvick, sends):
    with served(tarvick) as session:
        for _ in range(50):
            send(session, {"r": "NULL"})
        samples = []
        for _ in range(sends):
            began = time.perf_counter()
            send(session, {"r": "NULL"})
            samples.append(time.perf_counter() - began)
    return percentiles(samples)


def kernel_round_trips(sends):
    """(name, p50, p99) of each Jupyter kernel that is installed."""
    try:
        import jupyter_client
    except ImportError:
        print("jupyter_client is missing: run bench/setup_kernels.sh", file=sys.stderr)
        return []
    results = []
    for name, code in (("ir", "NULL"), ("python3", "None")):
        try:
            manager, client = jupyter_client.manager.start_new_kernel(kernel_name=name)
        except Exception as error:  # noqa: BLE001 - a kernel that is not installed is reported
            print(f"kernel {name} did not start: {error}", file=sys.stderr)
            continue
        try:
            for _ in range(50):
                client.execute_interactive(code, timeout=60, output_hook=lambda _: None)
            samples = []
            for _ in range(sends):
                began = time.perf_counter()
                client.execute_interactive(code, timeout=60, output_hook=lambda _: None)
                samples.append(time.perf_counter() - began)
            results.append((name, *percentiles(samples)))
        finally:
            client.stop_channels()
            manager.shutdown_kernel(now=True)
    return results


def cold_start(tarvick):
    with tempfile.TemporaryDirectory() as directory:
        began = time.perf_counter()
        session = McpSession(tarvick, directory, env=ENV)
        session.initialize()
        answer = send(session, {"r": "1"})
        elapsed = time.perf_counter() - began
        assert answer["result"]["content"][0]["text"] == "[1] 1\n", answer
        status, _, err = session.close()
        assert status == 0, err
    return elapsed


def r_vanilla():
    began = time.perf_counter()
    subprocess.run(["R", "--vanilla", "-e", "q()"], check=True, capture_output=True)
    return time.perf_counter() - began


def memory(tarvick, cells):
    with served(tarvick) as session:
        for _ in range(100):
            send(session, {"r": "NULL"})
        after_100 = resident_kib(session.process.pid)
        for _ in range(cells - 100):
            send(session, {"r": "NULL"})
        after_all = resident_kib(session.process.pid)
    return after_100, after_all


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--sends", type=int, default=1000)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--cells", type=int, default=10000)
    parser.add_argument("--kernels", action="store_true")
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    pin_serve_for_benchmark(pathlib.Path(args.build))

    p50, p99 = round_trip(tarvick, args.sends)
    print(f'round trip of {{"r":"NULL"}} over {args.sends} sends: p50 {p50 * 1e3:.2f} ms, p99 {p99 * 1e3:.2f} ms')
    if args.kernels:
        for name, k50, k99 in kernel_round_trips(args.sends):
            print(f"  Jupyter kernel {name}: p50 {k50 * 1e3:.2f} ms, p99 {k99 * 1e3:.2f} ms")

    starts, vanillas = [], []
    for _ in range(args.starts):
        starts.append(cold_start(tarvick))
        vanillas.append(r_vanilla())
    served, vanilla = statistics.median(starts), statistics.median(vanillas)
    print(f"cold start to the first R result: median {served * 1e3:.0f} ms over {args.starts}; "
          f"R --vanilla -e 'q()': {vanilla * 1e3:.0f} ms; ratio {served / vanilla:.2f}")

    after_100, after_all = memory(tarvick, args.cells)
    print(f"resident size of server and worker: {after_100} KiB after 100 cells, {after_all} KiB after "
          f"{args.cells} ({(after_all - after_100) / after_100 * 100:+.1f}%)")


if __name__ == "__main__":
    main()
