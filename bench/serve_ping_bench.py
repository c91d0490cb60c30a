#!/usr/bin/python3
"""MCP server benchmark: `ping` requests through one `tarvick serve
--no-sandbox` session, written in batches and answered as they come. Reports
the server's resident size after the first batch and its growth after all,
the time per ping and the server's thread count.

    bench/serve_ping_bench.py [--build DIR] [--pings N] [--batch N]
"""

import argparse
import pathlib
import sys
import tempfile
import time

import psutil

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
from mcp_driver import McpSession  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--pings", type=int, default=100000)
    parser.add_argument("--batch", type=int, default=1000)
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    with tempfile.TemporaryDirectory() as directory:
        session = McpSession(tarvick, directory)
        session.initialize()
        server = psutil.Process(session.process.pid)
        next_id = 10

        def batch():
            nonlocal next_id
            first = next_id
            next_id += args.batch
            session.write(b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i
                                   for i in range(first, next_id)))
            for i in range(first, next_id):
                assert session.read_line() == b'{"jsonrpc":"2.0","id":%d,"result":{}}' % i

        batch()
        baseline = server.memory_info().rss
        began = time.perf_counter()
        for _ in range(args.pings // args.batch - 1):
            batch()
        elapsed = time.perf_counter() - began
        grown = server.memory_info().rss - baseline
        threads = server.num_threads()
        status, _, err = session.close()
        assert status == 0, err
    count = args.pings - args.batch
    print(f"resident after {args.batch} pings: {baseline / 1024:.0f} KiB; growth after {args.pings}: "
          f"{grown / 1024:.0f} KiB")
    print(f"{count} pings in {elapsed:.2f} s: {elapsed / count * 1e6:.1f} us per ping; {threads} server threads")


if __name__ == "__main__":
    main()
