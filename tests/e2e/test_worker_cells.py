"""R cells in `tarvick worker`, driven over the sideband: `ready`, console
output and diagnostics, exactly one `completed` per cell, NUL and
incomplete code, errors that end the rest of a cell, long and UTF-8 lines, what R's console
gives each top-level expression, and cells of one very long line."""

import json
import os
import threading
import time

import pytest

from conftest import r_worker
from sideband_driver import output_of


@pytest.fixture(scope="module")
def worker(tarvick):
    with r_worker(tarvick) as driver:
        yield driver


def completed_once(messages):
    """Exactly one `completed`, last; where the cell stopped is its own test."""
    assert [m["kind"] for m in messages].count("completed") == 1
    assert messages[-1]["kind"] == "completed"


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


# A cell is parsed once and R's console is handed one top-level expression at
# a time: what the console gives each expression stays word for word.
@pytest.mark.parametrize("source, output, diagnostic", [
    ("x <- 5; x\ninvisible(7)\n(y <- 2)", "[1] 5\n[1] 2\n", ""),
    ("10\ncat(.Last.value)", "[1] 10\n10", ""),
    ("f <- function() { warning('w'); 1 }\nf()", "[1] 1\n", "Warning message:\nIn f() : w\n"),
    ("for (i in 1:3) warning(paste('w', i))", "", "Warning messages:\n1: w 1 \n2: w 2 \n3: w 3 \n"),
    ("g <- function() stop('bad')\ng()\ncat('no')", "", "Error in g() : bad\n"),
    ("print(sys.call()); environment()", "NULL\n<environment: R_GlobalEnv>\n", ""),
    ("h <- function(x) {\n  # kept\n  x\n}\nh", "function(x) {\n  # kept\n  x\n}\n", ""),
    ("x <- 1 # a; b\ncat(x)", "1", ""),
    # Expressions over several lines: printing, invisibility, warnings and
    # errors at top level.
    ("{\n  warning('w2')\n  5\n}", "[1] 5\n", "Warning message:\nw2 \n"),
    ("if (TRUE) {\n  invisible(3)\n}", "", ""),
    ("(function() {\n  stop('inner')\n})()\ncat('no')", "", "Error in (function() { : inner\n"),
    ("c(1,\n  2); cat(.Last.value)", "[1] 1 2\n1 2", ""),
    # The console keeps source references but no table of the tokens.
    ("p <- function() 1\ncat(is.null(getParseData(p)), !is.null(attr(p, 'srcref')))", "TRUE TRUE", ""),
    # Nothing of the worker's own shows among the user's objects.
    ("cat(length(grep('tarvick', ls(all.names = TRUE))))", "0", ""),
    # Syntax errors quote the text R's console held, from the end of the
    # last complete expression, blank and comment lines dropped.
    ("cat('a')\n\n# note\ny z\ncat('no')", "a", 'Error: unexpected symbol in "y z"\n'),
    ("cat('a'); y z", "a", 'Error: unexpected symbol in " y z"\n'),
    ("cat('a')\nf(1,\n2 3)", "a", 'Error: unexpected numeric constant in:\n"f(1,\n2 3"\n'),
    ("cat('a')\n  \n\t# c ; d\n  y z", "a", 'Error: unexpected symbol in "  y z"\n'),
    ("x <- 2;; y", "", "Error: unexpected ';' in \";\"\n"),
    ("cat(x)\nf(1,", "2", "Error: Incomplete code\n"),
    ("k <- 1\n'\\x'", "", "Error: '\\x' used without hex digits in character string starting \"'\\x\"\n"),
])
def test_each_top_level_expression_as_r_console_gives_it(worker, source, output, diagnostic):
    messages = worker.cell(source)
    completed_once(messages)
    assert output_of(messages) == output
    assert output_of(messages, "console_diagnostic") == diagnostic


# R's console re-parses an unfinished expression from its start each time it
# is handed more of it, 4095 bytes at a time: a line of a few megabytes took
# minutes that way (16 MB: minutes), and a second or so parsed once.
def test_a_cell_of_one_very_long_line_completes(tarvick):
    with r_worker(tarvick) as worker:
        one_very_long_line(worker)


