#!/usr/bin/python3
"""A trivial R cell (`{"r":"NULL"}`) through `serve` whose worker runs on an
SSH target, beside the same cell through `serve` whose worker runs on this
host, in one run: the sides take turns round by round, so a change in the
machine's load falls on both alike.

The SSH target is a real OpenSSH server on 127.0.0.1 with keys of its own
(tests/tools/sshd_target.py); `ssh` is the wrapper that reaches it, first on
PATH, and the target's command is this build's staged program. Both servers
run with `--no-sandbox`. Also reported: the SSH server's start-up (from
starting `serve` to the first result, the preparation session's discovery
and the first launch included).

    bench/ssh_target_bench.py [--build DIR] [--sends N]
"""

import argparse
import contextlib
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
from mcp_driver import McpSession  # noqa: E402
from sshd_target import SshdTarget, tools_missing  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
from send_bench import percentiles, send  # noqa: E402

ENV = {"RETICULATE_PYTHON": "/usr/bin/python3"}


@contextlib.contextmanager
def served(tarvick, directory, env):
    session = McpSession(tarvick, directory, env=env)
    session.initialize()
    try:
        yield session
    finally:
        status, _, err = session.close()
        assert status == 0, err


def ssh_project(directory: pathlib.Path, target: SshdTarget, tarvick: pathlib.Path):
    config = directory / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True)
    config.write_text("target:\n"
                      "  transport: {kind: ssh, host: %s}\n"
                      "  workspace: %s\n"
                      "  command: [%s]\n" % (target.alias, directory, tarvick))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--sends", type=int, default=300)
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    missing = tools_missing()
    if missing:
        sys.exit("missing OpenSSH tools: " + ", ".join(missing))

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        target = SshdTarget(scratch / "sshd")
        target.start()
        try:
            remote_dir = scratch / "remote"
            remote_dir.mkdir()
            ssh_project(remote_dir, target, tarvick)
            local_dir = scratch / "local"
            local_dir.mkdir()
            ssh_env = target.environment()
            ssh_env.update(ENV)
            local_env = dict(ENV)

            began = time.perf_counter()
            with served(tarvick, remote_dir, ssh_env) as remote, served(tarvick, local_dir, local_env) as local:
                send(remote, {"r": "NULL"})
                start_up = time.perf_counter() - began
                send(local, {"r": "NULL"})
                for _ in range(20):
                    send(remote, {"r": "NULL"})
                    send(local, {"r": "NULL"})
                samples = {"ssh": [], "host": []}
                for _ in range(args.sends):
                    for name, session in (("ssh", remote), ("host", local)):
                        t = time.perf_counter()
                        send(session, {"r": "NULL"})
                        samples[name].append((time.perf_counter() - t) * 1000)
        finally:
            target.stop()

    print(f"SSH target start-up to the first result: {start_up:.2f} s")
    ssh_p50, ssh_p99 = percentiles(samples["ssh"])
    host_p50, host_p99 = percentiles(samples["host"])
    print(f"round trip over SSH: p50 {ssh_p50:.2f} ms, p99 {ssh_p99:.2f} ms, mean {statistics.mean(samples['ssh']):.2f}")
    print(f"round trip on host:  p50 {host_p50:.2f} ms, p99 {host_p99:.2f} ms, "
          f"mean {statistics.mean(samples['host']):.2f}")
    print(f"SSH over host at p50: {ssh_p50 / host_p50:.2f} times")


if __name__ == "__main__":
    main()
