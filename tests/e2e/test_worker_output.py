"""Console output of `tarvick worker`: writes of one stream become one
message, flushed when the stream changes, before other messages, at 8 KiB
and within about 50 ms during long work; a UTF-8 character split across two
writes arrives whole; R runs in a UTF-8 character locale whatever the
inherited one."""

import os
import time

import pytest

from conftest import r_worker
from sideband_driver import output_of


@pytest.fixture(scope="module")
def worker(tarvick):
    with r_worker(tarvick) as driver:
        yield driver


def test_many_small_writes_become_few_messages(worker):
    messages = worker.cell("cat(rep('a', 1e5))")
    outputs = [m for m in messages if m["kind"] == "console_output"]
    assert output_of(messages) == " ".join(["a"] * 100000)
    # 200,000 writes of one byte: one message per 8 KiB collected.
    assert len(outputs) <= 200000 // 8192 + 1


def test_print_of_a_long_vector_is_not_one_message_per_element(worker):
    messages = worker.cell("print(1:10000)")
    assert len([m for m in messages if m["kind"] == "console_output"]) < 20
    assert output_of(messages).startswith("    [1]     1     2")


@pytest.mark.parametrize("source, expected", [
    ("cat('a'); message('b'); cat('c')",
     [("console_output", "a"), ("console_diagnostic", "b\n"), ("console_output", "c")]),
    ("cat('x'); message('m1'); message('m2'); cat('y'); cat('z')",
     [("console_output", "x"), ("console_diagnostic", "m1\nm2\n"), ("console_output", "yz")]),
    # The page is sent at the end of the cell, after the text collected before it.
    ("cat('before '); plot(1); cat('after')", [("console_output", "before after"), ("image", None)]),
])
def test_streams_and_other_messages_keep_their_order(worker, source, expected):
    # Text may also go out early (after 50 ms): adjacent messages of one
    # stream are joined before comparing.
    runs = []
    for m in worker.cell(source)[:-1]:
        data = m.get("data") if m["kind"] != "image" else None
        if runs and data is not None and runs[-1][0] == m["kind"]:
            runs[-1] = (m["kind"], runs[-1][1] + data)
        else:
            runs.append((m["kind"], data))
    assert runs == expected


def test_text_before_an_input_request_comes_before_it(worker):
    worker.write_stdin("42\n")
    messages = worker.cell("cat('Number? '); x <- readline(); cat(x)")
    assert [m["kind"] for m in messages] == ["console_output", "input_requested", "input_received",
                                             "console_output", "completed"]
    assert output_of(messages) == "Number? 42"


@pytest.mark.parametrize("wait", [
    "Sys.sleep(2)",
    "t <- proc.time()[[3]]; while (proc.time()[[3]] - t < 2) NULL",
])
def test_output_before_long_work_arrives_while_it_runs(worker, wait):
    worker.evaluate(f"cat('early'); {wait}; cat('late')")
    began = time.monotonic()
    first = worker.read(10)
    arrived = time.monotonic() - began
    assert first == {"kind": "console_output", "data": "early"}
    # The work takes 2 s; the text of before it is sent within about 50 ms.
    assert arrived < 1.0
    rest = worker.until("completed", 10)
    assert output_of(rest) == "late"


@pytest.mark.parametrize("source, expected", [
    ("cat(rawToChar(as.raw(0xc3))); cat(rawToChar(as.raw(0xa9)))", "\u00e9"),
    ("for (b in c(0xe2, 0x82, 0xac)) cat(rawToChar(as.raw(b)))", "\u20ac"),
    # A sequence that never ends becomes one replacement character at the end of the cell.
    ("cat(rawToChar(as.raw(c(0x61, 0xe2, 0x82))))", "a\ufffd"),
])
def test_character_split_across_writes_arrives_whole(worker, source, expected):
    assert output_of(worker.cell(source)) == expected


@pytest.mark.parametrize("changes, collate", [
    ({"LANG": None, "LC_ALL": None, "LC_CTYPE": None}, "C"),
    ({"LANG": "C", "LC_ALL": None, "LC_CTYPE": None}, "C"),
    ({"LANG": None, "LC_ALL": "C", "LC_CTYPE": None}, "C"),
    ({"LANG": "C.UTF-8", "LC_ALL": None, "LC_CTYPE": None}, "C.UTF-8"),
])
def test_r_runs_in_a_utf8_character_locale(tarvick, changes, collate):
    env = dict(os.environ)
    for name, value in changes.items():
        env.pop(name, None)
        if value is not None:
            env[name] = value
    with r_worker(tarvick, env=env) as driver:
        messages = driver.cell("cat(nchar('\u00e9'), l10n_info()[['UTF-8']], Sys.getlocale('LC_COLLATE'))")
        assert output_of(messages) == f"1 TRUE {collate}"
        assert output_of(driver.cell("print('\u00e9')")) == '[1] "\u00e9"\n'
