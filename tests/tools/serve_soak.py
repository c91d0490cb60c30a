"""A soak of `tarvick serve` through MCP: one session over stdio, driven by a
seeded random mix of `send` calls: R, Python and SQL cells that print lines
tagged `soak-<cell>-<line>` (some sleep between lines past the call's
`timeout_ms`, so that the rest of their output comes through polls), empty
polls, interrupts while a cell runs and while none does, cells sent while
another runs, and restarts: plain, with requirements the resolver stand-ins
prepare, and with requirements whose resolution fails.

What it checks, failing with the tail of the call history:
1. every tagged line arrives once, in order: all lines of a cell that ran to
   completion undisturbed, and a beginning of those of a cell that was
   interrupted or whose worker was restarted; none of a refused cell, and
   none after the reply that ended its cell;
2. no poll and no cell call returns more than 200 ms after its `timeout_ms`,
   nor an interrupt more than 200 ms after its grace of 100 ms and its
   `timeout_ms`;
3. the session never answers with the same state and no new output for more
   than 10 s (60 s while a language starts in a new worker), and no restart
   takes more than 30 s;
4. once its input is closed the server exits with 0 and no process seen
   below it while it ran is still alive.
5. an interrupt that meets a cell with at least 0.5 s of sleep (or
   Python's start) ahead stops it: the cell does not print every line.

The random draws of a step do not depend on what the session answered, so
one seed gives one sequence of choices; which of them meet a running cell
still depends on timing. Used by the end-to-end suite (a short run) and by
bench/serve_soak.py (the long one)."""

import collections
import json
import random
import re
import time

from mcp_driver import McpSession
from resolver_stand_ins import resolver_failing_for, stand_in_environment
from session_processes import DescendantWatch, still_running

TAG = re.compile(r"\bsoak-(\d+)-(\d+)\b")
RUNNING = "[running; poll with an empty send]"
STARTING = "[worker starting]"
WAITING = "[waiting for stdin]"
IDLE = "[idle]"
BUSY = "[worker is already evaluating a cell; poll without a code field]"
NOT_RUNNING = "[worker is not running]"
RESTARTED = "[starting new worker]"
STOPPED_BY_RESTART = "[active evaluation stopped by session restart request]"
STATE_LOST = "[worker stopped: in-memory state lost]"
TRANSIENT = ("[worker is restarting]", "[worker is shutting down]")
NOT_RESTARTED = "; the worker was not restarted"
# The package the stand-in resolver cannot find, and those it prepares.
FAILING_PACKAGE = "nonesuch"
PACKAGES = ("tibble", "cli", "glue", "withr")
# Restarts take these turns; whether a step restarts depends on its draw
# alone, so a seed gives each kind of restart a fixed number of times.
RESTARTS = ("plain", "failing", "requirements", "plain")

OVERSHOOT_BOUND = 0.2
INTERRUPT_GRACE = 0.1
# A restart, which no timeout_ms bounds: stopping the worker, resolving
# requirements, and starting the new one.
RESTART_BOUND = 30.0
STUCK_BOUND = 10.0
# A language's first cell in a worker waits for it to start (R's Python
# bridge, DuckDB) before printing anything.
LANGUAGE_START_BOUND = 60.0
# How long any one call may take before the client gives up on it.
CALL_DEADLINE = 120.0
# End of input to exit: the retirement bound with a margin for a loaded
# machine; then the session's processes have this long to be gone.
EXIT_BOUND = 10.0
REAP_BOUND = 5.0
# An interrupt that met a cell with this much sleeping still ahead of it,
# after which the cell printed every line, did not stop it.
IGNORED_INTERRUPT_LEFT = 0.5
PYTHON_START = 1.0


class SoakFailure(AssertionError):
    pass


def source_of(language, number, lines, pause):
    """A cell that prints `lines` lines tagged with its number, pausing
    `pause` seconds after each (SQL cells do not pause). The tags are built
    at run time, so the source itself (which an error may quote) holds
    none."""
    if language == "r":
        sleep = f"; Sys.sleep({pause})" if pause else ""
        return f"for (k in 1:{lines}) {{ cat(sprintf('soak-{number}-%d\\n', k)){sleep} }}"
    if language == "python":
        sleep = f"\n    time.sleep({pause})" if pause else ""
        return f"import time\nfor k in range(1, {lines + 1}):\n    print(f'soak-{number}-{{k}}', flush=True){sleep}"
    return f"select 'soak-{number}-' || i as line from range(1, {lines + 1}) t(i) order by i"


