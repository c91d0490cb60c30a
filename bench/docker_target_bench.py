#!/usr/bin/python3
"""Docker target benchmark: `tarvick serve --no-sandbox` with a Docker target
on a real Docker Engine beside the same server on this host, alternately in
one run: from starting `serve` to the first R result (`{"r":"1"}`: for the
target the runtime probe (also reported alone), the owned container's creation and attached
start, and R's start inside it), and a trivial R cell (`{"r":"NULL"}`)
round trip through the whole stack, whose worker runs inside the container
for the target. Ends each session by closing its input and reports how long
the server took to exit (for the target: the container's confirmed removal).

Uses the daemon at DOCKER_HOST when one answers, else starts one under
build/docker (and stops it afterwards); makes the tests' base image when
the daemon lacks it.

    bench/docker_target_bench.py [--build DIR] [--runs N] [--cells N]
"""

import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))

import docker_daemon  # noqa: E402
from mcp_driver import McpSession  # noqa: E402
from r_homes import pin_serve_for_benchmark  # noqa: E402

CRAN_LIBRARY = "/usr/local/lib/R/site-library"


def text_of(answer):
    if "result" not in answer or answer["result"].get("isError"):
        raise SystemExit(f"cell failed: {answer}")
    return "".join(item.get("text", "") for item in answer["result"]["content"])


def docker_project(directory, image, stage):
    config = directory / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True)
    mounts = [{"source": str(stage), "target": "/opt/tarvick", "access": "read_only"}]
    if os.path.isdir(CRAN_LIBRARY):
        mounts.append({"source": CRAN_LIBRARY, "target": CRAN_LIBRARY, "access": "read_only"})
    config.write_text(json.dumps({"target": {
        "workspace": "/tmp", "command": ["/opt/tarvick/bin/tarvick"],
        "compute": {"kind": "docker", "image": image, "pull": "never", "mounts": mounts}}}))


def session_run(tarvick, directory, env, cells):
    begin = time.monotonic()
    session = McpSession(tarvick, directory, env=env)
    try:
        session.initialize()
        # Answered once the worker client is built: for the target, after
        # its runtime probe.
        session.request("tools/list", timeout=180)
        started = time.monotonic() - begin
        if text_of(session.call_send({"r": "1"}, timeout=180)).strip() != "[1] 1":
            raise SystemExit("unexpected first result")
        first = time.monotonic() - begin
        trips = []
        for _ in range(cells):
            at = time.monotonic()
            text_of(session.call_send({"r": "NULL"}, timeout=60))
            trips.append(time.monotonic() - at)
        closing = time.monotonic()
        status, _, err = session.close(timeout=60)
        if status != 0:
            raise SystemExit(f"serve exited with {status}: {err.decode(errors='replace')}")
        return first, trips, time.monotonic() - closing, started
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cells", type=int, default=200)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    tarvick = build / "stage" / "bin" / "tarvick"
    pin_serve_for_benchmark(build)

    given = os.environ.get("DOCKER_HOST")
    daemon = None
    if docker_daemon.answers(given):
        docker_host = given or "unix:///var/run/docker.sock"
    else:
        daemon = docker_daemon.Daemon(build / "docker")
        daemon.start()
        docker_host = daemon.docker_host
    try:
        image = docker_daemon.base_image(tarvick, docker_host, build / "docker" / "image-work")
        env = docker_daemon.client_env(docker_host)
        env.pop("TARVICK_LANGUAGES", None)
        serve_r_home = os.environ.get("TARVICK_TEST_SERVE_R_HOME")
        host_env = dict(env, R_HOME=serve_r_home) if serve_r_home and "R_HOME" not in env else env
        results = {"docker": [], "host": []}
        with tempfile.TemporaryDirectory(prefix="tarvick-docker-target-bench-") as scratch:
            for i in range(args.runs):
                # Alternated, so that load on the machine falls on both alike.
                target_dir = pathlib.Path(scratch) / f"docker-{i}"
                host_dir = pathlib.Path(scratch) / f"host-{i}"
                target_dir.mkdir()
                host_dir.mkdir()
                docker_project(target_dir, image, build / "stage")
                results["docker"].append(session_run(tarvick, target_dir, env, args.cells))
                results["host"].append(session_run(tarvick, host_dir, host_env, args.cells))
        print(f"load average {os.getloadavg()[0]:.1f}, {args.runs} runs of {args.cells} cells:")
        for where, runs in results.items():
            firsts = [run[0] for run in runs]
            trips = [trip for run in runs for trip in run[1]]
            exits = [run[2] for run in runs]
            starts = [run[3] for run in runs]
            print(f"  {where}: client built (probe) median {statistics.median(starts):.3f} s; "
                  f"first R result median {statistics.median(firsts):.3f} s "
                  f"(min {min(firsts):.3f}, max {max(firsts):.3f}); "
                  f"NULL round trip p50 {1000 * percentile(trips, 0.5):.2f} ms, "
                  f"p99 {1000 * percentile(trips, 0.99):.2f} ms; "
                  f"exit after end of input median {statistics.median(exits):.3f} s")
    finally:
        if daemon is not None:
            daemon.stop()


if __name__ == "__main__":
    main()
