#!/usr/bin/python3
"""Docker container benchmark: what one owned container costs a Docker
worker on a real Docker Engine, step by step as the owner takes them (through
the `docker_container_probe` test tool): resolving the target (context and
image inspection), creating the container with the staged tree mounted
read-only, starting it attached until a trivial R script has printed its
result, and the confirmed retirement (stop, removal, listing); beside the
same R script run directly on the host.

Uses the daemon at DOCKER_HOST when one answers, else starts one under
build/docker (and stops it afterwards); makes the tests' base image when
the daemon lacks it.

    bench/docker_container_bench.py [--build DIR] [--runs N]
"""

import argparse
import json
import os
import pathlib
import selectors
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))

import docker_daemon  # noqa: E402

R_SCRIPT = "cat(1 + 1, '\\n')"


def read_line(process, selector, deadline_seconds=120):
    if not selector.select(timeout=deadline_seconds):
        raise SystemExit(f"no answer from the probe within {deadline_seconds} s")
    line = process.stdout.readline()
    if not line:
        raise SystemExit(f"the probe ended: {process.stderr.read()}")
    return json.loads(line), time.monotonic()


def container_run(probe, env, target, name):
    begin = time.monotonic()
    process = subprocess.Popen([str(probe), json.dumps(target), name], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    created, created_at = read_line(process, selector)
    if "created" not in created:
        raise SystemExit(f"creation failed: {created}")
    output, output_at = read_line(process, selector)
    if output.get("output", "").strip() != "2":
        raise SystemExit(f"unexpected output: {output}")
    retire_begin = time.monotonic()
    process.stdin.write("retire\n")
    process.stdin.flush()
    retired, retired_at = read_line(process, selector)
    if retired != {"retired": True}:
        raise SystemExit(f"retirement failed: {retired}")
    process.wait(timeout=60)
    return {
        "resolve and create": created_at - begin,
        "attached start to R result": output_at - created_at,
        "first R result (total)": output_at - begin,
        "retirement": retired_at - retire_begin,
    }


def host_run():
    begin = time.monotonic()
    done = subprocess.run(["Rscript", "-e", R_SCRIPT], capture_output=True, text=True, timeout=120, check=True)
    assert done.stdout.strip() == "2"
    return time.monotonic() - begin


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    probe = build / "test-tools" / "docker_container_probe"
    tarvick = build / "stage" / "bin" / "tarvick"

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
        target = {
            "compute": {"kind": "docker", "image": image, "pull": "never",
                        "mounts": [{"source": str(build / "stage"), "target": "/opt/tarvick",
                                    "access": "read_only"}]},
            "command": ["/bin/sh", "-c", f"Rscript -e \"{R_SCRIPT}\"", "sh"],
        }
        container, host = [], []
        for i in range(args.runs):
            # Alternated, so that load on the machine falls on both alike.
            container.append(container_run(probe, env, target, f"tarvick-bench-{os.getpid()}-{i}"))
            host.append(host_run())
        print(f"load average {os.getloadavg()[0]:.1f}, {args.runs} runs, seconds (median, min, max):")
        for step in container[0]:
            values = [run[step] for run in container]
            print(f"  container {step}: {statistics.median(values):.3f} {min(values):.3f} {max(values):.3f}")
        print(f"  host Rscript: {statistics.median(host):.3f} {min(host):.3f} {max(host):.3f}")
    finally:
        if daemon is not None:
            daemon.stop()


if __name__ == "__main__":
    main()
