#!/usr/bin/python3
"""Worker benchmark, through the sideband driver: start-up of
`tarvick worker` to `ready` beside R's own start-up (`R --vanilla -e 'q()'`)
measured in the same run, the round trip of a trivial R cell (`NULL`) from
`evaluate` to `completed`, in the same worker the first Python cell (which
starts the interpreter) and the round trip of a trivial Python cell (`None`,
through reticulate with `/usr/bin/python3`), and a cell of much small console output
(`cat(rep("a", 1e6))`, two million writes) from `evaluate` to `completed`
beside the same code run by Rscript writing to /dev/null.

With --long-lines, only R cells of one long line instead
(`x <- c(1,1,...,1); cat(length(x))`, each size in MB given): the worker's
time and CPU from `evaluate` to `completed`, beside Rscript's
`parse(text=)` of the same text.

    bench/worker_bench.py [--build DIR] [--starts N] [--cells N] [--outputs N]
    bench/worker_bench.py [--build DIR] --long-lines 1,4,8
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
from sideband_driver import start_worker  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def r_start(r_home):
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    began = time.perf_counter()
    subprocess.run([os.path.join(r_home, "bin", "R"), "--vanilla", "-s", "-e", "q()"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - began


OUTPUT_CODE = 'cat(rep("a", 1e6))'


def rscript_output(r_home):
    """Seconds R itself takes for OUTPUT_CODE with its output to /dev/null."""
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    probe = f'message(system.time({OUTPUT_CODE})[["elapsed"]])'
    done = subprocess.run([os.path.join(r_home, "bin", "Rscript"), "--vanilla", "-e", probe], env=env, check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return float(done.stderr.strip().splitlines()[-1])


def long_line(megabytes):
    count = int(megabytes * 1e6) // 2
    return "x <- c(" + ",".join(["1"] * count) + "); cat(length(x))"


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rscript_parse(r_home, source):
    """Seconds Rscript's `parse(text=)` takes for `source`."""
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    probe = 'con <- file("stdin"); x <- readLines(con); close(con); message(system.time(parse(text = x))[["elapsed"]])'
    done = subprocess.run([os.path.join(r_home, "bin", "Rscript"), "--vanilla", "-e", probe], env=env, check=True,
                          input=source + "\n", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return float(done.stderr.strip().splitlines()[-1])


def long_lines(tarvick, r_home, sizes):
    driver, _ = worker_start(tarvick)
    try:
        for megabytes in sizes:
            source = long_line(megabytes)
            cpu = cpu_seconds(driver.process.pid)
            began = time.perf_counter()
            messages = driver.cell(source, timeout=3600)
            elapsed = time.perf_counter() - began
            cpu = cpu_seconds(driver.process.pid) - cpu
            output = "".join(m["data"] for m in messages if m["kind"] == "console_output")
            assert output == str(int(megabytes * 1e6) // 2), messages[:5]
            print(f"{megabytes:6.1f} MB line: worker {elapsed:8.2f} s ({cpu:8.2f} s CPU), "
                  f"Rscript parse(text=) {rscript_parse(r_home, source):6.2f} s", flush=True)
    finally:
        driver.close()


def worker_start(tarvick):
    env = dict(os.environ, RETICULATE_PYTHON="/usr/bin/python3", TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="0")
    env.pop("TARVICK_MANAGED_PYTHON", None)
    began = time.perf_counter()
    driver = start_worker(tarvick, env=env)
    elapsed = time.perf_counter() - began
    return driver, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("TARVICK_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--starts", type=int, default=10)
    parser.add_argument("--cells", type=int, default=2000)
    parser.add_argument("--outputs", type=int, default=5)
    parser.add_argument("--r-home", default=os.environ.get("R_HOME", "/usr/lib/R"))
    parser.add_argument("--long-lines", help="sizes in MB, comma-separated")
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    if args.long_lines:
        long_lines(tarvick, args.r_home, [float(size) for size in args.long_lines.split(",")])
        return

    r_times, worker_times = [], []
    for _ in range(args.starts):
        r_times.append(r_start(args.r_home))
        driver, elapsed = worker_start(tarvick)
        worker_times.append(elapsed)
        driver.close()

    def round_trips(driver, source, language):
        for _ in range(50):
            driver.cell(source, language)
        rounds = []
        for _ in range(args.cells):
            began = time.perf_counter()
            messages = driver.cell(source, language)
            rounds.append(time.perf_counter() - began)
            assert messages[-1] == {"kind": "completed"}, messages
        return rounds

    driver, _ = worker_start(tarvick)
    try:
        rounds = round_trips(driver, "NULL", "r")
        began = time.perf_counter()
        messages = driver.cell("None", "python", timeout=120)
        python_start = time.perf_counter() - began
        assert [m["kind"] for m in messages] == ["completed"], messages
        python_rounds = round_trips(driver, "None", "python")
        worker_outputs, r_outputs = [], []
        for _ in range(args.outputs):
            r_outputs.append(rscript_output(args.r_home))
            began = time.perf_counter()
            messages = driver.cell(OUTPUT_CODE)
            worker_outputs.append(time.perf_counter() - began)
            assert sum(len(m.get("data", "")) for m in messages) == 1999999, len(messages)
    finally:
        driver.close()

    r_median, w_median = statistics.median(r_times), statistics.median(worker_times)
    print(f"R --vanilla -e 'q()'      median {r_median * 1e3:8.1f} ms  ({args.starts} runs)")
    print(f"worker start to ready      median {w_median * 1e3:8.1f} ms  ({w_median / r_median:.2f} x R)")
    print(f"NULL cell round trip       p50 {percentile(rounds, 50) * 1e3:8.3f} ms  "
          f"p99 {percentile(rounds, 99) * 1e3:8.3f} ms  ({args.cells} cells)")
    print(f"first Python cell          {python_start * 1e3:8.1f} ms  (starts the interpreter)")
    print(f"None Python cell round trip p50 {percentile(python_rounds, 50) * 1e3:7.3f} ms  "
          f"p99 {percentile(python_rounds, 99) * 1e3:8.3f} ms  ({args.cells} cells)")
    r_out, w_out = statistics.median(r_outputs), statistics.median(worker_outputs)
    print(f"{OUTPUT_CODE}: Rscript to /dev/null median {r_out * 1e3:8.1f} ms, "
          f"worker evaluate to completed median {w_out * 1e3:8.1f} ms  ({w_out / r_out:.2f} x Rscript)")


if __name__ == "__main__":
    main()
