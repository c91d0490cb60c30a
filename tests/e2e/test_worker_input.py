"""Console input of `tarvick worker`: `readline`, `scan` and the like read
the worker's standard input, announced by `input_requested` and answered by
`input_received` or `input_cancelled`."""

import threading
import time

import pytest

from conftest import r_worker
from sideband_driver import WorkerExited, output_of


@pytest.fixture
def worker(tarvick):
    with r_worker(tarvick) as driver:
        yield driver


def test_readline_asks_and_reads_one_line(worker):
    worker.evaluate("x <- readline('Name: ')")
    assert worker.read(10) == {"kind": "input_requested", "prompt": "Name: "}
    worker.write_stdin("Ada\n")
    assert worker.until("completed", 10) == [{"kind": "input_received"}, {"kind": "completed"}]
    assert output_of(worker.cell("cat(x)")) == "Ada"


def test_waiting_input_is_read_without_its_newline_and_the_rest_stays(worker):
    worker.write_stdin("first\nsecond\n")
    messages = worker.cell("a <- readline('1> '); b <- readline('2> '); cat(a, b, sep='|')")
    kinds = [m["kind"] for m in messages if m["kind"] != "console_output"]
    assert kinds == ["input_requested", "input_received", "input_requested", "input_received", "completed"]
    assert output_of(messages) == "first|second"


def test_scan_reads_until_an_empty_line(worker):
    worker.write_stdin("1 2\n3\n\n")
    messages = worker.cell("v <- scan(quiet = TRUE); cat(sum(v))")
    assert output_of(messages) == "6"


def test_line_longer_than_the_console_buffer_is_delivered_whole(worker):
    worker.write_stdin("b" * 6000 + "\n")
    messages = worker.cell("cat(nchar(readline()))")
    assert output_of(messages) == "6000"


def test_a_megabyte_line_is_read_and_what_follows_stays_for_the_next_readers(worker):
    # The line is taken whole from the pipe, never past its newline: a child
    # process and the next readline find the lines after it.
    writer = threading.Thread(target=worker.write_stdin, args=("a" * 1_000_000 + "\nfor-the-child\nthird\n",))
    writer.start()
    messages = worker.cell("x <- readline(); y <- system('read l; echo $l', intern = TRUE); "
                           "z <- readline(); cat(x == strrep('a', nchar(x)), y, z)")
    writer.join(10)
    assert not writer.is_alive(), "the worker did not take its input within 10 s"
    assert output_of(messages) == "TRUE for-the-child third"


def test_the_rest_of_a_long_line_is_taken_without_asking_again_while_it_waits(worker):
    # R asks for a line longer than its buffer piece by piece (about 250
    # times for a megabyte); the worker asks the host again only when it has
    # run out of what was sent, not for every piece.
    worker.evaluate("x <- readline('Q: '); cat(nchar(x) > 0)")
    assert worker.read(10) == {"kind": "input_requested", "prompt": "Q: "}
    writer = threading.Thread(target=worker.write_stdin, args=("b" * 1_000_000 + "\n",))
    writer.start()
    messages = worker.until("completed", 30)
    writer.join(10)
    kinds = [m["kind"] for m in messages]
    assert output_of(messages) == "TRUE"
    assert kinds.count("input_requested") + 1 == kinds.count("input_received")
    assert kinds.count("input_received") < 100, kinds.count("input_received")


def test_interrupt_while_reading_keeps_the_typed_bytes(worker):
    worker.evaluate("x <- readline('Q: ')")
    assert worker.read(10)["kind"] == "input_requested"
    worker.write_stdin("par")
    time.sleep(0.2)
    worker.interrupt()
    messages = worker.until("completed", 5)
    assert messages[0] == {"kind": "input_cancelled"}
    # The bytes typed before the interrupt are read again by the next reader.
    worker.write_stdin("tial\n")
    assert output_of(worker.cell("cat(readline())")) == "partial"


def test_end_of_input_during_readline_cancels_and_stops_the_cell(worker, tmp_path):
    marker = tmp_path / "after"
    worker.evaluate(f"x <- readline('> '); file.create('{marker}')")
    assert worker.read(10) == {"kind": "input_requested", "prompt": "> "}
    worker.close_stdin()
    rest = []
    try:
        while True:
            rest.append(worker.read(10))
    except WorkerExited:
        pass
    assert rest[:1] == [{"kind": "input_cancelled"}]
    assert [m for m in rest if m["kind"] in ("input_received", "completed")] == []
    code, out, err = worker.finish()
    assert (code, err) == (0, "")
    assert not marker.exists()
