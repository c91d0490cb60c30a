"""Admission and ordered delivery of `send` replies in `tarvick serve
--no-sandbox`, driven as a client drives it: calls queue behind a reply
whose write is blocked (the client stops reading and the server's standard
output fills with `tools/list` answers), run in arrival order, can be
cancelled while queued, are refused beyond 64 queued, and are answered when
input ends. The cases that need cells run them in a real R worker, and the
stress runs pipeline cells and polls with random cancellations
(tests/tools/admission_stress.py)."""

import json
import os
import pathlib
import select
import subprocess
import time

import pytest

from conftest import require
from mcp_driver import compact, no_target_notice

INITIALIZE_PARAMS = {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}
CLOSED = {"code": -32603, "message": "MCP input closed before request execution"}
CANCELLED = {"code": -32603, "message": "request cancelled before execution"}
# `tools/list` answers of about 9 KB each: more than the 64 KiB a pipe holds.
FILLS = 16


def send(session, request_id, arguments):
    session.write(compact({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                           "params": {"name": "send", "arguments": arguments}}) + b"\n")


def fill_output(session):
    """Stops reading and fills the server's standard output; answers written
    after this wait in the server until the client reads again."""
    for i in range(FILLS):
        session.write(compact({"jsonrpc": "2.0", "id": "fill-%d" % i, "method": "tools/list"}) + b"\n")


def read_answers(session, wanted, timeout=30):
    """Reads until every wanted id is answered; returns the answers by id and
    the ids in the order their answers came."""
    answers, order = {}, []
    deadline = time.monotonic() + timeout
    while not wanted <= answers.keys():
        try:
            line = session.read_line(max(0.1, deadline - time.monotonic()))
        except (TimeoutError, EOFError) as ended:
            missing = sorted(map(str, wanted - answers.keys()))
            raise AssertionError("no answer to %s within %s s (%s); answered: %s"
                                 % (", ".join(missing), timeout, ended, order)) from None
        answer = json.loads(line)
        assert answer.get("id") not in answers, answer
        answers[answer.get("id")] = answer
        order.append(answer.get("id"))
    return answers, order


def parse_lines(data):
    """The answers in what a server wrote before it gave up writing: a line
    cut short ends at the next line feed and is not an answer."""
    answers = {}
    for line in data.split(b"\n"):
        try:
            answer = json.loads(line)
        except ValueError:
            continue
        answers[answer.get("id")] = answer
    return answers


def output_after_exit(session, timeout=10):
    """What an exited server left on its standard output and error, read
    with a deadline: a process that still holds the pipes must not hang the
    test."""
    read = {session.process.stdout.fileno(): [session._buffer], session.process.stderr.fileno(): []}
    open_ends = set(read)
    deadline = time.monotonic() + timeout
    while open_ends:
        left = deadline - time.monotonic()
        ready = select.select(list(open_ends), [], [], max(0, left))[0] if left > 0 else []
        if not ready:
            raise AssertionError("the server's standard output and error did not end within %s s of its exit; "
                                 "some process still holds them" % timeout)
        for fd in ready:
            chunk = os.read(fd, 65536)
            if chunk:
                read[fd].append(chunk)
            else:
                open_ends.discard(fd)
    return b"".join(read[session.process.stdout.fileno()]), b"".join(read[session.process.stderr.fileno()])


def text_of(answer):
    result = answer["result"]
    return "".join(item["text"] for item in result["content"] if item["type"] == "text"), result["isError"]


IDLE = ("\n[idle]", False)
FILL_IDS = {"fill-%d" % i for i in range(FILLS)}


