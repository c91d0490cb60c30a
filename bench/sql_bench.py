#!/usr/bin/python3
"""SQL cell benchmark, through the sideband driver: the round trip of
`SELECT 42` from `evaluate` to `completed` on the managed DuckDB, beside the
same query run by `DBI::dbGetQuery` on the duckdb package in a plain R
process (alternately, in blocks, so both see the same load), and on a Python
sqlite3 connection selected with `tarvick_sql_connection`; then the preview
of `SELECT * FROM range(N)` for growing N, with the worker's resident and
peak memory, to show that only the previewed rows are computed and fetched.

    bench/sql_bench.py [--build DIR] [--cells N] [--blocks N] [--rows N ...] [--previews N]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
sys.path.insert(0, str(ROOT / "bench"))
from sideband_driver import output_of, start_worker  # noqa: E402
from worker_bench import percentile  # noqa: E402


def memory_kib(pid):
    """The worker's resident and peak resident set, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def timed(driver, source, language="sql", timeout=600):
    began = time.perf_counter()
    messages = driver.cell(source, language, timeout=timeout)
    elapsed = time.perf_counter() - began
    assert messages[-1] == {"kind": "completed"}, messages
    assert output_of(messages, "console_diagnostic") == "", messages
    return elapsed, output_of(messages)


# The plain R side: a duckdb connection, the query run once to check it,
# then for each line of standard input naming a count, that many runs of
# `DBI::dbGetQuery`, their times written on one line.
PLAIN_R = r"""
connection <- DBI::dbConnect(suppressMessages(duckdb::duckdb()))
query <- "SELECT 42 AS answer"
stopifnot(identical(DBI::dbGetQuery(connection, query)$answer, 42L))
for (i in 1:50) DBI::dbGetQuery(connection, query)
input <- file("stdin")
open(input)
repeat {
  line <- readLines(input, n = 1L)
  if (length(line) == 0L) break
  times <- vapply(seq_len(as.integer(line)), function(i) {
    began <- Sys.time()
    DBI::dbGetQuery(connection, query)
    as.numeric(Sys.time() - began, units = "secs")
  }, numeric(1))
  cat(sprintf("%.9f", times), "\n")
  flush(stdout())
}
"""


class PlainR:
    def __init__(self):
        self.process = subprocess.Popen(["Rscript", "--vanilla", "-e", PLAIN_R], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def run(self, count):
        self.process.stdin.write(f"{count}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, "the plain R process ended"
        return [float(value) for value in line.split()]

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=60) == 0


def round_trips(driver, source, cells):
    for _ in range(50):
        timed(driver, source)
    return [timed(driver, source)[0] for _ in range(cells)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("TARVICK_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--cells", type=int, default=2000)
    parser.add_argument("--blocks", type=int, default=10)
    parser.add_argument("--rows", type=int, nargs="*", default=[10, 100_000, 10_000_000, 100_000_000])
    parser.add_argument("--previews", type=int, default=5)
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    env = dict(os.environ, RETICULATE_PYTHON="/usr/bin/python3", TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="0")
    env.pop("TARVICK_MANAGED_PYTHON", None)

    driver = start_worker(tarvick, env=env)
    try:
        pid = driver.process.pid
        began = time.perf_counter()
        _, first = timed(driver, "SELECT 42 AS answer")
        first_cell = time.perf_counter() - began
        assert first.split("\n")[2].split() == ["1", "42"], first
        plain = PlainR()
        try:
            for _ in range(50):
                timed(driver, "SELECT 42 AS answer")
            duckdb_rounds, plain_rounds = [], []
            block = max(1, args.cells // args.blocks)
            for _ in range(args.blocks):
                duckdb_rounds += [timed(driver, "SELECT 42 AS answer")[0] for _ in range(block)]
                plain_rounds += plain.run(block)
        finally:
            plain.close()

        previews = []
        for rows in args.rows:
            times = []
            for _ in range(args.previews):
                elapsed, out = timed(driver, f"SELECT * FROM range({rows})")
                times.append(elapsed)
                lines = out.rstrip("\n").split("\n")
                assert lines[-1] == ("[additional rows omitted]" if rows > 20 else lines[-1]), out
            previews.append((rows, statistics.median(times), max(times), *memory_kib(pid)))

        timed(driver, "import sqlite3; tarvick_sql_connection(sqlite3.connect(':memory:'))", "python", timeout=120)
        _, out = timed(driver, "SELECT 42 AS answer")
        assert out == "answer\n------\n42\n", out
        sqlite_rounds = round_trips(driver, "SELECT 42 AS answer", args.cells)
    finally:
        driver.close()

    print(f"first SQL cell (creates the DuckDB)  {first_cell * 1e3:8.1f} ms")
    print(f"SELECT 42, managed DuckDB   p50 {percentile(duckdb_rounds, 50) * 1e3:7.3f} ms  "
          f"p99 {percentile(duckdb_rounds, 99) * 1e3:7.3f} ms  ({len(duckdb_rounds)} cells)")
    print(f"SELECT 42, plain R dbGetQuery p50 {percentile(plain_rounds, 50) * 1e3:5.3f} ms  "
          f"p99 {percentile(plain_rounds, 99) * 1e3:7.3f} ms  ({len(plain_rounds)} queries, alternating in "
          f"{args.blocks} blocks); cell p50 / dbGetQuery p50 = "
          f"{percentile(duckdb_rounds, 50) / percentile(plain_rounds, 50):.2f}")
    print(f"SELECT 42, Python sqlite3   p50 {percentile(sqlite_rounds, 50) * 1e3:7.3f} ms  "
          f"p99 {percentile(sqlite_rounds, 99) * 1e3:7.3f} ms  ({args.cells} cells)")
    for rows, median, worst, rss, peak in previews:
        print(f"preview of SELECT * FROM range({rows:>11,}): median {median * 1e3:7.1f} ms, max {worst * 1e3:7.1f} ms; "
              f"worker resident {rss / 1024:6.1f} MiB, peak {peak / 1024:6.1f} MiB")


if __name__ == "__main__":
    main()
