#!/usr/bin/python3
"""The server's memory over a session of large cells, through `tarvick serve
--no-sandbox` with its session record on: R cells whose source is a long
string literal (by default 2000 of 4 KiB, then 4 of 8 MiB), one after
another. Reports the server's own resident size (VmRSS, and RssAnon: its
heap, which is what cells' sources would occupy) from /proc/<pid>/status
after the first cell (the worker started), after the small cells and after
the large ones, and checks that the session's `transcript.qmd` holds every
cell.

    bench/serve_cells_memory_bench.py [--build DIR] [--cells N] [--cell-kib N] [--large N] [--large-mib N]
"""

import argparse
import pathlib
import sys

from send_bench import ROOT, send, served

sys.path.insert(0, str(ROOT / "tests" / "tools"))
from r_homes import pin_serve_for_benchmark  # noqa: E402


def server_memory(pid):
    """VmRSS and RssAnon of one process, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value
    return int(fields["VmRSS"].split()[0]), int(fields["RssAnon"].split()[0])


def cell(index, size):
    """An R cell of `size` bytes that shows nothing."""
    head = f'invisible("{index:08d}'
    return head + "a" * (size - len(head) - 2) + '")'


def show(label, now, start):
    rss, anon = now
    print(f"{label}: VmRSS {rss} KiB ({(rss - start[0]) / 1024:+.1f} MiB, {(rss - start[0]) / start[0] * 100:+.0f}%), "
          f"RssAnon {anon} KiB ({(anon - start[1]) / 1024:+.1f} MiB)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--cells", type=int, default=2000)
    parser.add_argument("--cell-kib", type=int, default=4)
    parser.add_argument("--large", type=int, default=4)
    parser.add_argument("--large-mib", type=int, default=8)
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    pin_serve_for_benchmark(pathlib.Path(args.build))

    with served(tarvick) as session:
        pid = session.process.pid
        send(session, {"r": "NULL"})
        start = server_memory(pid)
        print(f"after the first cell: VmRSS {start[0]} KiB, RssAnon {start[1]} KiB")
        for index in range(args.cells):
            send(session, {"r": cell(index, args.cell_kib * 1024)})
        show(f"after {args.cells} cells of {args.cell_kib} KiB", server_memory(pid), start)
        for index in range(args.large):
            send(session, {"r": cell(args.cells + index, args.large_mib << 20)})
        show(f"after {args.large} more of {args.large_mib} MiB", server_memory(pid), start)
        # A poll's record waits for the document change of the reply before it.
        send(session, {})
        (run,) = list((pathlib.Path(session.cwd) / ".agents" / "tarvick" / "sessions").iterdir())
        document = run / "transcript.qmd"
        shown = document.read_bytes().count(b'invisible("')
        assert shown == args.cells + args.large, shown
        print(f"transcript.qmd: {shown} cells, {document.stat().st_size >> 20} MiB")


if __name__ == "__main__":
    main()
