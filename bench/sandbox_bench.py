#!/usr/bin/python3
"""Sandbox benchmark: the start of a worker (relay and R worker, from the
start of `tarvick worker-relay` to its `ready` event) directly and inside the
native sandbox (the wrapper command a local worker is started with), run
alternately in the same process; and `/usr/bin/true` both ways, beside bare
bubblewrap with the same namespaces and mounts (the floor of any sandboxed
start).

    bench/sandbox_bench.py [--build DIR] [--starts N]
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The settings of an empty policy, as start-up builds them.
SETTINGS = {"filesystem": {"kind": "restricted", "entries": [
    {"path": {"type": "special", "value": {"kind": "root"}}, "access": "read"}]}, "network": "restricted"}


def wrapped(tarvick, command):
    return [str(tarvick), "sandbox", "--exit-with-parent", str(os.getpid()), "--settings-env",
            "TARVICK_SANDBOX_SETTINGS", "--", *command]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def worker_start(command, env):
    began = time.perf_counter()
    relay = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    for line in relay.stdout:
        if json.loads(line) == {"kind": "ready"}:
            break
    else:
        raise RuntimeError("the relay ended before the worker was ready")
    elapsed = time.perf_counter() - began
    relay.stdin.write(b'{"kind":"shutdown","grace_millis":1000}\n')
    relay.stdin.close()
    relay.stdout.read()
    relay.wait()
    return elapsed


def run_once(command, env):
    """Wall time, and the processor time of the command and its descendants."""
    began, cpu = time.perf_counter(), children_cpu()
    subprocess.run(command, env=env, check=True)
    return time.perf_counter() - began, children_cpu() - cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("TARVICK_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--starts", type=int, default=20)
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    env = dict(os.environ, TARVICK_SANDBOX_SETTINGS=json.dumps(SETTINGS, separators=(",", ":")))
    relay = [str(tarvick), "worker-relay", str(tarvick), "worker"]

    bwrap = [str(tarvick.parent.parent / "libexec" / "bwrap"), "--die-with-parent", "--new-session", "--unshare-all",
             "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--", "/usr/bin/true"]
    times = {"worker": [], "sandboxed worker": [], "true": [], "sandboxed true": [], "bwrap true": []}
    cpu = {"true": [], "sandboxed true": [], "bwrap true": []}
    with tempfile.TemporaryDirectory() as workspace:
        os.chdir(workspace)
        worker_start(wrapped(tarvick, relay), env)  # warm the page cache
        for _ in range(args.starts):
            times["worker"].append(worker_start(relay, env))
            times["sandboxed worker"].append(worker_start(wrapped(tarvick, relay), env))
            for name, command in (("true", ["/usr/bin/true"]), ("sandboxed true", wrapped(tarvick, ["/usr/bin/true"])),
                                  ("bwrap true", bwrap)):
                wall, processor = run_once(command, env)
                times[name].append(wall)
                cpu[name].append(processor)

    median = {name: statistics.median(values) * 1e3 for name, values in times.items()}
    print(f"worker start to ready           median {median['worker']:7.1f} ms  ({args.starts} runs)")
    print(f"sandboxed worker start to ready median {median['sandboxed worker']:7.1f} ms  "
          f"(+{median['sandboxed worker'] - median['worker']:.1f} ms)")
    cpu_median = {name: statistics.median(values) * 1e3 for name, values in cpu.items()}
    print(f"/usr/bin/true                   median {median['true']:7.1f} ms  (CPU {cpu_median['true']:.1f} ms)")
    print(f"sandboxed /usr/bin/true         median {median['sandboxed true']:7.1f} ms  "
          f"(+{median['sandboxed true'] - median['true']:.1f} ms; CPU {cpu_median['sandboxed true']:.1f} ms)")
    print(f"bare bwrap /usr/bin/true        median {median['bwrap true']:7.1f} ms  (CPU {cpu_median['bwrap true']:.1f} ms)")


if __name__ == "__main__":
    main()
