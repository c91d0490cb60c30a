"""One console write of 10^8 bytes from a cell in the native sandbox that
`tarvick serve` starts, as root like the suite runs, in R and in Python, on
standard output and on standard error: the worker keeps its state (an
object assigned before is still there after), the cell log holds every
byte, and the reply stays bounded."""

import os
import re
import shutil

import pytest

from conftest import require
from mcp_driver import McpSession

# A PATH without `uv` or `ir`, so that nothing is resolved on the host.
WORKER_ENV = {"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}
SIZE = 10**8
LOG = re.compile(r"\.agents/tarvick/sessions/[^/\s]+/outputs/call-[0-9]{6}\.log")


def text_of(answer) -> str:
    assert "error" not in answer, answer
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


@pytest.fixture(scope="module")
def served(tarvick, tmp_path_factory):
    require(os.geteuid() == 0, "root (the suite runs the server as root)")
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
    require(shutil.which("bwrap") is not None, "bubblewrap")
    project = tmp_path_factory.mktemp("project")
    session = McpSession(tarvick, project, args=(), env=WORKER_ENV)
    session.initialize()
    # The first cells of each language may say how the worker or Python
    # started; only the values matter.
    for language, source in (("r", "kept_r <- 42"), ("python", "kept_py = 43")):
        assert "[worker" not in text_of(session.call_send({language: source}, timeout=120))
    yield session, project
    session.close(timeout=60)


# (language, the cell, the byte it writes SIZE times, what follows those
# bytes: a newline, or the value of `write`, which the cell shows on standard
# output after the write)
WRITES = [
    ("r", f"cat(strrep('a', {SIZE}))", b"a", b""),
    ("r", f"message(strrep('e', {SIZE}))", b"e", b"\n"),
    ("python", f"import sys\nsys.stdout.write('b' * {SIZE})", b"b", b"%d\n" % SIZE),
    ("python", f"print('c' * {SIZE})", b"c", b"\n"),
    ("python", f"import sys\nsys.stderr.write('d' * {SIZE})", b"d", b"%d\n" % SIZE),
    # Python's output reached through reticulate from an R cell.
    ("r", f"reticulate::py_run_string(\"print('g' * {SIZE})\")", b"g", b"\n"),
    # A write to the worker's own standard output, which the relay forwards
    # from the pipe and not through the sideband.
    ("python", f"import os\nwritten = os.write(1, b'f' * {SIZE})", b"f", b""),
]


@pytest.mark.parametrize("language, source, byte, tail", WRITES,
                         ids=["r-cat", "r-message", "python-write", "python-print", "python-stderr",
                              "r-reticulate-print", "python-descriptor"])
def test_a_write_past_the_line_cap_keeps_the_worker_and_reaches_the_log(served, language, source, byte, tail):
    session, project = served
    reply = text_of(session.call_send({language: source}, timeout=300))
    # A worker that died says so in brackets ("[worker terminated by ...]").
    assert "[worker" not in reply, reply[-2000:]
    assert len(reply.encode()) <= 8192, len(reply.encode())
    logs = LOG.findall(reply)
    assert len(logs) == 1, reply[-2000:]
    log = project / logs[0]
    assert log.stat().st_size == SIZE + len(tail)
    with open(log, "rb") as kept:
        assert kept.read() == byte * SIZE + tail
    # The session's objects are still there in both languages.
    assert text_of(session.call_send({"r": "cat(kept_r)"}, timeout=120)) == "42"
    assert text_of(session.call_send({"python": "print(kept_py)"}, timeout=120)) == "43\n"


def test_a_long_python_prompt_keeps_the_worker_and_is_printed_before_the_request(served):
    """`input()` with a prompt of 10^8 bytes: the request carries its last
    KiB, what comes before is the cell's output, and the answer arrives."""
    session, project = served
    reply = text_of(session.call_send({"python": f"answer = input('q' * {SIZE} + 'end? ')", "timeout_ms": 10000},
                                      timeout=300))
    assert "[worker" not in reply, reply[-2000:]
    assert len(reply.encode()) <= 8192, len(reply.encode())
    assert reply.endswith('[input requested: "' + "q" * 1019 + 'end? "]\n[waiting for stdin]'), reply[-200:]
    logs = LOG.findall(reply)
    assert len(logs) == 1, reply[-2000:]
    with open(project / logs[0], "rb") as kept:
        assert kept.read() == b"q" * (SIZE + 5 - 1024)
    session.call_send({"stdin": "there\n"}, timeout=120)
    assert text_of(session.call_send({"python": "print(answer, kept_py)"}, timeout=120)) == "there 43\n"
    assert text_of(session.call_send({"r": "cat(kept_r)"}, timeout=120)) == "42"


def test_a_plot_too_large_for_one_message_is_refused_and_the_worker_goes_on(served):
    """A plot whose message would pass the sideband's line cap (here handed
    to the worker's own publisher directly, as a hostile cell can) is not
    sent: the cell is told, and nothing of the session is lost."""
    session, _ = served
    reply = text_of(session.call_send(
        {"python": f"import sys\nsys.modules['_tarvick_services'].publish_plot('A' * {SIZE})"}, timeout=300))
    refused = re.fullmatch(r"plot image not sent: worker message `image` of ([0-9]+) bytes exceeds the sideband's "
                           r"line limit of 67108864 bytes\n", reply)
    assert refused, reply[-2000:]
    assert 0 < int(refused.group(1)) - SIZE < 100
    assert text_of(session.call_send({"python": "print(kept_py)"}, timeout=120)) == "43\n"
    assert text_of(session.call_send({"r": "cat(kept_r)"}, timeout=120)) == "42"
