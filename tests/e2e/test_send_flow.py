"""The `send` tool end to end: an MCP client over stdio against
`tarvick serve` with a real R worker: cells, polling, stdin, interrupt,
restart, a worker that exits, the refusals, and no process of the session
left behind once the server has exited."""

import json
import os
import pathlib
import random
import shutil
import subprocess
import time

import pytest

from conftest import ROOT, require
from mcp_driver import compact
from r_homes import REAL_R_HOME, r_home_farm
from session_processes import WatchedSession, descendants, still_running

# A PATH without `uv` or `ir`, so that nothing is resolved on the host.
WORKER_ENV = {"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}
U64_MAX = 18446744073709551615


def text_of(answer) -> str:
    assert "error" not in answer, answer
    return "".join(item["text"] for item in answer["result"]["content"] if item["type"] == "text")


def is_error(answer) -> bool:
    return answer["result"]["isError"]


def close_and_reap(s):
    """Ends the server's input and returns its exit status with the
    processes of the session still running five seconds later. The server
    must exit within the retirement bound (one second after input closed,
    plus the launcher's grace)."""
    try:
        began = time.monotonic()
        status, _, err = s.close()
        assert time.monotonic() - began < 10, err
    finally:
        s.kill()
    deadline = time.monotonic() + 5
    while still_running(s.seen) and time.monotonic() < deadline:
        time.sleep(0.1)
    return status, still_running(s.seen)


class Session(WatchedSession):
    """A served session with the worker's environment of these tests."""

    def __init__(self, tarvick, cwd, args=("--no-sandbox",), env=None):
        require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")
        super().__init__(tarvick, cwd, args=args, env=dict(WORKER_ENV, **(env or {})))


@pytest.fixture
def session(tarvick, tmp_path):
    s = Session(tarvick, tmp_path)
    yield s
    s.kill()


def test_cells_print_and_finish(session):
    assert text_of(session.send({})).strip() == "[idle]"
    done = session.send({"r": "x <- 1"})
    assert (text_of(done).strip(), is_error(done)) == ("[done]", False)
    printed = session.send({"r": "cat('hi\\n')"})
    assert (text_of(printed), is_error(printed)) == ("hi\n", False)
    assert text_of(session.send({"r": "x + 1"})) == "[1] 2\n"


@pytest.mark.parametrize("cell, poll_reply", [
    ("Sys.sleep(0.5); cat('late\\n')", "late\n"),
    ("Sys.sleep(0.5)", "[done]"),
], ids=["printed", "silent"])
def test_a_poll_that_finds_the_cell_finished_shows_its_output_and_no_status_line(session, cell, poll_reply):
    session.send({"r": "NULL"})
    assert text_of(session.send({"r": cell, "timeout_ms": 100})) == "\n[running; poll with an empty send]"
    # The poll waits for the cell's end, which comes long before its timeout.
    assert text_of(session.send({"timeout_ms": 60000})) == poll_reply
    assert text_of(session.send({})) == "\n[idle]"


@pytest.mark.parametrize("control", ["interrupt", "restart"])
def test_a_cell_sent_with_a_control_ends_with_done_after_its_output(session, control):
    session.send({"r": "NULL"})
    answer = text_of(session.send({"control": control, "r": "cat('shown\\n')"}))
    assert answer.endswith("shown\n[done]"), answer


def test_a_cell_that_outlasts_its_timeout_is_polled(session):
    session.send({"r": "NULL"})
    first = session.send({"r": "Sys.sleep(1.5); cat('late\\n')", "timeout_ms": 100})
    assert text_of(first).endswith("\n[running; poll with an empty send]")
    assert not is_error(first)
    refused = session.send({"r": "1"})
    assert is_error(refused)
    assert "[worker is already evaluating a cell; poll without a code field]" in text_of(refused)
    assert "late" in text_of(session.send({"timeout_ms": 5000}))
    # Once that reply was written, the next cell is accepted at once.
    assert text_of(session.send({"r": "2"})) == "[1] 2\n"


def test_timeout_zero_returns_at_once_and_loses_nothing(session):
    session.send({"r": "NULL"})
    start = time.monotonic()
    first = session.send({"r": "cat('quick')", "timeout_ms": 0})
    assert time.monotonic() - start < 1.0
    collected = text_of(first)
    while "[running; poll with an empty send]" in collected.splitlines()[-1:]:
        collected = collected.replace("\n[running; poll with an empty send]", "")
        collected += text_of(session.send({"timeout_ms": 0}))
    assert collected.replace("\n[running; poll with an empty send]", "") == "quick"


def test_the_largest_timeout_waits_for_the_cell(session):
    assert text_of(session.send({"r": "Sys.sleep(0.2); 1+1", "timeout_ms": U64_MAX})) == "[1] 2\n"


def test_stdin_answers_an_input_request(session):
    asked = session.send({"r": "x <- readline('Name: ')", "timeout_ms": 30000})
    assert '[input requested: "Name: "]' in text_of(asked)
    assert text_of(asked).endswith("[waiting for stdin]")
    # A whole line answers the prompt: the reply waits for the worker to say
    # it read it, however long a loaded machine makes that take.
    answered = session.send({"stdin": "Ada\n", "timeout_ms": 30000})
    assert (text_of(answered), is_error(answered)) == ("[done]", False)
    assert text_of(session.send({"r": "cat(x)"})) == "Ada"


@pytest.mark.parametrize("language, cell, shown", [
    ("r", "v <- readline('p? '); paste('got', v)", '[1] "got {}"\n'),
    ("python", "v = input('p? '); print('got', v)", "got {}\n"),
], ids=["r-readline", "python-input"])
@pytest.mark.parametrize("parts, pause", [
    (("a{}", "\n"), 0),
    (("a{}", "\n"), 0.05),
    (("a", "{}", "\n"), 0),
    (("a", "{}", "\n"), 0.05),
], ids=["two-parts", "two-parts-apart", "three-parts", "three-parts-apart"])
def test_an_answer_sent_in_parts_answers_its_own_prompt(session, language, cell, shown, parts, pause):
    # The part that completes the line must complete its own prompt: a reply
    # that still said "[waiting for stdin]" would have the caller send the
    # line again, and the copy would answer the next prompt.
    session.send({language: "0", "timeout_ms": 60000})
    for i in range(40):
        asked = text_of(session.send({language: cell, "timeout_ms": 30000}))
        assert asked.endswith('[input requested: "p? "]\n[waiting for stdin]'), (i, asked)
        for part in parts[:-1]:
            # Part of a line: the worker still waits for the rest.
            partial = text_of(session.send({"stdin": part.format(i), "timeout_ms": 30000}))
            assert partial.endswith("[waiting for stdin]"), (i, partial)
            time.sleep(pause)
        answered = session.send({"stdin": parts[-1], "timeout_ms": 30000})
        assert (text_of(answered), is_error(answered)) == (shown.format(f"a{i}"), False), i


def test_stdin_outside_a_cell_starts_a_worker_and_answers_idle(session):
    answer = session.send({"stdin": "ignored\n"})
    assert (text_of(answer).strip(), is_error(answer)) == ("[idle]", False)
    assert text_of(session.send({"r": "1"})) == "[1] 1\n"


def test_interrupt_without_a_worker_is_refused(session):
    answer = session.send({"control": "interrupt"})
    assert is_error(answer)
    assert "[worker is not running]" in text_of(answer)


@pytest.mark.parametrize("warm", [False, True], ids=["while-the-worker-starts", "running-worker"])
def test_interrupt_stops_a_running_cell(session, warm):
    if warm:
        session.send({"r": "NULL"})
    session.send({"r": "Sys.sleep(60)", "timeout_ms": 200})
    start = time.monotonic()
    answer = session.send({"control": "interrupt"})
    assert time.monotonic() - start < 2.0
    assert "[running" not in text_of(answer)
    assert text_of(session.send({"r": "1+1"})) == "[1] 2\n"


def test_an_interrupt_stops_a_huge_cell_still_on_its_way_to_the_worker(session):
    # 50 MB of source take seconds to reach the worker and be parsed; the
    # interrupt that comes meanwhile is the cell's, not one between cells.
    session.send({"r": "NULL"})
    running = session.send({"r": "x <- '" + "a" * 50_000_000 + "'; cat('not reached')", "timeout_ms": 0}, 120)
    assert text_of(running).endswith("[running; poll with an empty send]")
    answer = session.send({"control": "interrupt"}, 120)
    assert text_of(answer).endswith("Interrupted\n"), text_of(answer)
    assert "not reached" not in text_of(answer)
    assert text_of(session.send({"r": "exists('x')"})) == "[1] FALSE\n"


def test_an_interrupt_with_a_cell_while_the_interrupted_cell_runs_on(session):
    session.send({"r": "NULL"})
    session.send({"r": "tryCatch(Sys.sleep(60), interrupt = function(e) { Sys.sleep(3); cat('handled\\n') })",
                  "timeout_ms": 200})
    answer = session.send({"control": "interrupt", "r": "cat('never')"})
    assert is_error(answer)
    assert "interrupted evaluation is still active; cell was not run" in text_of(answer)
    assert "never" not in text_of(answer)
    assert "handled" in text_of(session.send({"timeout_ms": 10000}))
    assert text_of(session.send({"r": "1+1"})) == "[1] 2\n"


def test_a_cell_that_waits_for_its_worker_says_the_worker_is_starting(session):
    answer = session.send({"r": "1 + 1", "timeout_ms": 1})
    assert text_of(answer).strip() == "[worker starting]"
    assert text_of(session.send({})) == "[1] 2\n"


def test_an_interrupted_python_start_says_the_cell_was_not_run(session):
    session.send({"r": "NULL"})
    # Python's start takes seconds; the interrupt comes while it runs.
    answer = session.send({"python": "print('ran')", "timeout_ms": 100})
    assert text_of(answer).endswith("[running; poll with an empty send]")
    interrupted = session.send({"control": "interrupt"})
    assert "Python's start was interrupted; cell was not run" in text_of(interrupted)
    assert "ran\n" not in text_of(interrupted)
    assert text_of(session.send({"python": "print(1 + 1)"})) == "2\n"


def test_restart_discards_the_session(session):
    session.send({"r": "x <- 5"})
    answer = session.send({"control": "restart"})
    assert "[starting new worker]" in text_of(answer)
    assert text_of(answer).endswith("[idle]")
    assert text_of(session.send({"r": "exists('x')"})) == "[1] FALSE\n"


@pytest.mark.parametrize("cell", ["x <- readline('say: ')", "Sys.sleep(60)"], ids=["waiting-for-stdin", "running"])
def test_a_restart_during_a_cell_says_once_that_state_was_lost(session, cell):
    session.send({"r": "NULL"})
    session.send({"r": cell, "timeout_ms": 300})
    answer = session.send({"control": "restart"})
    assert text_of(answer).count("[worker stopped: in-memory state lost]") == 1, text_of(answer)
    assert text_of(answer).endswith("[idle]")


def test_restart_with_a_cell_runs_it_in_the_new_worker(session):
    session.send({"r": "x <- 5"})
    answer = session.send({"control": "restart", "r": "exists('x')"})
    assert "[starting new worker]" in text_of(answer)
    assert "[1] FALSE" in text_of(answer)


@pytest.mark.parametrize("cell", [None, "1 + 1"], ids=["alone", "with-a-cell"])
def test_a_restart_whose_new_worker_fails_to_start_leaves_a_usable_session(tarvick, tmp_path, cell):
    # The first worker starts from a copy of the R home; the restart's
    # worker finds no R library there and fails to start.
    farm = r_home_farm(tmp_path / "r-home", ROOT / "tests" / "standins" / "no_resolver" / "Rscript")
    s = Session(tarvick, tmp_path, env={"R_HOME": str(farm)})
    try:
        s.send({"r": "x <- 1"})
        (farm / "lib").unlink()
        restart = {"control": "restart", **({"r": cell} if cell else {})}
        failed = s.send(restart)
        assert is_error(failed)
        assert "libR.so" in text_of(failed)
        if cell:
            assert "session restart did not complete; cell was not run" in text_of(failed)
            assert "[1] 2" not in text_of(failed)
        (farm / "lib").symlink_to(REAL_R_HOME / "lib")
        # The next cell starts a worker, as after any failed start.
        answer = s.send({"r": "exists('x')"})
        assert not is_error(answer)
        assert text_of(answer).endswith("[1] FALSE\n")
        assert text_of(s.send({"control": "restart"})).endswith("[idle]")
    finally:
        s.kill()


@pytest.mark.parametrize("crash, notice", [
    ("quit(save='no', status=3)", "exited with status 3"),
    ("tools::pskill(Sys.getpid(), tools::SIGKILL)", "worker terminated by signal 9"),
    ("tools::pskill(Sys.getpid())", "worker terminated by signal 15"),
])
def test_a_worker_that_ends_is_replaced(session, crash, notice):
    session.send({"r": "x <- 1"})
    answer = session.send({"r": crash})
    assert notice in text_of(answer)
    assert "[worker stopped: in-memory state lost]" in text_of(answer)
    assert is_error(answer)
    assert text_of(session.send({"r": "1"})) == "[1] 1\n"
    assert text_of(session.send({"r": "exists('x')"})) == "[1] FALSE\n"


def test_argument_refusals(session):
    both = session.send({"r": "1", "python": "1"})
    assert is_error(both)
    assert text_of(both) == "only one of `r`, `python`, or `sql` may be supplied"
    both_with_control = session.send({"r": "1", "python": "1", "control": "restart"})
    assert text_of(both_with_control) == "only one of `r`, `python`, or `sql` may be supplied"


def python_free_bin(tmp_path):
    """Every program of /usr/bin but no Python."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for entry in pathlib.Path("/usr/bin").iterdir():
        if not entry.name.startswith("python"):
            (bin_dir / entry.name).symlink_to(entry)
    return bin_dir


def unloadable_reticulate(tmp_path):
    """An R library whose reticulate cannot be loaded, to put before the
    real one."""
    source = tmp_path / "reticulate"
    (source / "R").mkdir(parents=True)
    (source / "DESCRIPTION").write_text("Package: reticulate\nVersion: 0.0.1\nTitle: Unloadable\n"
                                        "Description: Fails to load.\nLicense: MIT\nAuthor: t\nMaintainer: t <t@t>\n")
    (source / "NAMESPACE").write_text("")
    (source / "R" / "load.R").write_text(".onLoad <- function(...) stop('this reticulate cannot be loaded')\n")
    library = tmp_path / "library"
    library.mkdir()
    made = subprocess.run(["R", "CMD", "INSTALL", "--no-test-load", "-l", str(library), str(source)],
                          capture_output=True, text=True, env=dict(os.environ, R_HOME="/usr/lib/R"))
    require(made.returncode == 0, f"R CMD INSTALL of a stand-in package ({made.stderr[-300:]})")
    return library


@pytest.mark.parametrize("case", ["no-python-on-path", "selected-python-missing", "no-reticulate",
                                  "no-reticulate-python-selected"])
def test_a_python_that_cannot_be_started_fails_the_cell_and_keeps_the_r_session(tarvick, tmp_path, case):
    # The advice is only what applies: no reticulate is no reason to choose
    # another interpreter, and a chosen one is named.
    if case == "no-python-on-path":
        env = {"PATH": str(python_free_bin(tmp_path)), "RETICULATE_PYTHON": None}
        advice = "Python could not be started: set `RETICULATE_PYTHON` to a Python 3.10 or later interpreter, " \
                 "then run the cell again\n"
    elif case == "selected-python-missing":
        chosen = str(tmp_path / "no-such-python3")
        env = {"RETICULATE_PYTHON": chosen}
        advice = f"Python could not be started: `RETICULATE_PYTHON` selects `{chosen}`; point it at a Python " \
                 "3.10 or later interpreter, then run the cell again\n"
    else:
        env = {"R_LIBS": str(unloadable_reticulate(tmp_path))}
        if case == "no-reticulate":
            env.update({"PATH": str(python_free_bin(tmp_path)), "RETICULATE_PYTHON": None})
        advice = "Python could not be started: install the R package reticulate, then run the cell again\n"
    s = Session(tarvick, tmp_path, env=env)
    try:
        s.send({"r": "x <- 42"})
        for _ in range(2):
            answer = text_of(s.send({"python": "1 + 1"}))
            assert answer.endswith(advice), answer
            assert "[worker" not in answer
        assert text_of(s.send({"r": "x"})) == "[1] 42\n"
    finally:
        s.kill()


def test_a_disabled_language_is_refused_without_a_worker(tarvick, tmp_path):
    s = Session(tarvick, tmp_path, env={"TARVICK_LANGUAGES": "r,sql"})
    try:
        answer = s.send({"python": "1"})
        assert is_error(answer)
        assert text_of(answer) == "`python` cells are disabled by `TARVICK_LANGUAGES`"
        assert s.seen == set()
    finally:
        s.kill()


def test_huge_output_is_bounded(session):
    answer = session.send({"r": "for (i in 1:200000) cat(sprintf('line %06d\\n', i))"})
    text = text_of(answer)
    assert len(text.encode()) <= 8192
    assert text.startswith("line 000001\n")
    assert "line 200000" in text
    assert text_of(session.send({"r": "1"})) == "[1] 1\n"


def test_interrupts_at_random_moments_leave_a_usable_session(session):
    rng = random.Random(15)
    for _ in range(6):
        session.send({"r": "for (i in 1:50) { cat(i, '\\n'); Sys.sleep(0.02) }", "timeout_ms": rng.randint(0, 300)})
        answer = session.send({"control": "interrupt"})
        assert "result" in answer
        # Whatever the interrupt met, a poll settles what is left.
        session.send({"timeout_ms": 5000})
    assert text_of(session.send({"r": "1+1"})) == "[1] 2\n"


def test_no_process_of_the_session_outlives_the_server(tarvick, tmp_path):
    s = Session(tarvick, tmp_path)
    try:
        s.send({"r": "x <- 1"})
        s.send({"r": "Sys.sleep(30)", "timeout_ms": 200})
        s.send({"control": "interrupt"})
        s.send({"control": "restart"})
        s.send({"r": "system('sleep 300 &'); Sys.sleep(30)", "timeout_ms": 300})
        assert len(s.seen) >= 4
    finally:
        ended = close_and_reap(s)
    assert ended == (0, [])


def test_a_cell_runs_under_the_default_sandbox(tarvick, tmp_path):
    require(shutil.which("bwrap") is not None, "bubblewrap")
    s = Session(tarvick, tmp_path, args=())
    try:
        assert text_of(s.send({"r": "1+1"})) == "[1] 2\n"
        commands = []
        for pid, _ in s.seen:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    commands.append(cmdline.read().split(b"\0"))
            except OSError:
                pass
        # The relay runs inside bubblewrap, which the sandbox launcher started.
        assert any(command[0].endswith(b"bwrap") and b"worker-relay" in command for command in commands), commands
        status, _, err = s.close()
    finally:
        s.kill()
    assert status == 0, err
    assert still_running(s.seen) == []


def test_a_sandbox_refusal_is_given_as_the_reason_in_the_reply(tarvick, tmp_path):
    """The runner refuses a writable root that passes through a link; its
    message reaches the reply, not only the server's standard error."""
    require(shutil.which("bwrap") is not None, "bubblewrap")
    (tmp_path / "link" / "out").mkdir(parents=True)
    (tmp_path / "real" / "out").mkdir(parents=True)
    (tmp_path / ".agents" / "tarvick").mkdir(parents=True)
    (tmp_path / ".agents" / "tarvick" / "config.yaml").write_text(
        "sandbox:\n  filesystem:\n    entries:\n      - path: {type: path, path: link/out}\n        access: write\n")
    # The start-up preflight sees a plain directory; the link appears later.
    s = Session(tarvick, tmp_path, args=())
    try:
        shutil.rmtree(tmp_path / "link")
        (tmp_path / "link").symlink_to(tmp_path / "real")
        answer = s.send({"r": "1+1"})
        status, _, err = s.close()
    finally:
        s.kill()
    refusal = (f"tarvick-sandbox: writable path '{tmp_path}/link/out' passes through the symbolic link "
               f"'{tmp_path}/link'")
    assert is_error(answer)
    assert text_of(answer) == f"[worker relay exited before readiness: {refusal}; cell was not run]"
    assert status == 0, err
    assert err.decode().count(refusal + "\n") == 1


def test_an_executable_copied_without_its_runner_says_which_file_is_missing(tarvick, tmp_path):
    """Only `bin/tarvick` copied out of the staged tree: the sandboxed start
    cannot find its runner, and the reply names the path it looked for and
    the way out, not only the server's standard error."""
    prefix = tmp_path / "alone"
    (prefix / "bin").mkdir(parents=True)
    shutil.copy2(tarvick, prefix / "bin" / "tarvick")
    project = tmp_path / "project"
    project.mkdir()
    s = Session(prefix / "bin" / "tarvick", project, args=())
    try:
        answer = s.send({"r": "1+1"})
        status, _, err = s.close()
    finally:
        s.kill()
    cause = (f"failed to verify the private sandbox runner: No such file or directory (os error 2): "
             f"`{prefix.resolve()}/libexec/tarvick-sandbox` is missing; install the whole staged tree (`bin/`, "
             f"`libexec/` and `share/` under one prefix) or run `tarvick serve --no-sandbox`")
    assert is_error(answer)
    assert f"[worker relay exited before readiness: {cause}; cell was not run]" in text_of(answer)
    assert status == 0, err
    assert cause + "\n" in err.decode()


def test_a_worker_that_died_while_idle_is_reported_and_replaced(session):
    session.send({"r": "system(sprintf('(sleep 0.3; kill -9 %d)', Sys.getpid()), wait = FALSE)"})
    # Polls before the kill landed find the worker idle.
    deadline = time.monotonic() + 20
    polled = session.send({})
    while text_of(polled) == "\n[idle]" and time.monotonic() < deadline:
        time.sleep(0.2)
        polled = session.send({})
    assert "[worker terminated by signal 9]" in text_of(polled)
    assert "[idle]" not in text_of(polled)
    assert is_error(polled)
    answer = session.send({"r": "1"})
    assert "[starting new worker]" in text_of(answer)
    assert "[1] 1" in text_of(answer)


def test_an_interrupt_beside_a_waiting_send_leaves_the_output_to_it(session):
    """The interrupt overlaps a `send` still waiting for its cell: it answers
    only that the cell runs on, and the waiting `send` gets the output."""
    session.send({"r": "NULL"})
    mcp = session.mcp
    mcp.write(b'{"jsonrpc":"2.0","id":100,"method":"tools/call","params":{"name":"send","arguments":'
              b'{"r":"cat(\'before\\\\n\'); tryCatch(Sys.sleep(60), interrupt = function(e) { Sys.sleep(1); cat(\'stopped\\\\n\') })"}}}\n')
    time.sleep(0.5)
    mcp.write(b'{"jsonrpc":"2.0","id":101,"method":"tools/call","params":{"name":"send","arguments":'
              b'{"control":"interrupt"}}}\n')
    answers = {}
    for _ in range(2):
        answer = json.loads(mcp.read_line(30))
        answers[answer["id"]] = answer
    assert text_of(answers[101]) == "\n[running; poll with an empty send]"
    assert text_of(answers[100]) == "before\nstopped\n"
    assert text_of(session.send({"r": "1+1"})) == "[1] 2\n"


@pytest.mark.parametrize("arguments, shown", [
    ({"python": "print(6 * 7)"}, "42\n"),
    ({"sql": "select 42 as answer"}, "42"),
], ids=["python", "sql"])
def test_python_and_sql_cells_run_in_the_same_session(session, arguments, shown):
    answer = session.send(arguments)
    assert not is_error(answer), text_of(answer)
    assert shown in text_of(answer)


def test_a_plot_comes_back_as_an_image(session):
    answer = session.send({"r": "plot(1:10)"})
    images = [item for item in answer["result"]["content"] if item["type"] == "image"]
    assert len(images) == 1, answer
    assert images[0]["mimeType"] == "image/png"


def test_restart_with_stdin_hands_it_to_the_new_worker(session):
    session.send({"r": "x <- 1"})
    answer = session.send({"control": "restart", "stdin": "unused\n"})
    assert "[starting new worker]" in text_of(answer)
    assert text_of(answer).endswith("[idle]")
    assert text_of(session.send({"r": "exists('x')"})) == "[1] FALSE\n"


@pytest.mark.parametrize("pipelined", [False, True], ids=["after-the-stdin-reply", "behind-the-stdin-call"])
def test_a_restart_after_twenty_megabytes_of_stdin_leaves_a_usable_session(session, pipelined):
    session.send({"r": "x <- readline('say: ')", "timeout_ms": 2000})
    stdin = {"stdin": "a" * 20_000_000 + "\n", "timeout_ms": 1000}
    if pipelined:
        # Both calls are written before either is answered.
        calls = [{"jsonrpc": "2.0", "id": name, "method": "tools/call",
                  "params": {"name": "send", "arguments": arguments}}
                 for name, arguments in (("stdin", stdin), ("restart", {"control": "restart"}))]
        session.mcp.write(b"".join(compact(call) + b"\n" for call in calls))
        answers = {}
        while len(answers) < 2:
            answer = json.loads(session.mcp.read_line(120))
            answers[answer["id"]] = answer
        restarted = answers["restart"]
    else:
        session.send(stdin, 120)
        restarted = session.send({"control": "restart"}, 120)
    assert text_of(restarted).endswith("[idle]"), text_of(restarted)
    assert text_of(session.send({"r": "exists('x')"})) == "[1] FALSE\n"
    assert text_of(session.send({"r": "1 + 1"})) == "[1] 2\n"


@pytest.mark.parametrize("arguments", [
    {"requirements": {"r": ["jsonlite"]}},
    {"requirements": {"r": ["jsonlite"]}, "r": "1"},
    {"requirements": {"python": ["numpy"]}, "control": "restart"},
], ids=["alone", "with-a-cell", "with-a-restart"])
def test_requirements_are_refused_without_a_resolver(session, arguments):
    answer = session.send(arguments)
    assert is_error(answer)
    assert text_of(answer) == "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick"
    assert session.seen == set()


def test_a_custom_worker_runs_cells(tarvick, tmp_path):
    worker = tmp_path / "worker.sh"
    worker.write_text(f'#!/bin/sh\nexec "{tarvick}" worker "$@"\n')
    worker.chmod(0o755)
    s = Session(tarvick, tmp_path, args=("--no-sandbox", "--worker", str(worker)))
    try:
        assert text_of(s.send({"r": "1+1"})) == "[1] 2\n"
        status, _, err = s.close()
    finally:
        s.kill()
    assert status == 0, err
    assert still_running(s.seen) == []


def test_a_poll_during_the_replacement_says_the_worker_is_starting(session):
    session.send({"r": "NULL"})
    first = session.send({"r": "quit(save='no', status=3)", "timeout_ms": 100})
    replies = [text_of(first)]
    while replies[-1].endswith("[running; poll with an empty send]"):
        replies.append(text_of(session.send({"timeout_ms": 100})))
    # The worker is gone and the replacement is not yet up, or already up.
    assert replies[-1].endswith("[worker starting]") or replies[-1].endswith("[idle]"), replies
    if replies[-1].endswith("[worker starting]"):
        replies.append(text_of(session.send({"timeout_ms": 10000})))
        assert replies[-1] == "[idle]"
    assert sum("[worker exited with status 3]" in reply for reply in replies) == 1, replies
    assert text_of(session.send({"r": "1"})) == "[1] 1\n"


def test_input_closing_while_the_worker_starts_leaves_nothing(tarvick, tmp_path):
    s = Session(tarvick, tmp_path)
    try:
        s.send({"r": "Sys.sleep(30)", "timeout_ms": 50})
        # The relay and the worker being started are seen too.
        time.sleep(0.3)
        s.seen |= descendants(s.mcp.process.pid)
        assert s.seen
    finally:
        ended = close_and_reap(s)
    assert ended == (0, [])


def test_long_lines_leave_the_session_usable(session):
    """A line over the 64 MiB cap is passed over unanswered, a request of
    more values than any message may hold is refused under its id, and a
    cell of a million characters runs; the next request is answered after
    each. (R's read-evaluate loop, which runs the cell, takes a long line
    in console pieces and parses it again with each, in time that grows with
    the square of the line; so the cell is no longer.)"""
    mcp = session.mcp
    cap = 64 << 20

    def ping_answered():
        ping_id = mcp._next_id
        assert mcp.request("ping") == b'{"jsonrpc":"2.0","id":%d,"result":{}}' % ping_id

    # Written piece by piece, as the server drops it: never held whole.
    mcp.write(b'{"jsonrpc":"2.0","id":90,"method":"ping","params":{"x":"')
    piece = b"a" * (1 << 20)
    for _ in range(cap // len(piece) + 1):
        mcp.write(piece)
    mcp.write(b'"}}\n')
    ping_answered()

    mcp.write(b'{"jsonrpc":"2.0","id":91,"method":"ping","params":{"x":[' + b",".join([b"1"] * 20000) + b"]}}\n")
    assert json.loads(mcp.read_line()) == {"jsonrpc": "2.0", "id": 91, "error": {
        "code": -32602, "message": "request parameters hold more than 16384 JSON values"}}
    ping_answered()

    text = "a" * 1_000_000
    done = session.send({"r": f'x <- "{text}"; cat(nchar(x), "\\n", sep = "")'}, timeout=120)
    assert (text_of(done), is_error(done)) == ("1000000\n", False)
    ping_answered()
