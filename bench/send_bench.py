#!/usr/bin/python3
"""The `send` tool through the whole stack: an MCP client over stdio, the
server, the relay and the R worker, and back.

- round trip: `{"r":"NULL"}` sent one after another (after a warm-up), p50
  and p99; with `--kernels`, beside an `execute_request` of `NULL` to a
  Jupyter IRkernel and of `None` to an ipykernel in the same run (install
  them with bench/setup_kernels.sh). The sides take turns round by round
  (Tarvick, IRkernel, ipykernel, Tarvick, ...), so that a change in the
  machine's load falls on all of them alike, and each side's client does the
  same kind of work: it writes the request, blocks reading until the answer
  is whole, and decodes it. The kernels are driven by a plain client over
  blocking ZeroMQ sockets (send `execute_request`, read iopub until the
  request's idle status, read its shell reply), not by jupyter_client's
  `execute_interactive`, whose event loop per call costs more than the
  kernel's own round trip. Each round takes the sides in a new (seeded)
  order, since a side's time depends on which one ran just before it. With
  `--before DIR` the
  server of another build (an earlier one) takes its turns too;
- cold start: from starting `serve` to the first R result, beside
  `R --vanilla -e 'q()'`, alternately;
- memory: resident size of the server and its worker after 100 trivial cells
  and after 10000.

    bench/send_bench.py [--build DIR] [--sends N] [--starts N] [--cells N] [--kernels] [--round-trip-only] [--before DIR]
"""

import argparse
import contextlib
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "tools"))
from mcp_driver import McpSession  # noqa: E402
from r_homes import pin_serve_for_benchmark  # noqa: E402

