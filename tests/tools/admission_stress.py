"""A client that stresses the admission and delivery of `send` replies: it
pipelines R cells that print numbered lines, cancels some of them at random,
and checks that every printed line reaches it exactly once across all the
replies it kept (a final empty poll collects what was handed back). Like a
client whose timeout ran out, it drops the answer to a call it cancelled
before sending another: the server hands such an answer back even when it
had written it already. A
variant ends its input at a random moment instead and checks that the server
exits 0 within the drain bound and leaves no process behind.

Used by tests/e2e/test_mcp_admission.py (short runs) and
bench/serve_admission_stress.py (long runs). Standard library plus psutil."""

import json
import os
import random
import re
import select
import time

from mcp_driver import McpSession, compact

LINE = re.compile(r"\bL(\d+)-(\d+)\b")
LINES_PER_CELL = 3
# End of input to exit: the drain of at most 5 s, then the worker retired
# one second after the end of input, with a margin for a loaded machine.
EXIT_BOUND = 5 + 1 + 2
# A server that answers nothing for this long has stopped: the run fails
# then, rather than at its overall deadline. Every call answers within its
# own timeout (a cell's 30 s at most) once it runs.
STALL_SECONDS = 30


class StressFailure(AssertionError):
    pass


def _cell(index):
    return 'cat(sprintf("L%d-%%d", 1:%d), sep = "\\n"); cat("\\n")' % (index, LINES_PER_CELL)


def _texts(answer):
    result = answer.get("result")
    if not result:
        return "", True
    text = "".join(item.get("text", "") for item in result.get("content", []) if item.get("type") == "text")
    return text, bool(result.get("isError"))


class _Client:
    def __init__(self, tarvick, cwd, seed):
        self.session = McpSession(tarvick, cwd)
        self.random = random.Random(seed)
        self.buffer = b""
        self.answers = {}
        self.order = []
        self.last_answer = time.monotonic()

    def send(self, request_id, arguments):
        self.session.write(compact({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                                    "params": {"name": "send", "arguments": arguments}}) + b"\n")

    def cancel(self, request_id):
        self.session.notify("notifications/cancelled", {"requestId": request_id, "reason": "stress"})

    def pump(self, wait):
        """Reads what the server wrote within `wait` seconds."""
        out = self.session.process.stdout.fileno()
        ready, _, _ = select.select([out], [], [], wait)
        if not ready:
            return
        chunk = os.read(out, 1 << 20)
        if not chunk:
            raise StressFailure("server closed its standard output")
        self.buffer += chunk
        *lines, self.buffer = self.buffer.split(b"\n")
        for line in lines:
            answer = json.loads(line)
            if answer.get("id") in self.answers:
                raise StressFailure("two answers for id %r" % answer.get("id"))
            self.answers[answer.get("id")] = answer
            self.order.append(answer.get("id"))
            self.last_answer = time.monotonic()

    def pump_until(self, done, waiting_for, deadline):
        """Reads answers until `done()` holds. Fails, saying what it was
        waiting for (`waiting_for()`), when the run's deadline has passed or
        the server has answered nothing for STALL_SECONDS."""
        while not done():
            now = time.monotonic()
            if now > deadline:
                raise StressFailure("hang: the run's deadline passed while waiting for %s" % waiting_for())
            if now - self.last_answer > STALL_SECONDS:
                raise StressFailure("stalled: no answer for %d s while waiting for %s (%d answers so far)"
                                    % (STALL_SECONDS, waiting_for(), len(self.answers)))
            self.pump(1.0)


def descendants(pid):
    import psutil
    try:
        return psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []


REFUSED_BUSY = "worker is already evaluating a cell"
POLL_CLAIMED = "worker evaluation is already being polled"


