"""The session record that `tarvick serve --no-sandbox` leaves under
`.agents/tarvick/sessions/` beside the project, looked at from outside: the
directory and its modes, the event log's lines, and what happens when the
record cannot be written. Recording never changes a reply."""

import base64
import html as html_module
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import time

import pytest

from conftest import require
from mcp_driver import McpSession, no_target_notice

RUN_ID = re.compile(r"^[0-9]{8}T[0-9]{6}\.[0-9]{9}Z-([0-9]{10})$")
AT = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{9}Z$")
COMMON = ["schema_version", "run_id", "sequence", "at"]


def start(tarvick, cwd, env=None) -> McpSession:
    session = McpSession(tarvick, cwd, env=env)
    session.initialize()
    return session


def closed(session):
    """Closes the session; returns its standard error after the line that
    says its cells ran on this host, which a `--no-sandbox` server without
    configuration in its directory starts with."""
    status, _, err = session.close()
    assert status == 0, err
    configured = (pathlib.Path(session.cwd) / ".agents" / "tarvick" / "config.yaml").exists()
    if "--no-sandbox" not in session.args or configured:
        return err
    notice = no_target_notice(session.cwd)
    assert err.startswith(notice), err
    return err.removeprefix(notice)


def session_directories(project: pathlib.Path):
    root = project / ".agents" / "tarvick" / "sessions"
    return sorted(root.iterdir()) if root.is_dir() else []


def only_session(project: pathlib.Path) -> pathlib.Path:
    found = session_directories(project)
    assert len(found) == 1, found
    return found[0]


def events(directory: pathlib.Path):
    return [json.loads(line) for line in (directory / "internal" / "events.jsonl").read_bytes().splitlines()]