ENV = {"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}


def percentiles(samples):
    ordered = sorted(samples)
    return ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def send(session, arguments):
    answer = session.call_send(arguments, timeout=120)
    assert "result" in answer and not answer["result"]["isError"], answer
    return answer


def resident_kib(root_pid):
    """Resident size of a process and all its descendants, in KiB."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    table[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    tree, frontier = {root_pid}, {root_pid}
    while frontier:
        frontier = {pid for pid, parent in table.items() if parent in frontier}
        tree |= frontier
    total = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


@contextlib.contextmanager
def served(tarvick):
    """A served session in a scratch directory, closed cleanly afterwards."""
    with tempfile.TemporaryDirectory() as directory:
        session = McpSession(tarvick, directory, env=ENV)
        session.initialize()
        yield session
        status, _, err = session.close()
        assert status == 0, err


class KernelSide:
    """A Jupyter kernel driven by a plain client: blocking ZeroMQ sockets and
    jupyter_client's message signing, with no event loop in between."""

    def __init__(self, name, code):
        import jupyter_client
        import zmq
        self.name, self.code, self.zmq = name, code, zmq
        self.manager = jupyter_client.KernelManager(kernel_name=name)
        self.manager.start_kernel()
        info = self.manager.get_connection_info()
        self.session = jupyter_client.session.Session(key=info["key"], signature_scheme=info["signature_scheme"])
        self.context = zmq.Context()
        address = "%s://%s:%%d" % (info["transport"], info["ip"])
        self.shell = self.context.socket(zmq.DEALER)
        self.shell.connect(address % info["shell_port"])
        self.iopub = self.context.socket(zmq.SUB)
        self.iopub.setsockopt(zmq.SUBSCRIBE, b"")
        self.iopub.connect(address % info["iopub_port"])
        self._wait_ready()

    def _receive(self, socket, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or not socket.poll(int(left * 1000) + 1):
            raise TimeoutError(f"kernel {self.name} did not answer in time")
        _, message = self.session.recv(socket, mode=0)
        return message

    def _wait_ready(self, limit=60):
        """Until the kernel answers on its shell and its iopub reaches us (a
        subscription takes a moment to connect)."""
        deadline = time.monotonic() + limit
        while True:
            request = self.session.send(self.shell, "kernel_info_request")
            reply = self._receive(self.shell, deadline)
            while reply["parent_header"].get("msg_id") != request["header"]["msg_id"]:
                reply = self._receive(self.shell, deadline)
            if self.iopub.poll(200):
                while self.iopub.poll(0):
                    self.iopub.recv_multipart()
                return

    def round(self, limit=60):
        deadline = time.monotonic() + limit
        began = time.perf_counter()
        request = self.session.send(self.shell, "execute_request",
                                    {"code": self.code, "silent": False, "store_history": True,
                                     "user_expressions": {}, "allow_stdin": False, "stop_on_error": True})
        msg_id = request["header"]["msg_id"]
        while True:
            message = self._receive(self.iopub, deadline)
            if (message["parent_header"].get("msg_id") == msg_id and message["msg_type"] == "status"
                    and message["content"]["execution_state"] == "idle"):
                break
        while True:
            reply = self._receive(self.shell, deadline)
            if reply["parent_header"].get("msg_id") == msg_id:
                break
        elapsed = time.perf_counter() - began
        assert reply["content"]["status"] == "ok", reply["content"]
        return elapsed

    def close(self):
        self.shell.close(linger=0)
        self.iopub.close(linger=0)
        self.context.term()
        self.manager.shutdown_kernel(now=True)


def kernel_sides():
    """The Jupyter kernels that start, each with its trivial cell."""
    try:
        import jupyter_client  # noqa: F401
        import zmq  # noqa: F401
    except ImportError:
        print("jupyter_client is missing: run bench/setup_kernels.sh", file=sys.stderr)
        return []
    sides = []
    for name, code in (("ir", "NULL"), ("python3", "None")):
        try:
            sides.append(KernelSide(name, code))
        except Exception as error:  # noqa: BLE001 - a kernel that is not installed is reported
            print(f"kernel {name} did not start: {error}", file=sys.stderr)
    return sides


def round_trips(tarvick, sends, kernels, before=None):
    """p50 and p99 of each side, the sides taking turns round by round."""
    sides = []
    try:
        with served(tarvick) as session, \
                (served(before) if before else contextlib.nullcontext()) as earlier:
            if kernels:
                sides = kernel_sides()
            def tarvick_round(which):
                def run():
                    began = time.perf_counter()
                    send(which, {"r": "NULL"})
                    return time.perf_counter() - began
                return run

            rounds = [("tarvick", tarvick_round(session))]
            if earlier:
                rounds.append(("before", tarvick_round(earlier)))
            rounds += [(side.name, side.round) for side in sides]
            for _ in range(50):
                for _, run in rounds:
                    run()
            samples = {name: [] for name, _ in rounds}
            # Each round takes the sides in a new order: a side's time
            # depends on the one before it (a Tarvick server right after
            # another finds the processors awake), so no side may always
            # follow the same one.
            order = random.Random(1)
            for _ in range(sends):
                for name, run in order.sample(rounds, len(rounds)):
                    samples[name].append(run())
    finally:
        for side in sides:
            side.close()
    return {name: percentiles(values) for name, values in samples.items()}


def cold_start(tarvick):
    with tempfile.TemporaryDirectory() as directory:
        began = time.perf_counter()
        session = McpSession(tarvick, directory, env=ENV)
        session.initialize()
        answer = send(session, {"r": "1"})
        elapsed = time.perf_counter() - began
        assert answer["result"]["content"][0]["text"] == "[1] 1\n", answer
        status, _, err = session.close()
        assert status == 0, err
    return elapsed


def r_vanilla():
    began = time.perf_counter()
    subprocess.run(["R", "--vanilla", "-e", "q()"], check=True, capture_output=True)
    return time.perf_counter() - began


def memory(tarvick, cells):
    with served(tarvick) as session:
        for _ in range(100):
            send(session, {"r": "NULL"})
        after_100 = resident_kib(session.process.pid)
        for _ in range(cells - 100):
            send(session, {"r": "NULL"})
        after_all = resident_kib(session.process.pid)
    return after_100, after_all


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--sends", type=int, default=1000)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--cells", type=int, default=10000)
    parser.add_argument("--kernels", action="store_true")
    parser.add_argument("--round-trip-only", action="store_true", help="skip the cold start and the memory")
    parser.add_argument("--before", help="another build directory whose server takes its turns beside this one")
    args = parser.parse_args()
    tarvick = pathlib.Path(args.build) / "stage" / "bin" / "tarvick"
    pin_serve_for_benchmark(pathlib.Path(args.build))

    before = pathlib.Path(args.before) / "stage" / "bin" / "tarvick" if args.before else None
    trips = round_trips(tarvick, args.sends, args.kernels, before)
    p50, p99 = trips.pop("tarvick")
    print(f'round trip of {{"r":"NULL"}} over {args.sends} sends: p50 {p50 * 1e3:.2f} ms, p99 {p99 * 1e3:.2f} ms'
          f"; load average {os.getloadavg()[0]:.1f}")
    if "before" in trips:
        b50, b99 = trips.pop("before")
        print(f"  the build in {args.before}, interleaved: p50 {b50 * 1e3:.2f} ms, p99 {b99 * 1e3:.2f} ms")
    for name, (k50, k99) in trips.items():
        print(f"  Jupyter kernel {name}, interleaved: p50 {k50 * 1e3:.2f} ms, p99 {k99 * 1e3:.2f} ms "
              f"(Tarvick {k50 / p50:.2f} times faster at p50)")

    if args.round_trip_only:
        return
    starts, vanillas = [], []
    for _ in range(args.starts):
        starts.append(cold_start(tarvick))
        vanillas.append(r_vanilla())
    served, vanilla = statistics.median(starts), statistics.median(vanillas)
    print(f"cold start to the first R result: median {served * 1e3:.0f} ms over {args.starts}; "
          f"R --vanilla -e 'q()': {vanilla * 1e3:.0f} ms; ratio {served / vanilla:.2f}")

    after_100, after_all = memory(tarvick, args.cells)
    print(f"resident size of server and worker: {after_100} KiB after 100 cells, {after_all} KiB after "
          f"{args.cells} ({(after_all - after_100) / after_100 * 100:+.1f}%)")


if __name__ == "__main__":
    main()
