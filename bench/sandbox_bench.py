#!/usr/bin/python3
"""Sandbox benchmark: the start of a worker (relay and R worker, from the
start of `tarvick worker-relay` to its `ready` event) directly and inside the
native sandbox, run alternately in the same process: through the private
runner as the server starts it (`libexec/tarvick-sandbox` with its
configuration; the server runs it from the descriptor its installation check
verified, once per process), and through the `sandbox` subcommand (which
verifies the installation and becomes the runner; the server's way when its
own check fails, and the standalone command's); and `/usr/bin/true` those
ways, beside bare bubblewrap with the same namespaces and mounts (the floor
of any sandboxed start). Then, with `--serve N`, the first cell (`{"r":"1"}`)
from the start of `serve`, sandboxed and with `--no-sandbox`, alternately.

    bench/sandbox_bench.py [--build DIR] [--starts N] [--serve N]
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The settings of an empty policy, as start-up builds them.
SETTINGS = {"filesystem": {"kind": "restricted", "entries": [
    {"path": {"type": "special", "value": {"kind": "root"}}, "access": "read"}]}, "network": "restricted"}


def wrapped(tarvick, command):
    return [str(tarvick), "sandbox", "--exit-with-parent", str(os.getpid()), "--settings-env",
            "TARVICK_SANDBOX_SETTINGS", "--", *command]


def through_runner(tarvick, command):
    return [str(tarvick.parent.parent / "libexec" / "tarvick-sandbox"), "--config-env", "TARVICK_SANDBOX_CONFIG",
            "--", *command]


def runner_environment(env):
    """The runner's environment as the server gives it: the settings turned
    into its configuration, with this process as the owner."""
    config = dict(SETTINGS, version=2, lifecycle={"private_tmp": {"environment": ["TMPDIR"]},
                                                  "parent_pid": os.getpid(), "sigterm": "retire"})
    runner_env = dict(env, TARVICK_SANDBOX_CONFIG=json.dumps(config, separators=(",", ":")), TARVICK_SANDBOX="1")
    runner_env.pop("TARVICK_SANDBOX_SETTINGS", None)
    return runner_env


def first_cell(tarvick, args):
    """From starting `serve` to the answer of its first cell, which starts
    the worker."""
    sys.path.insert(0, str(ROOT / "tests" / "tools"))
    from mcp_driver import McpSession
    with tempfile.TemporaryDirectory() as directory:
        began = time.perf_counter()
        session = McpSession(tarvick, directory, args=args, env={"RETICULATE_PYTHON": "/usr/bin/python3"})
        session.initialize()
        answer = session.call_send({"r": "1"}, timeout=120)
        elapsed = time.perf_counter() - began
        assert answer["result"]["content"][0]["text"] == "[1] 1\n", answer
        status, _, err = session.close()
        assert status == 0, err
    return elapsed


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
    parser.add_argument("--serve", type=int, default=0, help="first cells through serve, each way")
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    env = dict(os.environ, TARVICK_SANDBOX_SETTINGS=json.dumps(SETTINGS, separators=(",", ":")))
    runner_env = runner_environment(env)
    relay = [str(tarvick), "worker-relay", str(tarvick), "worker"]

    bwrap = [str(tarvick.parent.parent / "libexec" / "bwrap"), "--die-with-parent", "--new-session", "--unshare-all",
             "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--", "/usr/bin/true"]
    times = {"worker": [], "runner worker": [], "subcommand worker": [], "true": [], "runner true": [],
             "subcommand true": [], "bwrap true": []}
    cpu = {name: [] for name in ("true", "runner true", "subcommand true", "bwrap true")}
    with tempfile.TemporaryDirectory() as workspace:
        os.chdir(workspace)
        worker_start(wrapped(tarvick, relay), env)  # warm the page cache
        for _ in range(args.starts):
            times["worker"].append(worker_start(relay, env))
            times["runner worker"].append(worker_start(through_runner(tarvick, relay), runner_env))
            times["subcommand worker"].append(worker_start(wrapped(tarvick, relay), env))
            for name, command, environment in (
                    ("true", ["/usr/bin/true"], env),
                    ("runner true", through_runner(tarvick, ["/usr/bin/true"]), runner_env),
                    ("subcommand true", wrapped(tarvick, ["/usr/bin/true"]), env),
                    ("bwrap true", bwrap, env)):
                wall, processor = run_once(command, environment)
                times[name].append(wall)
                cpu[name].append(processor)

    median = {name: statistics.median(values) * 1e3 for name, values in times.items()}
    cpu_median = {name: statistics.median(values) * 1e3 for name, values in cpu.items()}
    print(f"load average {os.getloadavg()[0]:.1f}; {args.starts} runs of each, alternately")
    print(f"worker start to ready                      median {median['worker']:7.1f} ms")
    for name, label in (("runner worker", "sandboxed, the runner as serve starts it"),
                        ("subcommand worker", "sandboxed, the `sandbox` subcommand")):
        print(f"  {label:41s}median {median[name]:7.1f} ms  ({median[name] - median['worker']:+.1f} ms)")
    print(f"/usr/bin/true                              median {median['true']:7.1f} ms  (CPU {cpu_median['true']:.1f} ms)")
    for name, label in (("runner true", "sandboxed, the runner"), ("subcommand true", "sandboxed, the subcommand"),
                        ("bwrap true", "bare bwrap")):
        print(f"  {label:41s}median {median[name]:7.1f} ms  ({median[name] - median['true']:+.1f} ms; "
              f"CPU {cpu_median[name]:.1f} ms)")

    if args.serve:
        sys.path.insert(0, str(ROOT / "tests" / "tools"))
        from r_homes import pin_serve_for_benchmark
        pin_serve_for_benchmark(pathlib.Path(args.build))
        sandboxed, direct = [], []
        with tempfile.TemporaryDirectory() as workspace:
            os.chdir(workspace)
            for _ in range(args.serve):
                direct.append(first_cell(tarvick, ("--no-sandbox",)))
                sandboxed.append(first_cell(tarvick, ()))
        d, sb = statistics.median(direct) * 1e3, statistics.median(sandboxed) * 1e3
        print(f"serve to its first cell's answer ({args.serve} runs each, alternately): --no-sandbox median {d:.0f} ms, "
              f"sandboxed {sb:.0f} ms ({sb - d:+.0f} ms)")


if __name__ == "__main__":
    main()