class Cell:
    def __init__(self, number, language, lines, pause):
        self.number = number
        self.language = language
        self.lines = lines
        self.pause = pause
        self.received = []
        self.state = "active"  # active, finished, refused
        self.disturbed = False
        # The most sleeping a cell still had ahead of it when an interrupt
        # came, as far as the client knew.
        self.left_at_interrupt = 0.0


class Soak:
    def __init__(self, tarvick, cwd, env, seed):
        self.rng = random.Random(seed)
        self.seed = seed
        self.mcp = McpSession(tarvick, cwd, env=env)
        self.watch = DescendantWatch(self.mcp.process.pid, interval=0.1)
        self.history = collections.deque(maxlen=25)
        self.calls = 0
        self.cells = {}
        self.active = None
        self.kinds = collections.Counter()
        self.restarts = 0
        self.max_overshoot = 0.0
        # The longest call of each kind, and its line in the history.
        self.max_wall = {}
        # Languages that printed in the current worker.
        self.started_languages = {"r"}
        self.state_key = None
        self.state_since = time.monotonic()

    # -- failures

    def fail(self, what):
        tail = "\n".join(self.history)
        raise SoakFailure(f"seed {self.seed}, call {self.calls}: {what}\nlast calls:\n{tail}")

    # -- calls

    def call(self, kind, arguments):
        """One `send`; its text, whether it is an error, and its wall time."""
        self.calls += 1
        began = time.monotonic()
        try:
            answer = self.mcp.call_send(arguments, timeout=CALL_DEADLINE)
        except (TimeoutError, EOFError) as error:
            self.history.append(f"#{self.calls} {kind} {json.dumps(arguments)} -> {error}")
            self.fail(f"{kind}: {error}")
        wall = time.monotonic() - began
        self.watch.sample()
        if "error" in answer:
            self.history.append(f"#{self.calls} {kind} {json.dumps(arguments)} -> {answer!r}")
            self.fail(f"{kind}: a JSON-RPC error")
        result = answer["result"]
        text = "".join(item["text"] for item in result["content"] if item["type"] == "text")
        self.history.append(f"#{self.calls} {kind} {json.dumps(arguments)} {wall * 1000:.0f} ms "
                            f"error={result['isError']} -> {text!r}")
        self.kinds[kind] += 1
        if kind.startswith(("cell", "poll", "interrupt")):
            # An interrupt waits its grace before it looks at the cell.
            overshoot = wall - arguments["timeout_ms"] / 1000 - (INTERRUPT_GRACE if "control" in arguments else 0)
            self.max_overshoot = max(self.max_overshoot, overshoot)
            if overshoot > OVERSHOOT_BOUND:
                self.fail(f"{kind} returned {overshoot * 1000:.0f} ms after its timeout_ms")
        elif kind.startswith("restart") and wall > RESTART_BOUND:
            self.fail(f"{kind} took {wall:.1f} s")
        if wall > self.max_wall.get(kind, (0.0, ""))[0]:
            self.max_wall[kind] = (wall, self.history[-1])
        return text, result["isError"]

    # -- what replies hold

    def take_lines(self, text):
        """Books the tagged lines of a reply; whether there were any."""
        found = False
        for match in TAG.finditer(text):
            number, line = int(match.group(1)), int(match.group(2))
            cell = self.cells.get(number)
            if cell is None or cell.state == "refused":
                self.fail(f"line {line} of cell {number}, which never ran")
            if cell.state == "finished":
                self.fail(f"line {line} of cell {number} after the reply that ended it")
            if line != len(cell.received) + 1:
                self.fail(f"line {line} of cell {number} after lines {cell.received}")
            cell.received.append(line)
            self.started_languages.add(cell.language)
            found = True
        return found

    def finish_active(self):
        cell, self.active = self.active, None
        cell.state = "finished"
        complete = cell.received == list(range(1, cell.lines + 1))
        if complete and cell.left_at_interrupt >= IGNORED_INTERRUPT_LEFT:
            self.fail(f"cell {cell.number} printed every line although an interrupt met it with "
                      f"{cell.left_at_interrupt:.1f} s of its sleep ahead")
        if not cell.disturbed and cell.received != list(range(1, cell.lines + 1)):
            self.fail(f"cell {cell.number} ran to completion but printed lines {cell.received} "
                      f"of {cell.lines}")

    def settle(self, status_now):
        """After a reply that says where the active cell stands."""
        if self.active is None:
            return
        if status_now in (RUNNING, STARTING):
            return
        if status_now == WAITING:
            self.fail("a cell waits for stdin, which none reads")
        self.finish_active()

    def note_progress(self, status_now, progressed):
        """The stuck check: the same state with no new output."""
        key = (status_now, self.active.number if self.active else None)
        now = time.monotonic()
        if progressed or key != self.state_key or self.active is None:
            self.state_key, self.state_since = key, now
            return
        bound = STUCK_BOUND
        cell = self.active
        if cell is not None and not cell.received and cell.language not in self.started_languages:
            bound = LANGUAGE_START_BOUND
        if now - self.state_since > bound:
            self.fail(f"no progress for {now - self.state_since:.1f} s in state {key}")

    # -- steps

    def step(self):
        rng = self.rng
        # Every draw of a step, whatever the step turns out to be.
        roll = rng.random()
        language = rng.choice(["r", "r", "python", "sql"])
        lines = rng.randint(1, 6)
        pause = rng.choice([0, 0, 0.05, 0.1, 0.2, 0.4])
        cell_timeout = rng.choice([0, 50, 200, 500, 1000, 3000])
        poll_timeout = rng.choice([0, 100, 300, 1000, 2000])
        package = rng.choice(PACKAGES)
        if self.active is not None:
            if roll < 0.68:
                self.poll(poll_timeout)
            elif roll < 0.84:
                self.interrupt(poll_timeout)
            elif roll < 0.94:
                self.cell(language, lines, pause, cell_timeout)
            else:
                self.restart(package)
        else:
            if roll < 0.74:
                self.cell(language, lines, pause, cell_timeout)
            elif roll < 0.84:
                self.poll(poll_timeout)
            elif roll < 0.94:
                self.interrupt(poll_timeout)
            else:
                self.restart(package)

    def cell(self, language, lines, pause, timeout):
        number = len(self.cells) + 1
        cell = Cell(number, language, lines, 0 if language == "sql" else pause)
        self.cells[number] = cell
        busy = self.active is not None
        kind = "cell_" + language + ("_beside_running" if busy else "")
        arguments = {language: source_of(language, number, cell.lines, cell.pause), "timeout_ms": timeout}
        text, error = self.call(kind, arguments)
        if busy and text == BUSY and error:
            cell.state = "refused"
            self.note_progress(RUNNING, False)
            return
        # Accepted: a cell still active as far as the client knew had ended.
        lines_before = self.take_lines(text)
        if busy:
            self.finish_active()
        self.active = cell
        status_now = status(text)
        if error and status_now is None:
            self.fail("a cell that nothing disturbed failed")
        self.settle(status_now)
        self.note_progress(status_now, lines_before)

    def poll(self, timeout):
        kind = "poll" if self.active else "poll_idle"
        text, error = self.call(kind, {"timeout_ms": timeout})
        progressed = self.take_lines(text)
        status_now = status(text)
        if error and text in TRANSIENT:
            # Another call's control still holds the session.
            self.note_progress(text, progressed)
            return
        if self.active is None and status_now != IDLE:
            self.fail("a poll with no cell running did not end in [idle]")
        if self.active is not None and not self.active.disturbed and error:
            self.fail("a poll of a cell that nothing disturbed failed")
        self.settle(status_now)
        self.note_progress(status_now, progressed)

    def interrupt(self, timeout):
        kind = "interrupt" if self.active else "interrupt_idle"
        if self.active:
            cell = self.active
            cell.disturbed = True
            left = (cell.lines - len(cell.received)) * cell.pause
            if cell.language == "python" and "python" not in self.started_languages:
                # Python's start in a new worker takes seconds.
                left += PYTHON_START
            cell.left_at_interrupt = max(cell.left_at_interrupt, left)
        text, error = self.call(kind, {"control": "interrupt", "timeout_ms": timeout})
        if text == NOT_RUNNING:
            self.fail("an interrupt found no worker in a session that has one")
        progressed = self.take_lines(text)
        status_now = status(text)
        if self.active is None and status_now != IDLE:
            self.fail("an interrupt with no cell running did not end in [idle]")
        self.settle(status_now)
        self.note_progress(status_now, progressed)

    def restart(self, package):
        restart_kind = RESTARTS[self.restarts % len(RESTARTS)]
        self.restarts += 1
        kind = "restart_" + restart_kind
        arguments = {"control": "restart"}
        if restart_kind != "plain":
            arguments["requirements"] = {"r": [FAILING_PACKAGE if restart_kind == "failing" else package]}
        text, error = self.call(kind, arguments)
        if restart_kind == "failing":
            expected = (f"R package resolution failed with exit status: 1: error: {FAILING_PACKAGE} is not in "
                        f"the index{NOT_RESTARTED}")
            if (text, error) != (expected, True):
                self.fail("a restart whose requirements cannot be resolved did not say so")
            # The old worker and whatever it runs go on.
            self.note_progress(RUNNING if self.active else IDLE, False)
            return
        progressed = self.take_lines(text)
        if error or not text.endswith(RESTARTED + "\n" + IDLE):
            self.fail("a restart did not end in a new idle worker")
        if self.active is not None:
            self.active.disturbed = True
            if STATE_LOST not in text and STOPPED_BY_RESTART not in text:
                self.fail("a restart during a cell did not say it was stopped")
            self.finish_active()
        if text.count(STATE_LOST) > 1:
            self.fail("a restart said more than once that state was lost")
        self.started_languages = {"r"}
        self.note_progress(IDLE, progressed)

    def drain(self):
        """Polls until no cell is active, within a deadline."""
        deadline = time.monotonic() + LANGUAGE_START_BOUND
        while self.active is not None:
            if time.monotonic() > deadline:
                self.fail("the last cell did not end")
            self.poll(2000)

    def close(self):
        """Ends the input; the server must exit 0 and leave nothing behind."""
        began = time.monotonic()
        try:
            status_code, _, err = self.mcp.close(timeout=EXIT_BOUND)
        except Exception as error:  # noqa: BLE001 - any way of not exiting is the failure
            self.fail(f"the server did not exit within {EXIT_BOUND} s of its input closing: {error!r}")
        exited = time.monotonic() - began
        seen = self.watch.stop()
        if status_code != 0:
            self.fail(f"the server exited with {status_code}: {err.decode(errors='replace')[-2000:]}")
        deadline = time.monotonic() + REAP_BOUND
        while still_running(seen) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = still_running(seen)
        if left:
            self.fail(f"processes of the session outlived the server: {[command_of(pid) for pid in left]}")
        return exited, len(seen)

    def kill(self):
        self.watch.stop()
        if self.mcp.process.poll() is None:
            self.mcp.process.kill()
            self.mcp.process.wait()


