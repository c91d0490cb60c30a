"""SIGINT and `tarvick worker`: it interrupts a running cell, which still
completes; one that arrives between cells or during start-up runs no R code
and does not leak into the next cell."""

import fcntl
import json
import os
import termios
import time

import pytest

from conftest import r_worker, require
from sideband_driver import SidebandDriver, output_of


@pytest.fixture
def worker(tarvick):
    with r_worker(tarvick) as driver:
        yield driver


@pytest.mark.parametrize("source", [
    "Sys.sleep(30)",
    "repeat {}",
    "x <- 0; while (TRUE) x <- x + 1",
])
def test_sigint_ends_a_running_cell_within_a_second(worker, source):
    worker.evaluate(source + "; cat('not reached')")
    time.sleep(0.5)
    sent = time.monotonic()
    worker.interrupt()
    messages = worker.until("completed", timeout=5)
    assert time.monotonic() - sent < 1.0
    assert "not reached" not in output_of(messages)
    assert output_of(worker.cell("cat('next')")) == "next"


def test_sigint_between_cells_does_not_interrupt_the_next(worker):
    worker.interrupt()
    time.sleep(0.3)
    messages = worker.cell("Sys.sleep(0.2); cat('ok')")
    assert output_of(messages) == "ok"


@pytest.mark.parametrize("setup", [
    # R's interrupt handling would start the browser with no cell to read.
    "options(error = browser)",
    "options(interrupt = function() cat('interrupt hook ran'))",
    "options(error = function() cat('error hook ran'))",
    "NULL",
])
def test_sigint_between_cells_runs_no_r_code(worker, setup):
    worker.cell(setup)
    for _ in range(10):
        worker.interrupt()
        time.sleep(0.05)
    time.sleep(0.3)
    # Nothing was sent for the interrupts: the next messages are the next cell's.
    assert worker.cell("cat('ok')") == [{"kind": "console_output", "data": "ok"}, {"kind": "completed"}]
    assert worker.process.poll() is None


def unread_bytes(fd):
    """Bytes written to a pipe and not yet read by the other end."""
    unread = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, unread)
    return int.from_bytes(unread, "little")


@pytest.mark.parametrize("language,source,interrupted", [
    ("r", "Sys.sleep(0); cat('not reached')", "Interrupted\n"),
    ("python", "import time\ntime.sleep(0)\nprint('not reached')", "KeyboardInterrupt"),
])
def test_sigint_while_a_cell_is_delivered_interrupts_that_cell(tarvick, language, source, interrupted):
    # The cell's message arrives in two writes, the interrupt between them:
    # a client may interrupt a cell the server is still delivering.
    env = None
    if language == "python":
        from test_worker_python import python_env
        env = python_env()
    with r_worker(tarvick, env=env) as worker:
        if language == "python":
            assert output_of(worker.cell("print('warm')", "python")) == "warm\n"
        message = json.dumps({"kind": "evaluate", "language": language, "source": source}).encode() + b"\n"
        head, tail = message[:len(message) // 2], message[len(message) // 2:]
        worker.write_raw(head)
        deadline = time.monotonic() + 10
        while unread_bytes(worker.sideband_write_fd) != 0:
            assert time.monotonic() < deadline, "the worker did not read the first half of the cell within 10 s"
            time.sleep(0.005)
        worker.interrupt()
        time.sleep(0.2)
        worker.write_raw(tail)
        messages = worker.until("completed", timeout=10)
        text = output_of(messages) + output_of(messages, "console_diagnostic")
        assert "not reached" not in text
        assert interrupted in text
        assert output_of(worker.cell("cat('next')")) == "next"


def sigint_blocked(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("SigBlk:"):
                return int(line.split()[1], 16) & (1 << (2 - 1)) != 0
    return False


def test_sigint_during_start_up_is_dropped(tarvick):
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    driver = SidebandDriver(tarvick)
    try:
        # From the moment the worker holds SIGINT (the first thing it does;
        # before that the process is still being loaded) until it is ready.
        deadline = time.monotonic() + 60
        while not sigint_blocked(driver.process.pid) and time.monotonic() < deadline:
            time.sleep(0.001)
        first = None
        while first is None and time.monotonic() < deadline:
            driver.interrupt()
            try:
                first = driver.read(0.01)
            except TimeoutError:
                pass
        assert first == {"kind": "ready"}
        time.sleep(0.2)
        assert driver.cell("cat('ok')") == [{"kind": "console_output", "data": "ok"}, {"kind": "completed"}]
    finally:
        driver.close()


def test_sigint_during_readline_cancels_the_request(worker):
    worker.evaluate("readline('Name: ')")
    assert worker.read(10)["kind"] == "input_requested"
    worker.interrupt()
    messages = worker.until("completed", timeout=5)
    assert messages[0] == {"kind": "input_cancelled"}
    assert output_of(worker.cell("cat('after')")) == "after"
