"""How `tarvick worker` ends on a crash signal and on R's `quit()`: a crash
ends it at once with its signal (no crash menu, no R code from a signal
handler), SIGPIPE does not end it, a C stack overflow in R code stays an R
error, and `quit()` ends the process with R's status after sending what was
pending and removing R's temporary directory."""

import os
import resource
import signal

import pytest

from conftest import r_worker
from sideband_driver import WorkerExited, output_of


@pytest.fixture
def no_core_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, hard))
    yield
    resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))


@pytest.fixture
def worker(tarvick, tmp_path, no_core_files):
    with r_worker(tarvick, cwd=str(tmp_path)) as driver:
        yield driver


def drain(worker, timeout=30):
    messages = []
    try:
        while True:
            messages.append(worker.read(timeout))
    except WorkerExited:
        return messages


@pytest.mark.parametrize("name", ["SIGSEGV", "SIGBUS", "SIGILL", "SIGUSR1", "SIGUSR2"])
def test_crash_signal_ends_the_worker_with_it(worker, name):
    number = int(getattr(signal, name))
    worker.evaluate(f"cat('before'); invisible(tools::pskill(Sys.getpid(), {number})); Sys.sleep(5); cat('after')")
    messages = drain(worker, timeout=10)
    assert [m for m in messages if m["kind"] == "completed"] == []
    assert "after" not in output_of(messages)
    code, out, err = worker.finish(timeout=10)
    assert code == -number
    assert "Selection" not in out + err


def test_sigpipe_does_not_end_the_worker(worker):
    messages = worker.cell(f"invisible(tools::pskill(Sys.getpid(), {int(signal.SIGPIPE)})); cat('alive')")
    assert output_of(messages) == "alive"
    assert output_of(worker.cell("cat('next')")) == "next"


@pytest.mark.parametrize("setup", ["NULL", "options(expressions = 500000)"])
def test_deep_recursion_is_an_r_error_and_the_worker_lives(worker, setup):
    # R's own C stack check stops it, with or without R's expression limit.
    worker.cell(setup)
    messages = worker.cell("f <- function(n) f(n + 1); f(1)", timeout=60)
    # It stopped at an error: the cell says so, and where.
    assert messages[-1]["kind"] == "completed" and messages[-1]["stop"]["failed"], messages[-1]
    assert "C stack usage" in output_of(messages, "console_diagnostic")
    assert output_of(worker.cell("options(expressions = 5000); cat(1 + 1)")) == "2"


@pytest.mark.parametrize("source, status, output", [
    ("cat('bye'); quit(status = 3)", 3, "bye"),
    ("q()", 0, ""),
    (".Last <- function() cat('last words'); q(status = 1)", 1, "last words"),
    ("plot(1); quit(status = 4)", 4, ""),
])
def test_quit_ends_the_process_with_its_status(worker, source, status, output):
    temp = output_of(worker.cell("cat(tempdir())"))
    assert os.path.isdir(temp)
    worker.evaluate(source)
    messages = drain(worker)
    assert [m for m in messages if m["kind"] == "completed"] == []
    assert output_of(messages) == output
    code, out, err = worker.finish()
    assert (code, err) == (status, "")
    assert not os.path.exists(temp)


def test_quit_that_asks_reads_the_answer_from_standard_input(worker, tmp_path):
    worker.write_stdin("n\n")
    worker.evaluate("x <- 1; quit(save = 'ask', status = 2)")
    messages = drain(worker)
    assert messages[0] == {"kind": "input_requested", "prompt": "Save workspace image? [y/n/c]: "}
    code, out, err = worker.finish()
    assert (code, err) == (2, "")
    assert not (tmp_path / ".RData").exists()