def one_very_long_line(worker):
    size = 16_000_000
    messages = worker.cell("x <- '" + "a" * size + "'; cat(nchar(x))", timeout=60)
    completed_once(messages)
    assert output_of(messages) == str(size)
    count = 500_000
    messages = worker.cell("x <- c(" + ",".join(["1"] * count) + "); cat(length(x), all(x == 1))", timeout=120)
    assert output_of(messages) == f"{count} TRUE"


def huge_cell(ending):
    """One sideband message evaluating a 50 MB string assignment, then `ending`."""
    return json.dumps({"kind": "evaluate", "language": "r",
                       "source": "x <- '" + "a" * 50_000_000 + "'; " + ending}).encode() + b"\n"


def processor_seconds(pid):
    """The processor time a process has used so far, user and system."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The interrupt lands at a fraction of the work the same cell takes
# uninterrupted, counted in the worker's processor time (measured the second
# time: the first pays for growing the worker's memory). Wall time followed
# the machine's load: a machine that got busier or idler between the measure
# and the run sent the signal elsewhere (a fixed pause fell after the cell
# on a fast machine). Processor time follows the work done, whatever the
# load. The cell waits after its assignment until it is interrupted, so a
# signal that still lands late ends it too; one aimed before the middle
# lands before the assignment even on a machine that runs twice as fast.
@pytest.mark.parametrize("fraction", [0.1, 0.3, 0.45, 0.55, 0.65])
def test_one_sigint_ends_a_huge_cell_while_it_is_read_or_parsed(tarvick, fraction):
    # The cell is read, copied and parsed, then its long expression is
    # parsed again on its own, for a second or more in all; one SIGINT sent
    # anywhere in that time ends it, and the console never reads the text
    # itself instead (which would take minutes).
    with r_worker(tarvick) as worker:
        pid = worker.process.pid
        for _ in range(2):
            started = processor_seconds(pid)
            worker.write_raw(huge_cell("rm(x); cat('measured')"))
            assert output_of(worker.until("completed", timeout=60)) == "measured"
            work = processor_seconds(pid) - started
        writer = threading.Thread(target=worker.write_raw,
                                  args=(huge_cell("cat('assigned'); repeat Sys.sleep(0.01)"),))
        started = processor_seconds(pid)
        writer.start()
        deadline = time.monotonic() + 60
        while processor_seconds(pid) - started < work * fraction:
            assert time.monotonic() < deadline, "the worker did not do %.0f%% of the cell's work within 60 s" % (
                fraction * 100)
            time.sleep(0.002)
        worker.interrupt()
        writer.join(60)
        assert not writer.is_alive(), "the worker did not read the cell within 60 s"
        messages = worker.until("completed", timeout=60)
        assert output_of(messages, "console_diagnostic").endswith("Interrupted\n")
        if fraction < 0.5:
            assert "assigned" not in output_of(messages)
            assert output_of(worker.cell("cat(exists('x'))")) == "FALSE"


@pytest.mark.parametrize("source, stop", [
    ("cat(1)", None),
    ("x <- 1\nstop('boom')\nz <- 5", {"end": 20, "failed": True}),
    ("stop('boom'); z <- 5", {"end": 13, "failed": True}),
    ("x <- 1; stop('boom')", {"end": 20, "failed": True}),
    ("a <- c(1,\n  stop('s'))\nz <- 5", {"end": 23, "failed": True}),
    ("{\n  a <- 1\n  stop('in')\n  b <- 2\n}\nz <- 5", {"end": 35, "failed": True}),
    ("a <- 1\nb <- )\nc <- 3", {"end": 7, "failed": False}),
    ("f <- function() {", {"end": 0, "failed": False}),
    ("cat(1)\n'\\x'\nz <- 5", {"end": 0, "failed": False}),
])
def test_completed_says_where_a_cell_stopped(worker, source, stop):
    """A cell that stopped before its end says where: after the expression
    whose error ended it, or before what may not have run whole (a syntax
    error, code R's parser could not read)."""
    messages = worker.cell(source, "r")
    expected = {"kind": "completed", **({"stop": stop} if stop else {})}
    assert [m for m in messages if m["kind"] == "completed"] == [expected], messages
