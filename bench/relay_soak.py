#!/usr/bin/python3
"""Fault soak of `tarvick worker-relay`: many runs with workers that flood
output, exit at random moments, start grandchildren, ignore SIGTERM, and
write malformed or huge sideband lines, read by a host that pauses at random.

Every run must end with exactly one exit event, deliver every byte the worker
wrote before it exited (or carry a `fatal` saying how many were dropped),
leave no process of the worker's tree behind, and keep the relay's memory
under 32 MiB.

    bench/relay_soak.py [RUNS, default 200] [SEED]

The test suite runs a short version of the same soak."""

import json
import os
import random
import re
import subprocess
import sys
import time
import uuid

PY = "/usr/bin/python3"
MEMORY_LIMIT_KIB = 32 * 1024
DROPPED = re.compile(r"relay stdout stalled: dropped (\d+) bytes of worker output and (\d+) worker messages")

# Each worker ends its standard error with "total N\n", N being the bytes it
# wrote to standard output, unless it is killed first.
FLOOD = """
import os, random, sys
random.seed({seed})
size = random.randrange(1, 12_000_000)
written = 0
while written < size:
    n = min(size - written, random.choice([1, 100, 8192, 65536, 1 << 20]))
    sys.stdout.write('x' * n); written += n
sys.stdout.flush()
sys.stderr.write(f'total {{written}}\\n')
"""

RANDOM_EXIT = """
import os, random, sys, time
random.seed({seed})
end = time.monotonic() + random.random() * 1.5
written = 0
while time.monotonic() < end:
    n = random.choice([10, 4096, 50000])
    os.write(1, b'y' * n); written += n
os.write(2, f'total {{written}}\\n'.encode())
os._exit(random.choice([0, 1, 3]))
"""

GRANDCHILDREN = """
import os, subprocess, sys
for _ in range(3):
    subprocess.Popen(['sleep', '60'])
if os.fork() == 0:
    os.execvp('sleep', ['sleep', '60'])
sys.stdout.write('z' * 300000); sys.stdout.flush()
sys.stderr.write('total 300000\\n')
"""

IGNORES_TERM = """
import signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
signal.signal(signal.SIGINT, signal.SIG_IGN)
sys.stdout.write('w' * 100000); sys.stdout.flush()
time.sleep(60)
"""

MALFORMED = """
import os, sys
fd = int(os.environ['TARVICK_SIDEBAND_WRITE_FD'])
sys.stdout.write('m' * 5000); sys.stdout.flush()
os.write(fd, b'{{"kind":"ready"}}\\n{{"kind":' + b'"v' * {size} + b'\\n')
import time; time.sleep(60)
"""

HUGE = """
import json, os, sys
fd = int(os.environ['TARVICK_SIDEBAND_WRITE_FD'])
line = json.dumps({{'kind': 'console_output', 'data': 'h' * {size}}}).encode() + b'\\n'
view = memoryview(line)
while view:
    view = view[os.write(fd, view):]
sys.stderr.write('total 0\\n')
"""

KINDS = ["flood", "random_exit", "grandchildren", "ignores_term", "malformed", "huge"]


def worker_source(kind, rng):
    seed = rng.randrange(1 << 30)
    if kind == "flood":
        return FLOOD.format(seed=seed)
    if kind == "random_exit":
        return RANDOM_EXIT.format(seed=seed)
    if kind == "grandchildren":
        return GRANDCHILDREN
    if kind == "ignores_term":
        return IGNORES_TERM
    if kind == "malformed":
        return MALFORMED.format(size=rng.choice([10, 100000]))
    return HUGE.format(size=rng.choice([100000, 9_000_000]))


def marked_processes(marker):
    """Processes (not zombies) whose environment carries the marker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker.encode() not in environ.read():
                    continue
            with open(f"/proc/{entry}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        found.append(int(entry))
    return found


def relay_high_water_kib(pid):
    """The relay's own peak resident memory so far (its worker not counted)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for entry in status:
                if entry.startswith("VmHWM:"):
                    return int(entry.split()[1])
    except OSError:
        pass
    return 0