def run(tarvick, cwd, seed, sends, pipeline=8, cancel_rate=0.1, poll_rate=0.4, end_input_at=None, timeout=600):
    """One run; returns a summary dict, raises StressFailure on a fault.
    About `poll_rate` of the sends are empty polls, the rest R cells; a cell
    sent while another still runs is refused by the worker, so the polls are
    what lets later cells in. With `end_input_at` (a send count) the input
    ends after that many sends."""
    client = _Client(tarvick, cwd, seed)
    session = client.session
    deadline = time.monotonic() + timeout
    try:
        session.initialize()
        if end_input_at is None:
            _start_worker(client, deadline)
        in_flight = set()
        cancelled = set()
        # Cancelled before any later send: an answer read for it is dropped.
        dropped = set()
        cells = {}
        for index in range(sends):
            request_id = 1000 + index
            client.pump_until(lambda: len(in_flight - set(client.answers)) < pipeline,
                              lambda: "an answer to one of %s" % sorted(in_flight), deadline)
            in_flight -= set(client.answers)
            if client.random.random() < poll_rate:
                client.send(request_id, {"timeout_ms": 200})
            else:
                cells[request_id] = index
                client.send(request_id, {"r": _cell(index), "timeout_ms": 30000})
            in_flight.add(request_id)
            if client.random.random() < cancel_rate:
                victim = client.random.choice(sorted(in_flight))
                client.cancel(victim)
                cancelled.add(victim)
                if victim == request_id:
                    dropped.add(victim)
                # A cancelled call may never be answered.
                in_flight.discard(victim)
            client.pump(0)
            in_flight -= set(client.answers)
            if end_input_at is not None and index + 1 >= end_input_at:
                return _end_input(client, deadline)
        client.pump_until(lambda: not in_flight - set(client.answers),
                          lambda: "answers to %s" % sorted(in_flight - set(client.answers)), deadline)
        _collect_until_idle(client, deadline)
        kept = {request_id: answer for request_id, answer in client.answers.items() if request_id not in dropped}
        seen = {}
        for answer in kept.values():
            for match in LINE.finditer(_texts(answer)[0]):
                key = (int(match.group(1)), int(match.group(2)))
                seen[key] = seen.get(key, 0) + 1
        twice = sorted(key for key, count in seen.items() if count > 1)
        if twice:
            raise StressFailure("lines received more than once: %s" % twice[:10])
        ran = 0
        for request_id, index in cells.items():
            printed = [j for j in range(1, LINES_PER_CELL + 1) if (index, j) in seen]
            answer = kept.get(request_id)
            refused = answer is not None and REFUSED_BUSY in _texts(answer)[0]
            if refused and printed:
                raise StressFailure("cell %d was refused yet printed %s" % (index, printed))
            # A cell that ran, answered or cancelled while running, shows every
            # line somewhere; a part of a cell is output lost.
            if printed and len(printed) != LINES_PER_CELL:
                raise StressFailure("cell %d: only lines %s were received" % (index, printed))
            if answer is not None and not _texts(answer)[1] and not printed:
                raise StressFailure("cell %d answered without error but its lines never arrived" % index)
            ran += bool(printed)
        if cells and not ran:
            raise StressFailure("no cell ran")
        status, _, err = session.close(timeout=30)
        if status != 0:
            raise StressFailure("exit status %s: %s" % (status, err))
        return {"sends": sends, "cells": len(cells), "ran": ran, "cancelled": len(cancelled),
                "dropped": len(dropped & set(client.answers)), "lines": len(seen)}
    finally:
        if session.process.poll() is None:
            for child in descendants(session.process.pid):
                child.kill()
            session.process.kill()
            session.process.wait()


def _start_worker(client, deadline):
    """Runs one cell to the end first: while the worker starts, every cell
    sent is refused as busy, and the run would test only refusals."""
    client.send(1, {"r": "invisible(0)", "timeout_ms": 60000})
    client.pump_until(lambda: 1 in client.answers, lambda: "the answer to the first cell", deadline)
    text, is_error = _texts(client.answers[1])
    if is_error:
        raise StressFailure("the first cell failed: %s" % text[:200])


def _collect_until_idle(client, deadline):
    """Empty polls until the session says it is idle, so that every reply
    handed back to the worker reaches the client. A poll refused because a
    cancelled send still waits for its cell is tried again shortly."""
    poll_id = 10 ** 9
    while True:
        if time.monotonic() > deadline:
            raise StressFailure("the session never became idle")
        client.send(poll_id, {"timeout_ms": 1000})
        client.pump_until(lambda: poll_id in client.answers, lambda: "the answer to final poll %d" % poll_id,
                          deadline)
        text, is_error = _texts(client.answers[poll_id])
        poll_id += 1
        if not is_error and text.rstrip().endswith("[idle]"):
            return
        if is_error and POLL_CLAIMED not in text:
            raise StressFailure("final poll failed: %s" % text[:200])
        if is_error:
            time.sleep(0.05)


def _end_input(client, deadline):
    """Closes the server's input now: it must exit 0 within the bound and
    leave no process behind."""
    session = client.session
    tree = descendants(session.process.pid)
    if not tree:
        raise StressFailure("no worker was running when input ended")
    closed = time.monotonic()
    status, _, err = session.close(timeout=60)
    elapsed = time.monotonic() - closed
    if status != 0:
        raise StressFailure("exit status %s after end of input: %s" % (status, err))
    if elapsed > EXIT_BOUND:
        raise StressFailure("exit took %.1f s after end of input" % elapsed)
    left = [p.pid for p in tree if p.is_running() and p.status() != "zombie"]
    if left:
        raise StressFailure("processes left behind: %s" % left)
    return {"exit_seconds": elapsed}
