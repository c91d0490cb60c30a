"""Output of a cell through `tarvick serve`: it reaches the host while the
cell still runs, whoever holds the worker's thread (Python, compiled code
called from R, a SQL cell's query); everything a cell writes, by any route
(R's console, Python's streams and their buffers, C's standard streams,
child processes), belongs to that cell and comes in the order it was
written; and an interrupted R cell says so."""

import shutil
import subprocess
import time

import pytest

from conftest import require
from test_send_flow import Session, is_error, text_of

RUNNING = "[running; poll with an empty send]"

# A routine that blocks in C for the given seconds, where R's event hooks do
# not run.
BLOCKING_C = """
#include <unistd.h>
void tarvick_test_block(int *seconds) { sleep((unsigned) *seconds); }
"""


@pytest.fixture
def session(tarvick, tmp_path):
    s = Session(tarvick, tmp_path)
    yield s
    s.kill()


def compile_blocking_routine(directory):
    r = shutil.which("R")
    require(r is not None and shutil.which("cc") is not None, "R CMD SHLIB with a C compiler")
    source = directory / "block.c"
    source.write_text(BLOCKING_C)
    built = subprocess.run([r, "CMD", "SHLIB", str(source)], cwd=directory, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return directory / "block.so"


def poll_until_done(session, deadline=30):
    text = ""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        answer = text_of(session.send({"timeout_ms": 10000}))
        text += answer
        if RUNNING not in answer:
            return text
    raise AssertionError(f"cell still running: {text!r}")


def setup_python(session, tmp_path):
    return [{"python": "import time"}]


def setup_c(session, tmp_path):
    library = compile_blocking_routine(tmp_path)
    return [{"r": f"invisible(dyn.load('{library}'))"}]


def setup_sql(session, tmp_path):
    # The SQL cell runs on a Python DB-API connection whose function prints
    # and then holds the thread in Python.
    return [{"python": "import sqlite3, time\n"
                       "def slow(x):\n"
                       "    print('go', flush=True)\n"
                       "    time.sleep(4)\n"
                       "    return x\n"
                       "con = sqlite3.connect(':memory:')\n"
                       "con.create_function('slow', 1, slow)\n"
                       "tarvick_sql_connection(con)"}]


@pytest.mark.parametrize("setup, cell", [
    (setup_python, {"python": "print('go', flush=True); time.sleep(4); print('done')"}),
    (setup_python, {"python": "import sys\nsys.stdout.write('go\\n')\ntime.sleep(4)\nprint('done')"}),
    (setup_c, {"r": "cat('go\\n'); invisible(.C('tarvick_test_block', 4L)); cat('done\\n')"}),
    (setup_sql, {"sql": "SELECT slow(1) AS done"}),
    (setup_python, {"r": "cat('go\\n'); Sys.sleep(4); cat('done\\n')"}),
], ids=["python", "python-without-flush", "r-in-c", "sql", "r-sleep"])
def test_output_reaches_the_host_while_the_cell_holds_the_thread(session, tmp_path, setup, cell):
    for step in setup(session, tmp_path):
        answer = session.send(step)
        assert not is_error(answer), text_of(answer)
    first = text_of(session.send(dict(cell, timeout_ms=1500)))
    assert first == "go\n\n" + RUNNING or first == "go\n" + RUNNING, first
    rest = poll_until_done(session)
    assert "go" not in rest and "done" in rest, rest


@pytest.mark.parametrize("cells, expected", [
    # Python's own buffered stdout behind the console stream.
    ([{"python": "import sys\nsys.stdout.buffer.write(b\"written-in-cell-1\\n\")\nsys.stdout.flush()"},
      {"python": "1"}, {"python": "2"}],
     ["written-in-cell-1\n", "1\n", "2\n"]),
    ([{"python": "import sys\nn = sys.stdout.buffer.write(b\"unflushed\\n\")"}, {"python": "1"}],
     ["unflushed\n", "1\n"]),
    ([{"python": "import sys\nsys.stdout.buffer.write(b\"before-value\\n\")\n5"}], ["before-value\n5\n"]),
    # As where Python's own stdout is block-buffered (the console stream's
    # target is the stdout that Python started with).
    ([{"python": "import io, sys\n"
                 "sys.stdout._target = io.TextIOWrapper(io.BufferedWriter(io.FileIO(1, 'w', closefd=False)))\n"
                 "n = sys.stdout.buffer.write(b'held-in-a-buffer\\n')\n"
                 "sys.stdout.flush()"},
      {"python": "1"}],
     ["held-in-a-buffer\n", "1\n"]),
    # A child process, before the cell's value.
    ([{"python": "import os\nos.system('echo via-os-system')"}, {"python": "3"}], ["via-os-system\n0\n", "3\n"]),
    ([{"r": "system('echo via-r-system'); 1"}, {"r": "2"}], ["via-r-system\n[1] 1\n", "[1] 2\n"]),
    # C's buffered stdout, before the value and at the end of the cell.
    ([{"python": "import ctypes\nctypes.CDLL(None).printf(b'from-c\\n')\n7"}], ["from-c\n7\n"]),
    ([{"python": "import ctypes\nn = ctypes.CDLL(None).printf(b'from-c-at-the-end\\n')"}, {"python": "8"}],
     ["from-c-at-the-end\n", "8\n"]),
    # Another thread writes to Python's own stream.
    ([{"python": "import threading\nt = threading.Thread(target=print, args=('from-a-thread',))\nt.start()\nt.join()"},
      {"python": "9"}],
     ["from-a-thread\n", "9\n"]),
], ids=["buffer-flushed", "buffer-unflushed", "buffer-before-value", "block-buffered", "os-system", "r-system", "c-printf",
        "c-printf-at-end", "python-thread"])
def test_everything_a_cell_writes_belongs_to_it_in_order(session, cells, expected):
    answers = []
    for cell in cells:
        answer = session.send(cell)
        assert not is_error(answer), text_of(answer)
        answers.append(text_of(answer))
    assert answers == expected


@pytest.mark.parametrize("cell, expected", [
    ({"python": "import os\nn = os.write(1, b'direct\\n')\n5"}, "direct\n5\n"),
    ({"python": "import os\nos.system('echo via-os-system')"}, "via-os-system\n0\n"),
    ({"r": "system('echo via-r-system'); 1"}, "via-r-system\n[1] 1\n"),
], ids=["os-write", "os-system", "r-system"])
def test_output_of_the_process_comes_before_the_value_every_time(session, cell, expected):
    # The process's own output and the worker's messages travel on different
    # pipes; repeated, a race between them would show.
    answers = [text_of(session.send(cell)) for _ in range(30)]
    assert answers == [expected] * 30


def test_console_text_and_child_output_keep_their_order(session):
    answer = session.send({"r": "cat('one\\n'); Sys.sleep(0.2); system('echo two'); cat('three\\n'); 4"})
    assert text_of(answer) == "one\ntwo\nthree\n[1] 4\n"


@pytest.mark.parametrize("source, answer", [
    ("i <- 0\nwhile (TRUE) i <- i + 1", "\nInterrupted\n"),
    ("Sys.sleep(60)", "\nInterrupted\n"),
    # An interrupt that the cell handles does not end it.
    ("tryCatch(Sys.sleep(60), interrupt = function(e) cat('caught\\n'))", "caught\n"),
], ids=["loop", "sleep", "handled"])
def test_an_interrupted_r_cell_says_so(session, source, answer):
    session.send({"r": "NULL"})
    running = session.send({"r": source, "timeout_ms": 1000})
    assert text_of(running).endswith(RUNNING)
    assert text_of(session.send({"control": "interrupt"})) == answer
    assert text_of(session.send({"r": "1"})) == "[1] 1\n"


def test_a_cell_still_installs_global_calling_handlers(session):
    # The interrupt handler under every R cell leaves R's own global handlers
    # to the cell.
    answer = session.send({"r": "globalCallingHandlers(warning = function(w) cat('seen:', conditionMessage(w), '\\n'))\n"
                                "length(globalCallingHandlers())"})
    assert text_of(answer) == "[1] 1\n"
    assert text_of(session.send({"r": "f <- function() 1\nf()"})) == "[1] 1\n"