def one_run(tarvick, kind, rng, memory_limit_kib):
    """Runs one relay; gives a list of problems (empty when the run is sound)."""
    marker = f"TARVICK_SOAK_{uuid.uuid4().hex}"
    env = dict(os.environ, **{marker: "1"})
    process = subprocess.Popen([str(tarvick), "worker-relay", PY, "-c", worker_source(kind, rng)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if kind in ("ignores_term", "grandchildren") or rng.random() < 0.3:
        grace = rng.choice([0, 100, 500])
        process.stdin.write(json.dumps({"kind": "shutdown", "grace_millis": grace}).encode() + b"\n")
        process.stdin.flush()
    for _ in range(rng.choice([0, 0, 1, 5])):
        process.stdin.write(json.dumps({"kind": "interrupt", "request_id": rng.randrange(1000)}).encode() + b"\n")
    try:
        process.stdin.flush()
    except BrokenPipeError:
        pass
    out = bytearray()
    fd = process.stdout.fileno()
    high_water = 0
    while True:
        high_water = max(high_water, relay_high_water_kib(process.pid))
        if rng.random() < 0.05:
            time.sleep(rng.choice([0.05, 0.3, 0.9, 1.6, 3.0]))
        chunk = os.read(fd, rng.choice([512, 65536, 1 << 20]))
        if not chunk:
            break
        out += chunk
    process.stdin.close()
    err = process.stderr.read()
    _, status = os.waitpid(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)

    problems = []
    if out and not out.endswith(b"\n"):
        problems.append("the stream ends inside a line")
    events = []
    for raw in out.split(b"\n")[:-1] if out else []:
        try:
            events.append(json.loads(raw))
        except ValueError:
            problems.append(f"torn line {raw[:60]!r}")
    exits = [e for e in events if e["kind"] in ("worker_exited", "worker_signaled")]
    if len(exits) != 1:
        problems.append(f"{len(exits)} exit events")
    if process.returncode != 0:
        problems.append(f"relay status {process.returncode}: {err.decode(errors='replace')[:200]}")
    stdout_bytes = sum(len(e["data"]) for e in events if e["kind"] == "stdout")
    stderr_text = "".join(e["data"] for e in events if e["kind"] == "stderr")
    dropped = 0
    for e in events:
        if e["kind"] == "fatal" and (m := DROPPED.search(e["message"])):
            dropped += int(m.group(1))
    total = re.search(r"total (\d+)\n", stderr_text)
    if total and stdout_bytes + dropped != int(total.group(1)):
        problems.append(f"{stdout_bytes} of {total.group(1)} bytes arrived, {dropped} said dropped")
    if not total and exits and exits[0]["kind"] == "worker_exited" and not dropped:
        problems.append("a worker that exited lost its report without a fatal")
    if high_water > memory_limit_kib:
        problems.append(f"relay held {high_water} KiB")
    deadline = time.monotonic() + 5
    while (left := marked_processes(marker)) and time.monotonic() < deadline:
        time.sleep(0.05)
    if left:
        problems.append(f"processes left: {left}")
        for pid in left:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
    return problems


def soak(tarvick, runs, seed, memory_limit_kib=MEMORY_LIMIT_KIB):
    """Gives a list of (run, kind, problems) for the runs that failed; a
    relay whose resident size passed `memory_limit_kib` counts as failed."""
    rng = random.Random(seed)
    failed = []
    for run in range(runs):
        kind = KINDS[run % len(KINDS)]
        problems = one_run(tarvick, kind, rng, memory_limit_kib)
        if problems:
            failed.append((run, kind, problems))
    return failed


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20261214
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tarvick = os.path.join(root, "build", "stage", "bin", "tarvick")
    started = time.monotonic()
    failed = soak(tarvick, runs, seed)
    for run, kind, problems in failed:
        print(f"run {run} ({kind}): {'; '.join(problems)}")
    print(f"{runs} runs, {len(failed)} failed, {time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
