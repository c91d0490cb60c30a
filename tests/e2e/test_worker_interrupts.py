"""SIGINT and `tarvick worker`: it interrupts a running cell, which still
completes; one that arrives between cells or during start-up runs no R code
and does not leak into the next cell."""

import os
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