def status(text):
    """The state marker a reply ends with, or None for a finished cell."""
    for marker in (RUNNING, STARTING, WAITING, IDLE):
        if text.endswith(marker):
            return marker
    return None


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return f"{pid}: " + cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return f"{pid}: gone"


def soak_environment(tmp_path):
    """The stand-in resolver (which fails for FAILING_PACKAGE) and the
    host's Python for Python cells: nothing is fetched."""
    env, bin_dir = stand_in_environment(tmp_path, ["uv"])
    resolver_failing_for(bin_dir, FAILING_PACKAGE)
    env["RETICULATE_PYTHON"] = "/usr/bin/python3"
    return env


def run_soak(tarvick, sends, seed, tmp_path, progress=None):
    """Runs `sends` random `send` calls after a first cell (the built-in
    environment preparation and the first worker); returns a summary dict.
    Raises SoakFailure on any violation."""
    began = time.monotonic()
    soak = Soak(tarvick, tmp_path, soak_environment(tmp_path), seed)
    try:
        soak.mcp.initialize()
        text, error = soak.call("warm_up", {"r": "cat('ready\\n')"})
        if (text, error) != ("ready\n", False):
            soak.fail("the first cell did not run")
        soak.kinds.pop("warm_up")
        soak.max_wall.pop("warm_up")
        for number in range(sends):
            soak.step()
            if progress and (number + 1) % 50 == 0:
                progress(number + 1, soak.kinds)
        soak.drain()
        exited, processes = soak.close()
    finally:
        soak.kill()
    cells = [cell for cell in soak.cells.values() if cell.state != "refused"]
    return {
        "sends": soak.calls - 1,
        "kinds": dict(sorted(soak.kinds.items())),
        "cells run": len(cells),
        "cells cut short": sum(1 for cell in cells if len(cell.received) < cell.lines),
        "lines": sum(len(cell.received) for cell in cells),
        "max overshoot ms": round(soak.max_overshoot * 1000),
        "max wall ms": {kind: round(wall * 1000) for kind, (wall, _) in sorted(soak.max_wall.items())},
        "slowest calls": {kind: call for kind, (_, call) in sorted(soak.max_wall.items())},
        "exit s": round(exited, 2),
        "processes seen": processes,
        "wall s": round(time.monotonic() - began, 1),
    }
