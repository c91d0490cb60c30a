#!/usr/bin/python3
"""A worker's relay stream through the in-target launcher beside the bare
relay, in one run: `tarvick ssh-launch` (direct mode: a bootstrap frame, then
relay commands passed through raw, the relay's events back in data frames)
and `tarvick worker-relay tarvick worker` started the way the server starts a
local worker without sandbox.

    bench/launcher_bench.py [ROUND_TRIPS, default 2000] [MEGABYTES, default 200]

For each path: a trivial R cell (`NULL`) from `evaluate` to `completed`, p50
and p99; and MEGABYTES of console output (`cat` of 1 MB strings) from
`evaluate` to `completed`, in MB/s. The two paths alternate, three rounds.
Needs R with its shared library."""

import json
import os
import pathlib
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TARVICK = pathlib.Path(os.environ.get("TARVICK_BUILD_DIR", ROOT / "build")) / "stage" / "bin" / "tarvick"


class Path:
    """One relay stream: raw event lines (bare) or typed frames (launcher)."""

    def __init__(self, framed: bool, workspace: str):
        self.framed = framed
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TARVICK_", "RETICULATE_"))}
        env.setdefault("R_HOME", "/usr/lib/R")
        if framed:
            command = [str(TARVICK), "ssh-launch"]
        else:
            command = [str(TARVICK), "worker-relay", str(TARVICK), "worker"]
            env.update(TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="0", RETICULATE_USE_MANAGED_VENV="no")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                        stderr=subprocess.DEVNULL if framed else None,
                                        cwd=workspace)
        self.fd = self.process.stdout.fileno()
        self.raw = b""       # bytes read, not yet parsed into frames
        self.stream = b""    # the relay's own output
        if framed:
            record = {"version": 3, "build": "0.0.4", "workspace": workspace, "policy": {}, "writable_roots": [],
                      "no_sandbox": True}
            payload = json.dumps(record).encode()
            self.process.stdin.write(struct.pack(">I", len(payload)) + payload)
            self.process.stdin.flush()
        self.wait_for("ready")

    def fill(self):
        ready, _, _ = select.select([self.fd], [], [], 120)
        if not ready:
            raise SystemExit("no output within 120 s")
        chunk = os.read(self.fd, 1 << 20)
        if not chunk:
            raise SystemExit("the stream ended early")
        if not self.framed:
            self.stream += chunk
            return
        self.raw += chunk
        while len(self.raw) >= 5:
            kind, length = self.raw[0], struct.unpack(">I", self.raw[1:5])[0]
            if len(self.raw) < 5 + length:
                break
            if kind == 2:
                self.stream += self.raw[5:5 + length]
            elif kind == 3:
                raise SystemExit(f"launcher retired early: {self.raw[5:5 + length]!r}")
            self.raw = self.raw[5 + length:]

    def events(self):
        while True:
            while b"\n" in self.stream:
                line, self.stream = self.stream.split(b"\n", 1)
                yield json.loads(line)
            self.fill()

    def wait_for(self, kind):
        output = 0
        for event in self.events():
            if event["kind"] == "console_output":
                output += len(event["data"])
            if event["kind"] == kind:
                return output

    def evaluate(self, source):
        message = json.dumps({"kind": "evaluate", "language": "r", "source": source}) + "\n"
        self.process.stdin.write(message.encode())
        self.process.stdin.flush()
        return self.wait_for("completed")

    def close(self):
        """Ends the input as the server does at shutdown and reads the stream
        to its end: the launcher's ends with its retirement report."""
        self.process.stdin.close()
        rest = self.process.stdout.read()
        self.process.wait(timeout=30)
        if self.framed:
            data = self.raw + rest
            while len(data) > 5 + struct.unpack(">I", data[1:5])[0]:
                data = data[5 + struct.unpack(">I", data[1:5])[0]:]
            assert data[0] == 3, data[:64]
            return json.loads(data[5:])
        return None


def measure(path: Path, trips: int, megabytes: int):
    times = []
    for _ in range(trips):
        started = time.perf_counter()
        path.evaluate("NULL")
        times.append(time.perf_counter() - started)
    times.sort()
    started = time.perf_counter()
    received = path.evaluate(f'for (i in 1:{megabytes}) cat(strrep("a", 1e6))')
    elapsed = time.perf_counter() - started
    assert received == megabytes * 1_000_000, received
    return statistics.median(times), times[int(len(times) * 0.99)], megabytes / elapsed


def main():
    trips = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with tempfile.TemporaryDirectory(prefix="tarvick-launcher-bench-") as workspace:
        for round_number in range(1, 4):
            for framed in (False, True):
                path = Path(framed, workspace)
                p50, p99, rate = measure(path, trips, megabytes)
                report = path.close()
                name = f"through ssh-launch (retired {report})" if framed else "bare relay"
                print(f"round {round_number} {name}: round trip p50 {p50 * 1e6:7.0f} us  p99 {p99 * 1e6:7.0f} us  "
                      f"output {rate:6.0f} MB/s")
    print(f"load average: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