def wait_for_record(session, request_id, what, timeout=60):
    """Waits until the session's record holds the call with this request id
    (`what` "call": the server dispatched it) or its result ("result": the
    server records a result just before the call's answer goes to the
    writer, so from then on that answer is unsettled)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        calls, results = {}, set()
        for log in pathlib.Path(session.cwd).glob(".agents/tarvick/sessions/*/internal/events.jsonl"):
            # The server may be writing the last record: only whole lines count.
            for line in log.read_bytes().split(b"\n")[:-1]:
                event = json.loads(line)
                if event["event"] == "tool_call":
                    calls[event["request_id"]] = event["call_id"]
                elif event["event"] == "tool_result":
                    results.add(event["call_id"])
        if request_id in calls and (what == "call" or calls[request_id] in results):
            return
        time.sleep(0.005)
    raise TimeoutError("no recorded %s for request %s within %s s" % (what, request_id, timeout))


def queue_behind_blocked_write(session, queued_ids, first=10, arguments=None):
    """A `send` runs while standard output is full, so its answer's write
    blocks; the sends after it queue behind that unsettled reply."""
    fill_output(session)
    send(session, first, arguments if arguments is not None else {})
    wait_for_record(session, first, "result")
    for request_id in queued_ids:
        send(session, request_id, {})
    session.wait_until_input_read()


@pytest.mark.parametrize("run", range(5))
def test_two_pipelined_polls_then_end_of_input(tarvick, tmp_path, run):
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": INITIALIZE_PARAMS}]
    lines += [{"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": "send", "arguments": {}}}
              for i in (2, 3)]
    done = subprocess.run([str(tarvick), "serve", "--no-sandbox"], cwd=tmp_path, capture_output=True, timeout=30,
                          input=b"".join(compact(line) + b"\n" for line in lines))
    assert (done.returncode, done.stderr) == (0, no_target_notice(tmp_path))
    answers = {answer["id"]: answer for answer in map(json.loads, done.stdout.splitlines())}
    assert sorted(answers) == [1, 2, 3]
    # Input ended while the calls ran: each is answered, with the idle output
    # (a reply whose write gave up comes back with the next), refused as the
    # session shuts down, or never run.
    for request_id in (2, 3):
        answer = answers[request_id]
        if "error" in answer:
            assert answer["error"] == CLOSED
            continue
        text, error = text_of(answer)
        assert (text.endswith("[idle]") and not error) or (text, error) == ("[worker is shutting down]", True)


def test_queued_sends_run_in_arrival_order_once_the_blocked_write_settles(session):
    session.initialize()
    queue_behind_blocked_write(session, [11, 12, 13])
    answers, order = read_answers(session, FILL_IDS | {10, 11, 12, 13})
    for request_id in (10, 11, 12, 13):
        assert text_of(answers[request_id]) == IDLE
    assert [i for i in order if i in (10, 11, 12, 13)] == [10, 11, 12, 13]
    assert session.close()[0] == 0


def test_a_cancelled_queued_send_is_answered_and_its_neighbours_run(session):
    session.initialize()
    queue_behind_blocked_write(session, [11, 12, 13])
    session.notify("notifications/cancelled", {"requestId": 12, "reason": "test"})
    # The cancellation takes effect before the blocked write can settle.
    session.wait_until_input_read()
    answers, order = read_answers(session, FILL_IDS | {10, 11, 12, 13})
    assert answers[12] == {"jsonrpc": "2.0", "id": 12, "error": CANCELLED}
    for request_id in (10, 11, 13):
        assert text_of(answers[request_id]) == IDLE
    assert order.index(10) < order.index(11) < order.index(13)
    assert session.close()[0] == 0


def test_sixty_four_queue_and_the_sixty_fifth_ends_the_input(session):
    session.initialize()
    queue_behind_blocked_write(session, range(100, 164))
    # 64 queued: the server still serves.
    assert session.process.poll() is None
    send(session, 999, {})
    # Refused: never answered; admissions close and the server exits by
    # itself, its standard input still open.
    assert session.process.wait(timeout=15) == 0
    out, err = output_after_exit(session)
    answers = parse_lines(out)
    assert 999 not in answers
    for request_id in range(100, 164):
        assert answers.get(request_id, {"error": CLOSED}).get("error") == CLOSED, answers[request_id]
    assert err == no_target_notice(session.cwd)


def test_end_of_input_answers_queued_sends_that_it_had_not_run(session):
    session.initialize()
    queue_behind_blocked_write(session, [11, 12, 13])
    # The client never reads again: the server gives up the writes it cannot
    # finish and exits by itself.
    closed = time.monotonic()
    session.process.stdin.close()
    assert session.process.wait(timeout=30) == 0
    assert time.monotonic() - closed < 5 + 1 + 2
    out, err = output_after_exit(session)
    assert err == no_target_notice(session.cwd)
    answers = parse_lines(out)
    # A queued call is answered when that write can complete at once; none
    # of them ran.
    for request_id in (11, 12, 13):
        assert answers.get(request_id, {"error": CLOSED}).get("error") == CLOSED, answers[request_id]


# What needs a real R worker behind `serve`.

def require_r():
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    try:
        import psutil  # noqa: F401  (the process trees of the checks)
    except ImportError:
        require(False, "python3-psutil")


def start_r_session(session):
    """An initialized session whose worker has run a first cell."""
    require_r()
    session.initialize()
    text, is_error = text_of(session.call_send({"r": "1"}, timeout=120))
    assert not is_error, text


def test_three_polls_queued_behind_a_large_blocked_reply_are_answered_in_order(session):
    start_r_session(session)
    large = {"r": 'cat(strrep("x", 7000), "\\n")'}
    queue_behind_blocked_write(session, [11, 12, 13], arguments=large)
    answers, order = read_answers(session, FILL_IDS | {10, 11, 12, 13}, timeout=60)
    assert "x" * 7000 in text_of(answers[10])[0]
    for request_id in (11, 12, 13):
        assert text_of(answers[request_id]) == IDLE
    assert [i for i in order if i in (10, 11, 12, 13)] == [10, 11, 12, 13]
    assert session.close()[0] == 0


def test_a_cancelled_running_send_starts_the_next_poll(session):
    start_r_session(session)
    # The cell runs until the test lets it end, so the cancellation surely
    # reaches a running call (one cancelled while still queued is dropped,
    # and on a busy machine the reader may take the cancellation before the
    # call was dispatched).
    go = session.cwd / "go"
    send(session, 10, {"r": f'while (!file.exists("{go}")) Sys.sleep(0.02); cat("from the cancelled call\\n")',
                       "timeout_ms": 60000})
    wait_for_record(session, 10, "call")
    session.notify("notifications/cancelled", {"requestId": 10, "reason": "test"})
    session.wait_until_input_read()
    # Its reply goes back once it ends.
    go.touch()
    wait_for_record(session, 10, "result")
    send(session, 11, {})
    answers, _ = read_answers(session, {11})
    # The cancelled call's own answer is not written; its reply starts the
    # next poll's.
    assert 10 not in answers
    text, is_error = text_of(answers[11])
    assert text.startswith("from the cancelled call\n") and not is_error, text
    assert session.close()[0] == 0


def wait_for_cell_output(session, text, timeout=60):
    """Waits until a cell log of the session holds `text`: the server writes
    the log as the output enters the reply it collects, so from then on a
    poll returns that output."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for log in pathlib.Path(session.cwd).glob(".agents/tarvick/sessions/*/outputs/*.log"):
            if text in log.read_text(errors="replace"):
                return
        time.sleep(0.005)
    raise TimeoutError("no cell log holds %r within %s s" % (text, timeout))


def answer_then_drop(session, request_id, arguments):
    """Sends a call, reads its answer whole, and then cancels it, as a client
    does whose own timeout ran out just as the answer came: the client drops
    that answer. Returns the text it dropped."""
    send(session, request_id, arguments)
    answers, _ = read_answers(session, {request_id})
    session.notify("notifications/cancelled", {"requestId": request_id, "reason": "Request timed out"})
    return text_of(answers[request_id])


def test_an_answer_dropped_after_it_was_written_comes_back_once(session):
    start_r_session(session)
    go = [session.cwd / "go1", session.cwd / "go2"]
    cell = "".join(f'while (!file.exists("{path}")) Sys.sleep(0.02); cat("tick {n}\\n"); '
                   for n, path in enumerate(go, 1))
    send(session, 10, {"r": cell, "timeout_ms": 0})
    read_answers(session, {10})
    go[0].touch()
    wait_for_cell_output(session, "tick 1\n")
    # A poll of the running cell, answered and then dropped: the next poll
    # returns that answer again, whole and alone.
    dropped = answer_then_drop(session, 11, {"timeout_ms": 0})
    assert dropped == ("tick 1\n\n[running; poll with an empty send]", False)
    # A cancellation of a request never made changes nothing.
    session.notify("notifications/cancelled", {"requestId": 99, "reason": "test"})
    send(session, 12, {"timeout_ms": 0})
    assert text_of(read_answers(session, {12})[0][12]) == dropped
    # That poll was not cancelled: it is not repeated.
    send(session, 13, {"timeout_ms": 0})
    assert text_of(read_answers(session, {13})[0][13]) == ("\n[running; poll with an empty send]", False)
    # The reply that ends the cell, dropped: the cell counts as not collected,
    # so a new cell is refused, and the next poll returns the reply again.
    go[1].touch()
    finished = answer_then_drop(session, 14, {"timeout_ms": 60000})
    assert finished == ("tick 2\n", False)
    send(session, 15, {"r": "cat('next cell')"})
    refused = text_of(read_answers(session, {15})[0][15])[0]
    assert "worker is already evaluating a cell; poll without a code field" in refused
    send(session, 16, {})
    assert text_of(read_answers(session, {16})[0][16]) == finished
    # A cancellation after the next call changes nothing: the poll that
    # follows finds the session idle.
    session.notify("notifications/cancelled", {"requestId": 14, "reason": "late"})
    send(session, 17, {})
    assert text_of(read_answers(session, {17})[0][17]) == IDLE
    assert session.close()[0] == 0
    # The record holds each dropped answer as its own call's result, and
    # marks the poll that gave it again as a repeat of that call.
    [directory] = pathlib.Path(session.cwd).glob(".agents/tarvick/sessions/*")
    lines = [json.loads(line) for line in (directory / "internal" / "events.jsonl").read_text().splitlines()]
    call_of = {line["request_id"]: line["call_id"] for line in lines if line["event"] == "tool_call"}
    repeats = {line["call_id"]: line.get("repeats_calls") for line in lines if line["event"] == "tool_result"}
    assert {request: repeats[call_of[request]] for request in range(10, 18)} == {
        10: None, 11: None, 12: [call_of[11]], 13: None, 14: None, 15: None, 16: [call_of[14]], 17: None}
    markdown = (directory / "transcript.md").read_text()
    for request, dropped in ((12, 11), (16, 14)):
        assert (f"## Result for call {call_of[request]}\n\n_Repeats the reply to call {call_of[dropped]}, which did "
                "not reach the client._\n\n```text\n") in markdown, markdown
    assert markdown.count("_Repeats") == 2, markdown


RUNNING = "\n[running; poll with an empty send]"


def test_a_poll_sent_as_a_timed_out_call_is_cancelled_is_answered(session):
    """A client whose own timeout ran out cancels its call and polls at once,
    as the SDK client does when a long cell meets its request timeout. The
    cancellation reaches the call while it waits, just as it answers, or
    after its answer went out: the poll is never refused, the answers the
    client keeps give every line of the cell once and in order, and a poll
    that gives a cancelled call's output again says so in the record."""
    import random
    start_r_session(session)
    stop = session.cwd / "stop"
    # Numbered lines until the test says stop: a cell of any length on any
    # machine.
    cell = (f'i <- 0; while (!file.exists("{stop}")) {{ i <- i + 1; cat(sprintf("line %d\\n", i)); '
            'Sys.sleep(0.02) }; cat("end\\n")')
    send(session, 10, {"r": cell, "timeout_ms": 0})
    kept = [text_of(read_answers(session, {10})[0][10])[0]]
    chance = random.Random(63)
    rounds = []
    for request_id in range(11, 211, 2):
        timeout_ms = chance.choice([20, 50, 100])
        send(session, request_id, {"timeout_ms": timeout_ms})
        # The client's own timer ends somewhat before or after the server's.
        time.sleep(timeout_ms / 1000 * chance.uniform(0.5, 1.5))
        poll = request_id + 1
        session.write(compact({"jsonrpc": "2.0", "method": "notifications/cancelled",
                               "params": {"requestId": request_id, "reason": "Request timed out"}}) + b"\n"
                      + compact({"jsonrpc": "2.0", "id": poll, "method": "tools/call",
                                 "params": {"name": "send", "arguments": {"timeout_ms": chance.choice([0, 20])}}})
                      + b"\n")
        # The cancelled call's answer, if it went out first, is dropped.
        text, is_error = text_of(read_answers(session, {poll})[0][poll])
        assert not is_error, "poll %d after cancelling %d: %r" % (poll, request_id, text)
        kept.append(text)
        rounds.append((request_id, poll))
    stop.touch()
    for poll in range(1000, 1100):
        send(session, poll, {"timeout_ms": 60000})
        text, is_error = text_of(read_answers(session, {poll}, timeout=90)[0][poll])
        assert not is_error, text
        kept.append(text)
        if not text.endswith(RUNNING):
            break
    assert session.close()[0] == 0
    lines = "".join(text.replace(RUNNING, "") for text in kept).splitlines()
    assert lines[-1] == "end", lines[-5:]
    numbers = [int(line.split()[1]) if line.startswith("line ") else line for line in lines[:-1]]
    assert numbers == list(range(1, len(numbers) + 1)), [n for i, n in enumerate(numbers, 1) if n != i][:5]
    # A cancelled call that answered before its cancellation reached it: its
    # reply goes back, the poll after it gives that reply again, and its
    # record names the call. One whose wait the cancellation cut short took
    # nothing and answered nothing.
    [directory] = pathlib.Path(session.cwd).glob(".agents/tarvick/sessions/*")
    events = [json.loads(line) for line in (directory / "internal" / "events.jsonl").read_text().splitlines()]
    call_of = {event["request_id"]: event["call_id"] for event in events if event["event"] == "tool_call"}
    results = {event["call_id"]: event for event in events if event["event"] == "tool_result"}
    for cancelled, poll in rounds:
        if cancelled not in call_of:
            continue  # cancelled before it ran: never recorded
        gave = "".join(item.get("text", "") for item in results[call_of[cancelled]]["result"]["content"])
        repeats = results[call_of[poll]].get("repeats_calls")
        assert repeats == ([call_of[cancelled]] if gave else None), (cancelled, gave, repeats)


def test_a_poll_after_a_long_wait_on_a_silent_cell_was_cancelled_is_answered(session):
    """A call that waits a minute for a cell printing nothing holds the
    claim; its client cancels it and polls. Only the cancellation wakes the
    waiting call: without it the poll would wait for a claim that is not
    let go for a minute, and be refused."""
    start_r_session(session)
    stop = session.cwd / "stop"
    send(session, 10, {"r": f'while (!file.exists("{stop}")) Sys.sleep(0.05); cat("end\\n")', "timeout_ms": 0})
    assert text_of(read_answers(session, {10})[0][10]) == (RUNNING, False)
    for waiting, poll in ((11, 12), (13, 14)):
        send(session, waiting, {"timeout_ms": 60000})
        wait_for_record(session, waiting, "call")
        session.notify("notifications/cancelled", {"requestId": waiting, "reason": "Request timed out"})
        send(session, poll, {"timeout_ms": 0})
        answers, _ = read_answers(session, {poll}, timeout=60)
        assert text_of(answers[poll]) == (RUNNING, False), (waiting, poll)
    stop.touch()
    send(session, 15, {"timeout_ms": 60000})
    assert text_of(read_answers(session, {15}, timeout=90)[0][15]) == ("end\n", False)
    assert session.close()[0] == 0


def test_end_of_input_with_a_running_cell_retires_its_worker(session):
    from admission_stress import descendants
    start_r_session(session)
    send(session, 10, {"r": "Sys.sleep(30)", "timeout_ms": 60000})
    time.sleep(1)
    tree = descendants(session.process.pid)
    assert tree, "no worker process"
    closed = time.monotonic()
    status, _, err = session.close(timeout=30)
    assert (status, err) == (0, no_target_notice(session.cwd))
    assert time.monotonic() - closed < 5 + 1 + 2
    assert [p.pid for p in tree if p.is_running() and p.status() != "zombie"] == []


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_stress_pipelined_sends_with_cancellations(tarvick, tmp_path, seed):
    require_r()
    from admission_stress import run
    run(tarvick, tmp_path, seed, sends=300, timeout=120)


@pytest.mark.parametrize("seed", [4, 5])
def test_stress_input_ending_at_a_random_moment(tarvick, tmp_path, seed):
    require_r()
    import random
    from admission_stress import run
    run(tarvick, tmp_path, seed, sends=300, end_input_at=random.Random(seed).randrange(20, 300), timeout=120)
