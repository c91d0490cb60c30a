#!/usr/bin/python3
"""Session-record benchmark through `tarvick serve --no-sandbox`: one R cell
prints 1 GiB (the retention limit of a cell's log) in lines of 1 MiB, polled
with empty sends until it is done. Reports the throughput from the cell's
send to its last reply, the server's resident size before the cell and the
highest seen while it ran, and checks the raw cell log: exactly the bytes
printed (size and SHA-256) and a final `cell_output` record with nothing
discarded.

    bench/serve_cell_log_bench.py [--build DIR] [--mib N] [--directory DIR]

Needs the worker client's send flow behind `serve` (a real R worker).
"""

import argparse
import hashlib
import json
import pathlib
import sys
import tempfile
import time

import psutil

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
from mcp_driver import McpSession  # noqa: E402
from r_homes import pin_serve_for_benchmark  # noqa: E402

LINE = 1024 * 1024  # bytes per printed line, its line feed included


def text_of(reply) -> str:
    return "".join(item.get("text", "") for item in reply["result"]["content"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--mib", type=int, default=1024, help="MiB printed, at most 1024 (the log's limit)")
    parser.add_argument("--directory", default=None, help="where the temporary project goes")
    args = parser.parse_args()
    if not 0 < args.mib <= 1024:
        parser.error("--mib must be 1 to 1024")
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    pin_serve_for_benchmark(pathlib.Path(args.build))
    total = args.mib * LINE
    code = f"x <- strrep('a', {LINE - 1}); for (i in seq_len({args.mib})) cat(x, '\\n', sep = '')"

    with tempfile.TemporaryDirectory(dir=args.directory) as directory:
        session = McpSession(tarvick, directory)
        session.initialize()
        server = psutil.Process(session.process.pid)
        reply = session.call_send({"r": "invisible(NULL)"}, timeout=120)  # the worker is started
        assert not reply["result"]["isError"], reply
        baseline = server.memory_info().rss
        highest = baseline
        began = time.perf_counter()
        reply = session.call_send({"r": code, "timeout_ms": 1000}, timeout=120)
        polls = 0
        while "[running; poll with an empty send]" in text_of(reply):
            highest = max(highest, server.memory_info().rss)
            reply = session.call_send({"timeout_ms": 1000}, timeout=120)
            polls += 1
        elapsed = time.perf_counter() - began
        highest = max(highest, server.memory_info().rss)
        assert not reply["result"]["isError"], text_of(reply)[:500]

        sessions = pathlib.Path(directory) / ".agents" / "tarvick" / "sessions"
        (run,) = list(sessions.iterdir())
        status, _, err = session.close()
        assert status == 0, err
        log = run / "outputs" / "call-000002.log"
        expected = hashlib.sha256()
        line = b"a" * (LINE - 1) + b"\n"
        for _ in range(args.mib):
            expected.update(line)
        kept = hashlib.sha256()
        with open(log, "rb") as f:
            while chunk := f.read(1 << 20):
                kept.update(chunk)
        size = log.stat().st_size
        records = [json.loads(x) for x in (run / "internal" / "events.jsonl").read_bytes().splitlines()]
        final = [r for r in records if r["event"] == "cell_output" and r["call_id"] == 2][-1]

    exact = size == total and kept.digest() == expected.digest()
    print(f"cell printed {total} bytes in {elapsed:.2f} s ({polls} polls): {total / elapsed / 1e6:.0f} MB/s")
    print(f"server resident: {baseline / 1024:.0f} KiB before the cell, highest {highest / 1024:.0f} KiB "
          f"(+{(highest - baseline) / 1024:.0f} KiB)")
    print(f"log: {size} bytes, sha256 {kept.hexdigest()[:16]}: {'exact' if exact else 'DIFFERENT'}; "
          f"last cell_output retained {final['retained_bytes']}, discarded {final['discarded_bytes']}")
    sys.exit(0 if exact and final["retained_bytes"] == total and final["discarded_bytes"] == 0 else 1)


if __name__ == "__main__":
    main()