def mode(path: pathlib.Path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


def replies(tarvick, cwd, calls, env=None):
    """The results of `calls` in a session started in `cwd`, and its stderr."""
    session = start(tarvick, cwd, env)
    results = [session.call_send(arguments)["result"] for arguments in calls]
    return results, closed(session)


def joined(result) -> str:
    """A reply's texts as a client that joins them shows them."""
    return "".join(item["text"] for item in result["content"] if item["type"] == "text")


def told_once(expected, lines):
    """The replies of `expected` with the `lines` standard error got when
    recording stopped said in the first one only, as the reply's other
    notices are: each bracketed on a line of its own, without the program's
    name, in a text item ahead of the reply's own, so that the status line
    stays last."""
    content = expected[0]["content"]
    starts_a_line = bool(content) and content[0].get("text", "").startswith("\n")
    told = reply_notices(lines)[:-1] if starts_a_line else reply_notices(lines)
    first = dict(expected[0], content=[{"type": "text", "text": told}] + content)
    return [first] + expected[1:]


def reply_notices(lines):
    """Standard error's `lines` ("tarvick: ...") as a reply tells them."""
    return "".join("[%s]\n" % line.removeprefix("tarvick: ") for line in lines.split("\n"))


def test_one_poll_makes_the_session_directory_with_three_events(tarvick, tmp_path):
    session = start(tarvick, tmp_path)
    assert session_directories(tmp_path) == []  # nothing before the first call
    pid = session.process.pid
    result = session.call_send({})["result"]
    assert result == {"content": [{"type": "text", "text": "\n[idle]"}], "isError": False}
    assert closed(session) == b""

    directory = only_session(tmp_path)
    match = RUN_ID.match(directory.name)
    assert match, directory.name
    assert int(match.group(1)) == pid
    for path in [directory, directory / "artifacts", directory / "outputs", directory / "internal"]:
        assert stat.S_ISDIR(os.lstat(path).st_mode) and mode(path) == 0o700, path
    for path in [directory / "internal" / "events.jsonl", directory / "transcript.md", directory / "transcript.qmd"]:
        assert stat.S_ISREG(os.lstat(path).st_mode) and mode(path) == 0o600, path
    assert sorted(p.name for p in directory.iterdir()) == ["artifacts", "internal", "outputs", "transcript.md",
                                                          "transcript.qmd"]

    lines = events(directory)
    assert [line["event"] for line in lines] == ["session_started", "tool_call", "tool_result"]
    assert list(lines[0]) == ["event", "session", "working_directory", "dynamic_resolution"] + COMMON
    assert list(lines[1]) == ["event", "call_id", "request_id", "request"] + COMMON
    assert list(lines[2]) == ["event", "call_id", "result"] + COMMON
    assert lines[0]["session"] == "default"
    assert lines[0]["working_directory"] == str(tmp_path)
    assert isinstance(lines[0]["dynamic_resolution"], bool)
    assert lines[1]["call_id"] == lines[2]["call_id"] == 1
    assert lines[1]["request_id"] == 2  # the initialize request was 1
    assert lines[1]["request"] == {"name": "send", "arguments": {}}
    assert lines[2]["result"] == result
    for sequence, line in enumerate(lines, start=1):
        assert (line["schema_version"], line["run_id"], line["sequence"]) == (1, directory.name, sequence)
        assert AT.match(line["at"]), line["at"]
    assert (directory / "transcript.md").read_text().startswith("# Tarvick session transcript\n\n")
    assert f"root.dir: {tmp_path}\n" in (directory / "transcript.qmd").read_text()


def test_sessions_path_taken_by_a_file_disables_recording_once(tarvick, tmp_path):
    calls = [{}, {"r": "1"}, {}]
    clean = tmp_path / "clean"
    clean.mkdir()
    expected, err = replies(tarvick, clean, calls)
    assert err == b""

    project = tmp_path / "project"
    (project / ".agents" / "tarvick").mkdir(parents=True)
    (project / ".agents" / "tarvick" / "sessions").write_bytes(b"not a directory")
    got, err = replies(tarvick, project, calls)
    line = (f"tarvick: transcript recording disabled: failed to create {project}/.agents/tarvick/sessions: "
            "File exists (os error 17)")
    assert got == told_once(expected, line)
    # Joined, the notice is a line of its own and the status line ends the reply.
    assert joined(got[0]) == reply_notices(line) + "[idle]", joined(got[0])
    assert err == (line + "\n").encode()
    assert (project / ".agents" / "tarvick" / "sessions").read_bytes() == b"not a directory"


@pytest.mark.parametrize("link", [".agents", ".agents/tarvick", ".agents/tarvick/sessions"])
def test_a_link_on_the_way_to_the_sessions_records_nothing_where_it_points(tarvick, tmp_path, link):
    """A cell (or anyone) that plants a link below the project does not make
    the next server write its session, with everything the cells printed,
    into a directory outside the project."""
    calls = [{}, {"r": "cat('secret')"}, {}]
    clean = tmp_path / "clean"
    clean.mkdir()
    expected, err = replies(tarvick, clean, calls)
    assert err == b""

    project = tmp_path / "project"
    outside = tmp_path / "outside"
    outside.mkdir()
    (project / link).parent.mkdir(parents=True, exist_ok=True)
    (project / link).symlink_to(outside)
    got, err = replies(tarvick, project, calls)
    line = (f"tarvick: transcript recording disabled: failed to create {project}/.agents/tarvick/sessions: "
            "File exists (os error 17)")
    assert got == told_once(expected, line)
    assert joined(got[0]) == reply_notices(line) + "[idle]", joined(got[0])
    assert err == (line + "\n").encode()
    assert list(outside.iterdir()) == []
    assert (project / link).is_symlink()


def test_non_utf8_working_directory_keeps_the_event_log_without_projections(tarvick, tmp_path):
    project = pathlib.Path(os.fsdecode(os.fsencode(tmp_path) + b"/caf\xe9"))
    project.mkdir()
    results, err = replies(tarvick, project, [{}, {}])
    line = "tarvick: transcript projections disabled: Quarto execution root requires a UTF-8 working directory"
    idle = {"content": [{"type": "text", "text": "\n[idle]"}], "isError": False}
    assert results == told_once([idle, idle], line)
    assert err == (line + "\n").encode()
    directory = only_session(project)
    assert sorted(p.name for p in directory.iterdir()) == ["artifacts", "internal", "outputs"]
    lines = events(directory)
    assert [line["event"] for line in lines] == ["session_started", "tool_call", "tool_result", "tool_call",
                                                 "tool_result"]
    assert lines[0]["working_directory"] == str(tmp_path) + "/caf\ufffd"


def test_stale_quarto_temporary_file_stops_the_quarto_document_alone(tarvick, tmp_path):
    # A refused cell is still a recorded code cell, so the Quarto document is
    # regenerated without any worker.
    env = {"TARVICK_LANGUAGES": "python"}
    calls = [{}, {"r": "x <- 1"}, {}]
    clean = tmp_path / "clean"
    clean.mkdir()
    expected, err = replies(tarvick, clean, calls, env)
    assert err == b""
    assert "x <- 1" in (only_session(clean) / "transcript.qmd").read_text()

    project = tmp_path / "project"
    project.mkdir()
    session = start(tarvick, project, env)
    got = [session.call_send(calls[0])["result"]]
    directory = only_session(project)
    stale = directory / ".transcript.qmd.tmp"
    stale.write_bytes(b"left by an earlier run")
    qmd_before = (directory / "transcript.qmd").read_bytes()
    got += [session.call_send(arguments)["result"] for arguments in calls[1:]]
    err = closed(session)

    # The call whose recording found the document's change failed says so.
    line = (f"tarvick: transcript projection transcript.qmd disabled: failed to create {stale}: File exists "
            "(os error 17)")
    assert got == expected[:1] + told_once(expected[1:], line)
    assert err == (line + "\n").encode()
    assert not stale.exists()
    assert (directory / "transcript.qmd").read_bytes() == qmd_before
    markdown = (directory / "transcript.md").read_text()
    assert "## Result for call 2" in markdown and "## Result for call 3" in markdown
    assert [line["event"] for line in events(directory)][-4:] == ["tool_call", "tool_result", "tool_call",
                                                                  "tool_result"]


def require_r():
    require(os.path.isfile("/usr/lib/R/lib/libR.so"), "R with libR.so")


def test_long_output_is_kept_whole_in_the_cell_log(tarvick, tmp_path):
    require_r()
    session = start(tarvick, tmp_path)
    session.call_send({})
    result = session.call_send({"r": "cat(strrep('a', 20000))"}, timeout=120)["result"]
    closed(session)
    texts = [item for item in result["content"] if item["type"] == "text"]
    assert len(texts) == 1
    assert len(texts[0]["text"].encode()) == 8084
    assert "outputs/call-000002.log" in texts[0]["text"]
    log = only_session(tmp_path) / "outputs" / "call-000002.log"
    assert mode(log) == 0o600
    assert log.read_bytes() == b"a" * 20000


def test_a_plot_is_kept_as_an_artifact_and_recorded_without_its_data(tarvick, tmp_path):
    require_r()
    session = start(tarvick, tmp_path)
    result = session.call_send({"r": "plot(1:10)"}, timeout=120)["result"]
    closed(session)
    images = [item for item in result["content"] if item["type"] == "image"]
    assert len(images) == 1 and images[0]["mimeType"] == "image/png"
    directory = only_session(tmp_path)
    artifact = directory / "artifacts" / "call-000001-image-000001.png"
    assert artifact.read_bytes() == base64.b64decode(images[0]["data"])
    assert mode(artifact) == 0o600
    lines = events(directory)
    created = [line for line in lines if line["event"] == "artifact_created"]
    assert [(c["artifact_id"], c["call_id"], c["path"], c["mime_type"], c["bytes"]) for c in created] == [
        (1, 1, "artifacts/call-000001-image-000001.png", "image/png", artifact.stat().st_size)]
    recorded = [line for line in lines if line["event"] == "tool_result"][0]["result"]["content"]
    recorded_images = [item for item in recorded if item["type"] == "image"]
    assert recorded_images == [{"type": "image", "mimeType": "image/png", "artifactId": 1,
                                "path": "artifacts/call-000001-image-000001.png"}]


def test_a_link_swapped_in_for_outputs_gets_no_cell_log(tarvick, tmp_path):
    """Worker code that replaces `outputs/` with a symbolic link does not make
    the server create files where the link points."""
    require_r()
    project = tmp_path / "project"
    project.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    session = start(tarvick, project)
    session.call_send({})
    outputs = only_session(project) / "outputs"
    outputs.rmdir()
    outputs.symlink_to(elsewhere)
    result = session.call_send({"r": "cat(strrep('a', 20000))"}, timeout=120)["result"]
    closed(session)
    text = joined(result)
    display = f".agents/tarvick/sessions/{only_session(project).name}/outputs/call-000002.log"
    assert re.search(r"cell output file was not created: failed to create " + re.escape(display) +
                     r": [^;]+; text omitted from inline responses will be permanently discarded", text), text
    assert list(elsewhere.iterdir()) == []


@pytest.mark.parametrize("left", [b"", b"left by another program"], ids=["empty", "with content"])
def test_a_file_left_at_a_name_the_recorder_creates(tarvick, tmp_path, left):
    """Another program (an older sandbox runner did) may leave a file at a
    name the recorder is about to create: a cell's raw log, the temporary
    name the Quarto document is renamed from. An empty one is replaced and
    the session is recorded as usual; one with content stays, and the replies
    say what the record lost, not only standard error."""
    require_r()
    calls = [{"r": "cat('second')"}, {"r": "cat('third')"}, {"r": "cat('fourth')"}]
    clean = tmp_path / "clean"
    clean.mkdir()
    expected, err = replies(tarvick, clean, [{}] + calls)
    assert err == b""

    project = tmp_path / "project"
    project.mkdir()
    session = start(tarvick, project)
    got = [session.call_send({})["result"]]
    directory = only_session(project)
    log = directory / "outputs" / "call-000002.log"
    temporary = directory / ".transcript.qmd.tmp"
    log.write_bytes(left)
    temporary.write_bytes(left)
    got += [session.call_send(arguments, timeout=120)["result"] for arguments in calls]
    err = closed(session)

    markdown = (directory / "transcript.md").read_text()
    document = (directory / "transcript.qmd").read_text()
    if not left:
        assert got == expected
        assert not any("[cell output file was not created" in joined(result) for result in got)
        assert err == b""
        assert log.read_bytes() == b"second"
        for call_id, arguments in enumerate(calls, start=2):
            assert f"## Call {call_id}: R\n\n```r\n{arguments['r']}\n```" in markdown, markdown
            assert f"## Result for call {call_id}\n" in markdown, markdown
            assert f"```{{r}}\n{arguments['r']}\n```\n\n" in document, document
        assert not temporary.exists()
        return

    display = f".agents/tarvick/sessions/{directory.name}/outputs/call-000002.log"
    assert re.search(r"\[cell output file was not created: failed to create " + re.escape(display) +
                     r": File exists \(os error 17\); text omitted from inline responses will be permanently "
                     r"discarded\]", joined(got[1])), joined(got[1])
    line = (f"tarvick: transcript projection transcript.qmd disabled: failed to create {temporary}: File exists "
            "(os error 17)")
    assert got[1]["content"][0]["text"] == reply_notices(line), got[1]
    assert got[2:] == expected[2:]
    assert err == (line + "\n").encode()
    assert log.read_bytes() == left
    # The Markdown transcript goes on.
    assert "## Result for call 4" in markdown


def saved_by_rename(path: pathlib.Path):
    """An editor's save: the same bytes in a new file renamed over the old."""
    saved = path.with_name(path.name + "~")
    saved.write_bytes(path.read_bytes())
    os.replace(saved, path)


def saved_by_sed(path: pathlib.Path):
    subprocess.run(["sed", "-i", "s/a/a/", str(path)], check=True, timeout=60)


@pytest.mark.parametrize("name,fresh,kept", [("transcript.qmd", "document", "the cells"),
                                             ("transcript.md", "transcript", "what is")], ids=["qmd", "md"])
@pytest.mark.parametrize("change,was", [
    (saved_by_rename, "replaced outside Tarvick; a fresh {} takes its place"),
    (saved_by_sed, "replaced outside Tarvick; a fresh {} takes its place"),
    (os.remove, "moved or deleted outside Tarvick; a fresh {} takes its place"),
], ids=["renamed over", "sed -i", "deleted"])
def test_a_transcript_saved_over_or_deleted_between_cells_is_started_afresh(tarvick, tmp_path, name, fresh, kept,
                                                                            change, was):
    """A projection saved the usual way (a new file renamed over it, even
    with the same bytes) or deleted while the session runs is started afresh:
    every later cell is in both files, the event log goes on, and the next
    reply says so once, as standard error does."""
    require_r()
    calls = [{"r": "first <- 1"}, {"r": "cat('second')"}, {"r": "cat('third')"}]
    clean = tmp_path / "clean"
    clean.mkdir()
    expected, err = replies(tarvick, clean, calls)
    assert err == b""

    project = tmp_path / "project"
    project.mkdir()
    session = start(tarvick, project)
    got = [session.call_send(calls[0], timeout=120)["result"]]
    directory = only_session(project)
    change(directory / name)
    got += [session.call_send(arguments, timeout=120)["result"] for arguments in calls[1:]]
    err = closed(session)

    line = f"tarvick: {directory / name} was {was.format(fresh)}, with {kept} recorded from now on"
    assert got == expected[:1] + told_once(expected[1:], line)
    assert err == (line + "\n").encode()
    qmd = (directory / "transcript.qmd").read_text()
    md = (directory / "transcript.md").read_text()
    assert qmd.startswith("---\n# Generated by Tarvick. Do not edit.\n"), qmd
    assert md.startswith("# Tarvick session transcript\n"), md
    for code in ["cat('second')", "cat('third')"]:
        assert f"```{{r}}\n{code}\n```\n" in qmd, qmd
        assert f"```r\n{code}\n```\n" in md, md
    # The fresh file holds what came after the change; the other, all of it.
    started_afresh, whole = (qmd, md) if name == "transcript.qmd" else (md, qmd)
    assert "first <- 1" not in started_afresh and "first <- 1" in whole
    assert [e["event"] for e in events(directory)] == [e["event"] for e in events(only_session(clean))]


NOBODY = 65534


def directory_in_place(directory: pathlib.Path, name: str):
    os.remove(directory / name)
    os.mkdir(directory / name)


def made_read_only(directory: pathlib.Path, name: str):
    os.chmod(directory, 0o500)


@pytest.mark.parametrize("change,user,stopped,other,lines", [
    (directory_in_place, None, "transcript.md", "transcript.qmd", [
        "tarvick: transcript projection transcript.md disabled: failed to replace {0}/transcript.md from "
        "{0}/.transcript.md.tmp: Is a directory (os error 21)"]),
    (directory_in_place, None, "transcript.qmd", "transcript.md", [
        "tarvick: {0}/transcript.qmd was replaced outside Tarvick; a fresh document takes its place, with the cells "
        "recorded from now on",
        "tarvick: transcript projection transcript.qmd disabled: failed to replace {0}/transcript.qmd from "
        "{0}/.transcript.qmd.tmp: Is a directory (os error 21)"]),
    # Root writes a read-only directory anyway.
    (made_read_only, NOBODY, "transcript.qmd", "transcript.md", [
        "tarvick: transcript projection transcript.qmd disabled: failed to create {0}/.transcript.qmd.tmp: "
        "Permission denied (os error 13)"]),
], ids=["directory at transcript.md", "directory at transcript.qmd", "session folder made read-only"])
def test_a_projection_that_cannot_go_on_stops_alone(tarvick, change, user, stopped, other, lines):
    """A projection that cannot be started afresh or written any more stops
    alone, told once in the next reply as on standard error: the other
    projection and the event log hold every later cell."""
    env = {"TARVICK_LANGUAGES": "python"}  # refused R cells are recorded without a worker
    calls = [{"r": f"cell_{n} <- {n}"} for n in range(4)]
    parent = pathlib.Path(subprocess.run(["mktemp", "-d", "/tmp/tarvick-recording-XXXXXX"], capture_output=True,
                                         text=True, check=True).stdout.strip())
    try:
        clean = parent / "clean"
        clean.mkdir()
        expected, err = replies(tarvick, clean, calls, env)
        assert err == b""
        project = parent / "project"
        project.mkdir()
        if user is not None:
            os.chmod(parent, 0o755)
            os.chown(project, user, user)
        session = McpSession(tarvick, project, env=env, user=user)
        session.initialize()
        got = [session.call_send(calls[0])["result"]]
        directory = only_session(project)
        change(directory, stopped)
        got += [session.call_send(arguments)["result"] for arguments in calls[1:]]
        err = closed(session)
        os.chmod(directory, 0o700)

        said = [line.format(directory) for line in lines]
        assert got == expected[:1] + told_once(expected[1:], "\n".join(said))
        assert err == "".join(line + "\n" for line in said).encode()
        kept = (directory / other).read_text()
        assert all(f"cell_{n} <- {n}\n```" in kept for n in range(4)), kept
        assert [e["event"] for e in events(directory)] == [e["event"] for e in events(only_session(clean))]
        if (directory / stopped).is_file():
            assert "cell_1" not in (directory / stopped).read_text()
        assert sorted(p.name for p in directory.iterdir()) == ["artifacts", "internal", "outputs", "transcript.md",
                                                               "transcript.qmd"]
    finally:
        shutil.rmtree(parent, ignore_errors=True)


def render_tools_present() -> bool:
    if shutil.which("pandoc") is None:
        return False
    probe = subprocess.run(["Rscript", "-e", "quit(status = !all(sapply(c('knitr', 'rmarkdown'), requireNamespace)))"],
                           capture_output=True, timeout=60)
    return probe.returncode == 0


def test_the_quarto_document_of_a_typical_session_renders(tarvick, tmp_path):
    """A session with cells that fail, loop until interrupted, outlast their
    timeout, are refused, end the worker's process or are still running when
    the server exits: its `transcript.qmd`, rendered by knitr and rmarkdown,
    finishes and shows what each cell that ran printed."""
    require_r()
    require(render_tools_present(), "pandoc, and R's knitr and rmarkdown")
    project = tmp_path / "project"
    project.mkdir()
    env = {"RETICULATE_PYTHON": "/usr/bin/python3"}
    session = start(tarvick, project, env)
    running = "[running; poll with an empty send]"

    def send(arguments, timeout=60):
        return session.call_send(arguments, timeout)["result"]

    assert "r-normal 42" in joined(send({"r": "x <- 6; cat('r-normal', x * 7, '\\n')"}, 120))
    assert "r-boom" in joined(send({"r": "stop(paste0('r-', 'boom'))"}))
    assert "py-normal 42" in joined(send({"python": "print('py-normal', 6 * 7)"}, 120))
    assert "py-boom" in joined(send({"python": "raise ValueError('py-' + 'boom')"}))
    assert "sql-normal" in joined(send({"sql": "SELECT 'sql-' || 'normal' AS answer"}, 120))
    assert "Catalog Error" in joined(send({"sql": "SELECT * FROM no_such_table"}))
    assert joined(send({"r": "repeat {}", "timeout_ms": 300})).endswith(running)
    assert "Interrupted" in joined(send({"control": "interrupt"}))
    assert joined(send({"r": "Sys.sleep(2); cat(toupper('r-late'), '\\n')", "timeout_ms": 100})).endswith(running)
    refused = send({"r": "cat(toupper('never-ran'))"})
    assert refused["isError"] and "already evaluating" in joined(refused)
    assert "R-LATE" in joined(send({"timeout_ms": 10000}))
    assert "exited with status 3" in joined(send({"r": "quit(status = 3)"}, 120))
    assert "exited with status 5" in joined(send({"python": "import os; os._exit(5)"}, 120))
    assert "r-after 7" in joined(send({"r": "cat('r-after', 3 + 4, '\\n')"}, 120))
    assert joined(send({"python": "while True: pass", "timeout_ms": 300}, 120)).endswith(running)
    closed(session)

    document = only_session(project) / "transcript.qmd"
    rmd = tmp_path / "render" / "session.Rmd"
    rmd.parent.mkdir()
    shutil.copyfile(document, rmd)
    try:
        rendered = subprocess.run(
            ["Rscript", "-e", "rmarkdown::render(commandArgs(TRUE)[[1]], output_format = 'html_document', quiet = TRUE)",
             str(rmd)],
            capture_output=True, timeout=60, env=dict(os.environ, **env))
    except subprocess.TimeoutExpired:
        pytest.fail("rendering the session's Quarto document did not finish within 60 s:\n"
                    + document.read_text())
    assert rendered.returncode == 0, (rendered.stderr.decode(errors="replace"), document.read_text())
    html = html_module.unescape((rmd.parent / "session.html").read_text())
    for shown in ["r-normal 42", "r-boom", "py-normal 42", "py-boom", "sql-normal", "Catalog Error", "R-LATE",
                  "r-after 7"]:
        assert shown in html, (shown, document.read_text())
    assert "NEVER-RAN" not in html
    # Every recorded cell is in the document, those that must not run too.
    for code in ["repeat {}", "toupper('never-ran')", "quit(status = 3)", "os._exit(5)", "while True: pass"]:
        assert code in html, code


def test_the_quarto_document_of_an_analysis_renders_anywhere_with_a_clean_environment(tarvick, tmp_path):
    """The analysis a new user records (a CSV read by a relative path, SQL
    over that data frame by name, Python reading it through `r.`, R reading
    a Python value through `py$`, an `input()` answered through `stdin`, a
    cell interrupted) renders with rmarkdown from another directory with
    nothing in the environment: the set-up chunk gives the project
    directory, the SQL chunks' view of R's data frames, the session's Python
    interpreter and the recorded answers."""
    require_r()
    require(render_tools_present(), "pandoc, and R's knitr and rmarkdown")
    project = tmp_path / "project"
    project.mkdir()
    (project / "sales.csv").write_text("region,amount\nnorth,1000\nsouth,200\neast,34\n")
    session = start(tarvick, project)
    running = "[running; poll with an empty send]"

    def send(arguments, timeout=120):
        result = session.call_send(arguments, timeout)["result"]
        assert not result.get("isError"), joined(result)
        return joined(result)

    assert "r-rows 3" in send({"r": "sales <- read.csv('sales.csv'); cat('r-rows', nrow(sales), '\\n')"})
    assert "1234" in send({"sql": "SELECT sum(amount) AS sql_total FROM sales"})
    assert "py-total 2468" in send({"python": "import sys\npy_total = int(sum(r.sales['amount'])) * 2\n"
                                              "print('py-total', py_total)\nprint('py-exe', sys.executable)"})
    assert "r-from-py 2469" in send({"r": "cat('r-from-py', py$py_total + 1, '\\n')"})
    asked = send({"python": "name = input('Name? ')\nprint('got', name[::-1])", "timeout_ms": 3000})
    assert asked.endswith("[waiting for stdin]"), asked
    answered = send({"stdin": "Ada\n"})
    deadline = time.monotonic() + 60
    while answered.endswith(("[waiting for stdin]", running)) and time.monotonic() < deadline:
        answered += send({"timeout_ms": 1000})
    assert "got adA" in answered, answered
    assert "hello-ADA" in send({"python": "print('hello-' + name.upper())"})
    assert send({"r": "lost <- 'assigned'; repeat {}", "timeout_ms": 300}).endswith(running)
    assert "Interrupted" in send({"control": "interrupt"})
    closed(session)

    directory = only_session(project)
    document = directory / "transcript.qmd"
    text = document.read_text()
    elsewhere = tmp_path / "elsewhere"
    home = tmp_path / "home"
    elsewhere.mkdir()
    home.mkdir()
    try:
        rendered = subprocess.run(
            ["Rscript", "-e", "rmarkdown::render(commandArgs(TRUE)[[1]], quiet = TRUE)", str(document)],
            capture_output=True, timeout=120, cwd=elsewhere,
            env={"PATH": "/usr/bin:/bin", "HOME": str(home)})
    except subprocess.TimeoutExpired:
        pytest.fail("rendering the session's Quarto document did not finish within 120 s:\n" + text)
    assert rendered.returncode == 0, (rendered.stderr.decode(errors="replace"), text)
    html = html_module.unescape((directory / "transcript.html").read_text())
    for shown in ["r-rows 3", "sql_total", "1234", "py-total 2468", "r-from-py 2469", "got adA", "hello-ADA"]:
        assert shown in html, (shown, text)
    # The document names the interpreter the worker's Python reported, and
    # the cells ran in it again.
    recorded = [e["python"] for e in events(directory) if e["event"] == "python_started"]
    assert len(recorded) == 1, recorded
    assert f"Sys.setenv(RETICULATE_PYTHON = {json.dumps(recorded[0])})" in text, text
    assert f"py-exe {recorded[0]}" in html, (recorded, text)
    # The interrupted cell is shown, not run.
    assert "lost <- 'assigned'; repeat {}" in html
    assert list(elsewhere.iterdir()) == []


def test_a_restart_is_marked_in_the_quarto_document_where_it_happened(tarvick, tmp_path):
    """A restart loses the session's state, and a render, which does not
    restart, keeps it: a note between the cells says so where the restart
    happened. Rendered to Markdown with its output in another directory, as
    the README says, the note shows between the cells, and the session's
    own `transcript.md` is left alone."""
    require_r()
    require(render_tools_present(), "pandoc, and R's knitr and rmarkdown")
    project = tmp_path / "project"
    project.mkdir()
    session = start(tarvick, project)
    asked = "cat(paste0('exists-', exists('a')))"
    session.call_send({"r": "a <- 1"}, timeout=120)
    assert "[starting new worker]" in joined(session.call_send({"control": "restart"}, timeout=120)["result"])
    assert "exists-FALSE" in joined(session.call_send({"r": asked}, timeout=120)["result"])
    closed(session)

    directory = only_session(project)
    text = (directory / "transcript.qmd").read_text()
    note = ("_Call 2 restarted the worker here: in the session, the cells below ran without anything the cells above "
            "had made. Rendering this document does not restart, so the cells below see it all._\n\n")
    assert text.endswith("```{r}\na <- 1\n```\n\n" + note + f"```{{r}}\n{asked}\n```\n\n"), text
    transcript = (directory / "transcript.md").read_bytes()
    assert b"## Call 2: Restart\n" in transcript

    try:
        rendered = subprocess.run(
            ["Rscript", "-e", 'rmarkdown::render("transcript.qmd", "md_document", output_dir = "rendered")'],
            capture_output=True, timeout=120, cwd=directory)
    except subprocess.TimeoutExpired:
        pytest.fail("rendering the session's Quarto document did not finish within 120 s:\n" + text)
    assert rendered.returncode == 0, (rendered.stderr.decode(errors="replace"), text)
    shown = " ".join((directory / "rendered" / "transcript.md").read_text().split())
    assert shown.index("a <- 1") < shown.index("Call 2 restarted the worker here") < shown.index("exists-TRUE"), shown
    assert (directory / "transcript.md").read_bytes() == transcript
