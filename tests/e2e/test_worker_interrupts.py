"""SIGINT and `tarvick worker`: it interrupts a running cell, which still
completes, and one that arrives between cells does not leak into the next."""

import time

import pytest

from conftest import r_worker
from sideband_driver import output_of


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


def test_sigint_during_readline_cancels_the_request(worker):
    worker.evaluate("readline('Name: ')")
    assert worker.read(10)["kind"] == "input_requested"
    worker.interrupt()
    messages = worker.until("completed", timeout=5)
    assert messages[0] == {"kind": "input_cancelled"}
    assert output_of(worker.cell("cat('after')")) == "after"
