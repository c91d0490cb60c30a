"""How `tarvick worker` ends: `shutdown`, a stray resolver answer, the end
of its standard input, and the removal of R's session temporary directory
on every way out."""

import os

import pytest

from conftest import r_worker
from sideband_driver import WorkerExited, output_of


@pytest.fixture
def worker(tarvick):
    with r_worker(tarvick) as driver:
        yield driver


def temp_dir(worker):
    path = output_of(worker.cell("cat(tempdir())"))
    assert os.path.isdir(path)
    return path


def drain(worker):
    messages = []
    try:
        while True:
            messages.append(worker.read(30))
    except WorkerExited:
        return messages


def test_shutdown_ends_with_status_zero_and_no_completed(worker):
    path = temp_dir(worker)
    worker.evaluate("Sys.sleep(0.3)")
    worker.send({"kind": "shutdown"})
    assert drain(worker) == [{"kind": "completed"}]
    code, out, err = worker.finish()
    assert (code, err) == (0, "")
    assert not os.path.exists(path)


@pytest.mark.parametrize("answer", [
    {"kind": "r_resolved", "library": "/tmp"},
    {"kind": "r_resolution_failed", "failure": "host", "message": "x"},
    {"kind": "python_resolved", "python": "/usr/bin/python3"},
    {"kind": "python_version_resolution_failed", "message": "x"},
])
def test_stray_resolver_answer_ends_the_worker(worker, answer):
    path = temp_dir(worker)
    worker.send(answer)
    assert drain(worker) == []
    code, out, err = worker.finish()
    assert (code, err) == (1, "worker received an unexpected resolver response\n")
    assert not os.path.exists(path)


def test_end_of_standard_input_stops_the_worker_without_completed(worker):
    path = temp_dir(worker)
    worker.close_stdin()
    worker.evaluate("x <- readline('> ')")
    assert [m for m in drain(worker) if m["kind"] == "completed"] == []
    code, out, err = worker.finish()
    assert code == 0, err
    assert not os.path.exists(path)


def test_closed_sideband_is_a_failure_and_still_removes_the_temporary_directory(worker):
    path = temp_dir(worker)
    code, out, err = worker.finish()
    assert (code, err) == (1, "worker sideband read failed: worker sideband closed\n")
    assert not os.path.exists(path)


def test_forked_child_cannot_use_the_sideband(worker):
    messages = worker.cell(
        "p <- parallel::mcparallel({cat('from the child'); library(childonlypkg)})\n"
        "r <- parallel::mccollect(p)[[1]]\n"
        "cat(conditionMessage(attr(r, 'condition')))")
    assert [m["kind"] for m in messages] == ["console_output", "completed"]
    assert output_of(messages) == "managed environment resolution is unavailable in a fork child"
