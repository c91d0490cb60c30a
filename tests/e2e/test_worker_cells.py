"""R cells in `tarvick worker`, driven over the sideband: `ready`, console
output and diagnostics, exactly one `completed` per cell, NUL and
incomplete code, errors that end the rest of a cell, long and UTF-8 lines."""

import pytest

from conftest import r_worker
from sideband_driver import output_of


@pytest.fixture(scope="module")
def worker(tarvick):
    with r_worker(tarvick) as driver:
        yield driver


def completed_once(messages):
    assert [m for m in messages if m["kind"] == "completed"] == [{"kind": "completed"}]
    assert messages[-1] == {"kind": "completed"}


@pytest.mark.parametrize("source, language, output, diagnostic", [
    ("cat(getOption('width'))", "r", "200", ""),
    ("1+1", "r", "[1] 2\n", ""),
    ("1+1\n", "r", "[1] 2\n", ""),
    ("", "r", "", ""),
    ("message('note')", "r", "", "note\n"),
    ("1\u0000", "r", "", "Error: R source cannot contain NUL\n"),
    ("1\u0000", "python", "", "SyntaxError: source code string cannot contain null bytes\n"),
    ("select 1\u0000", "sql", "", "Error: SQL source cannot contain NUL\n"),
    ("f <- function() {", "r", "", "Error: Incomplete code\n"),
    ("cat('a\\n')\ncat('b')", "r", "a\nb", ""),
    ("cat('\u00e9t\u00e9')", "r", "\u00e9t\u00e9", ""),
    ("print(1", "r", "", "Error: Incomplete code\n"),
])
def test_cell_output(worker, source, language, output, diagnostic):
    messages = worker.cell(source, language)
    completed_once(messages)
    assert output_of(messages) == output
    assert output_of(messages, "console_diagnostic") == diagnostic


def test_error_ends_the_rest_of_the_cell_but_not_the_session(worker):
    messages = worker.cell("x <- 1\nstop('boom')\nx <- 2")
    completed_once(messages)
    assert output_of(messages, "console_diagnostic") == "Error: boom\n"
    assert output_of(worker.cell("cat(x)")) == "1"


def test_syntax_error_is_reported_and_the_cell_completes(worker):
    messages = worker.cell("y <- 1 +* 2")
    completed_once(messages)
    assert "unexpected" in output_of(messages, "console_diagnostic")
    assert output_of(worker.cell("cat(exists('y'))")) == "FALSE"


@pytest.mark.parametrize("source, expected", [
    # Longer than R's 4096-byte console buffer: delivered in pieces.
    ("x <- '" + "a" * 5000 + "'; cat(nchar(x))", "5000"),
    # A two-byte character where the buffer ends is never split.
    ("x <- '" + "a" * 4088 + "\u00e9'; cat(nchar(x))", "4089"),
    ("x <- '" + "a" * 4087 + "\u20ac'; cat(nchar(x))", "4088"),
])
def test_long_lines_and_utf8_at_the_buffer_boundary(worker, source, expected):
    messages = worker.cell(source)
    completed_once(messages)
    assert output_of(messages) == expected
    assert output_of(messages, "console_diagnostic") == ""


def test_protected_objects_survive_a_cell(worker):
    # Garbage collection inside a cell must not touch objects protected
    # before it began; a broken restore crashes or corrupts here.
    messages = worker.cell("for (i in 1:3) { x <- lapply(1:20000, function(i) rnorm(3)); invisible(gc()) }; cat('ok')")
    assert output_of(messages) == "ok"


@pytest.mark.parametrize("source", ["NULL", "x <- 1", "stop('e')", "for (i in 1:2) i"])
def test_many_cells_keep_r_protection_stack_balanced(tarvick, source):
    # Each R cell runs through R's REPL driver; a stack height that drifts by
    # one per cell corrupts R after a few dozen cells.
    with r_worker(tarvick) as driver:
        for _ in range(60):
            completed_once(driver.cell(source))
        assert output_of(driver.cell("cat(sum(sapply(1:100, function(i) i)))")) == "5050"
