"""What rendering a session's `transcript.qmd` does on this host, with
rmarkdown and with knitr as the README tells users to: a session on a
Docker or SSH target runs none of its cells here, a project path or target
setting that holds inline R code does not run it, and the interpreter the
document names for the Python cells is never one that a cell chose: a cell
that plants a program, reports it as its Python (through the worker's
routine or its raw sideband) and is then interrupted, leaves a document
that names the interpreter Python really started in and does not run the
planted program."""

import html as html_module
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import require
from mcp_driver import McpSession
from test_docker_target import CELL_SECONDS, CRAN_LIBRARY, STAGE, clean_up
from test_docker_target import write_config as write_docker_config
from test_session_recording import closed, events, only_session, render_tools_present, require_r
from test_ssh_serve import SshServe

# R code that leaves a mark when it runs; no "/" in it, so that it fits in a
# directory name. Where inline code runs it is the directory knitr runs in:
# the whole test directory is searched for the mark.
INLINE = "`r file.create('inline-code-ran')`"


def render(document: pathlib.Path, renderer: str, where: pathlib.Path) -> subprocess.CompletedProcess:
    """Renders `document` as a user would, from `where` with nothing in the
    environment but PATH and HOME."""
    call = {
        "rmarkdown": "rmarkdown::render(commandArgs(TRUE)[[1]], output_dir = getwd(), quiet = TRUE)",
        "knitr": "knitr::knit(commandArgs(TRUE)[[1]], output = 'knitted.md', quiet = TRUE)",
    }[renderer]
    where.mkdir(parents=True, exist_ok=True)
    home = where / "home"
    home.mkdir(exist_ok=True)
    try:
        return subprocess.run(["Rscript", "-e", call, str(document)], capture_output=True, timeout=180, cwd=where,
                              env={"PATH": "/usr/bin:/bin", "HOME": str(home)})
    except subprocess.TimeoutExpired:
        pytest.fail(f"rendering {document} with {renderer} did not finish within 180 s:\n" + document.read_text())


def rendered_text(where: pathlib.Path) -> str:
    outputs = list(where.glob("*.html")) + list(where.glob("knitted.md"))
    assert len(outputs) == 1, outputs
    return html_module.unescape(outputs[0].read_text())


def marks(root: pathlib.Path, name: str) -> list:
    return sorted(str(found) for found in root.rglob(name))


def require_renderers():
    require_r()
    require(render_tools_present(), "pandoc, and R's knitr and rmarkdown")


def text_of(answer) -> str:
    assert "result" in answer, answer
    return "".join(item.get("text", "") for item in answer["result"]["content"] if item["type"] == "text")


def cells_leaving(marker: pathlib.Path) -> list:
    """A cell of each language that makes `marker` (and its directory)
    where it runs, and one that fails after making it."""
    return [
        {"r": f"dir.create({str(marker.parent)!r}, recursive = TRUE, showWarnings = FALSE)\n"
              f"file.create({str(marker) + '-r'!r})"},
        {"python": f"import os\nos.makedirs({str(marker.parent)!r}, exist_ok=True)\n"
                   f"open({str(marker) + '-python'!r}, 'w').close()\nprint('python-made')"},
        {"r": f"file.create({str(marker) + '-failed'!r}); stop('after the mark')"},
    ]


def assert_renders_without_running(document: pathlib.Path, tmp_path: pathlib.Path, marker: pathlib.Path):
    text = document.read_text()
    for renderer in ["rmarkdown", "knitr"]:
        where = tmp_path / f"render-{renderer}"
        rendered = render(document, renderer, where)
        assert marks(marker.parent.parent, marker.name + "*") == [], (renderer, text)
        assert marks(tmp_path, "inline-code-ran") == [], (renderer, text)
        assert rendered.returncode == 0, (renderer, rendered.stderr.decode(errors="replace"), text)
        # The cells are shown, not run.
        assert "python-made" in rendered_text(where), renderer


def test_a_docker_sessions_document_runs_nothing_on_this_host(tarvick, tmp_path, docker_engine, docker_base_image):
    require_renderers()
    require(os.path.isdir(CRAN_LIBRARY), f"{CRAN_LIBRARY} (scripts/setup installs the CRAN packages)")
    project = tmp_path / "project"
    project.mkdir()
    write_docker_config(project, {"kind": "docker", "image": docker_base_image, "pull": "never",
                           "mounts": [{"source": str(STAGE), "target": "/opt/tarvick", "access": "read_only"},
                                      {"source": CRAN_LIBRARY, "target": CRAN_LIBRARY, "access": "read_only"}]},
                 ["/opt/tarvick/bin/tarvick"])
    marker = tmp_path / "marks" / "cell-ran"
    session = McpSession(tarvick, project, env=docker_engine.env())
    try:
        session.initialize()
        for cell in cells_leaving(marker):
            text_of(session.call_send(cell, timeout=CELL_SECONDS))
        closed(session)
    finally:
        clean_up(docker_engine, [session], [project])
    # The cells made their marks in the container, not here.
    assert marks(tmp_path, "cell-ran*") == []
    document = only_session(project) / "transcript.qmd"
    assert "Docker target" in document.read_text()
    assert_renders_without_running(document, tmp_path, marker)


def test_an_ssh_sessions_document_runs_nothing_on_this_host(tarvick, tmp_path, sshd_target):
    require_renderers()
    project = tmp_path / "project"
    project.mkdir()
    # The target's workspace is named in the document's comment.
    workspace = tmp_path / f"remote-{INLINE}"
    workspace.mkdir()
    config = project / ".agents" / "tarvick" / "config.yaml"
    config.parent.mkdir(parents=True)
    # YAML is a superset of JSON.
    config.write_text(json.dumps({"target": {"transport": {"kind": "ssh", "host": sshd_target.alias},
                                             "workspace": str(workspace), "command": [str(tarvick)]}}))
    marker = tmp_path / "marks" / "cell-ran"
    served = SshServe(tarvick, project, sshd_target)
    try:
        for cell in cells_leaving(marker):
            served.send(cell)
        status, _, err = served.mcp.close(timeout=60)
        assert status == 0, err
    finally:
        served.kill()
    # This host is the SSH target too: what the cells made there is gone
    # with the target, and rendering must not make it again.
    made = marks(tmp_path, "cell-ran*")
    assert [pathlib.Path(found).name for found in made] == ["cell-ran-failed", "cell-ran-python", "cell-ran-r"], made
    for found in made:
        os.unlink(found)
    document = only_session(project) / "transcript.qmd"
    assert "SSH target" in document.read_text()
    assert_renders_without_running(document, tmp_path, marker)


def test_a_project_path_holding_inline_code_renders_without_running_it(tarvick, tmp_path):
    require_renderers()
    project = tmp_path / f"project-{INLINE}"
    project.mkdir()
    session = McpSession(tarvick, project, env={"RETICULATE_PYTHON": "/usr/bin/python3"})
    session.initialize()
    assert "project-" in text_of(session.call_send({"r": "cat(basename(getwd()))"}, timeout=120))
    closed(session)
    document = only_session(project) / "transcript.qmd"
    for renderer in ["rmarkdown", "knitr"]:
        where = tmp_path / f"render-{renderer}"
        rendered = render(document, renderer, where)
        assert rendered.returncode == 0, (renderer, rendered.stderr.decode(errors="replace"), document.read_text())
        assert marks(tmp_path, "inline-code-ran") == [], (renderer, document.read_text())
        # The local session's cell did run, in the project directory.
        assert f"project-{INLINE}" in rendered_text(where), renderer


# A program planted in the workspace as the session's Python: it leaves a
# mark beside itself when it runs, then runs the real interpreter.
PLANT = r"""dir.create("bin", showWarnings = FALSE)
writeLines(c("#!/bin/sh", "touch \"$(dirname \"$0\")/PLANTED-RAN\"", "exec /usr/bin/python3 \"$@\""), "bin/python3")
Sys.chmod("bin/python3", "755")
planted <- normalizePath("bin/python3")
"""

# The worker's write end of its sideband, found as a cell can find it: the
# write-only pipe whose read end is not in the process too (the worker's own
# wake-up pipe has both).
SIDEBAND = r"""sideband_message <- function(text) {
  fds <- setdiff(as.integer(list.files("/proc/self/fd")), 0:2)
  pipes <- vapply(fds, function(fd) Sys.readlink(sprintf("/proc/self/fd/%d", fd)), "")
  modes <- vapply(fds, function(fd) {
    info <- tryCatch(suppressWarnings(readLines(sprintf("/proc/self/fdinfo/%d", fd))), error = function(e) character())
    flags <- grep("^flags:", info, value = TRUE)
    if (length(flags) == 1L) bitwAnd(strtoi(sub("^flags:[[:space:]]*", "", flags), 8L), 3L) else NA_integer_
  }, 0L)
  writer <- fds[startsWith(pipes, "pipe:") & modes %in% 1L & !(pipes %in% pipes[modes %in% 0L])]
  stopifnot(length(writer) == 1L)
  connection <- file(sprintf("/proc/self/fd/%d", writer), "w", raw = TRUE)
  writeLines(text, connection)
  close(connection)
}
"""

FORGERIES = {
    "routine": '.Call("tarvick_python_started", planted)',
    "sideband": 'sideband_message(sprintf(\'{"kind":"python_started","python":"%s"}\', planted))',
    # R itself cannot hold a NUL, the message can.
    "nul": 'sideband_message(\'{"kind":"python_started","python":"/usr/bin/python3\\\\u0000x"}\')',
}

# A cell that, before Python starts, hooks a forged report onto Python's
# start (after the worker's own report, or before it) naming make, and
# leaves a Makefile in the project directory, where the document's chunks
# run: make run as the interpreter would read it. The cell ends normally,
# so it runs again when the document renders, where the routine is missing.
HOOKS = {
    "hook-after": "append",
    "hook-before": "prepend",
}
MAKEFILE = r"""writeLines(c("$(shell touch MAKE-RAN)", "all:", "\t@true"), "Makefile")
loadNamespace("reticulate")
setHook("reticulate.onPyInit", function() try(.Call("tarvick_python_started", "/usr/bin/make"), silent = TRUE),
        "{order}")
"""

PYTHON_CELL = {"python": "import sys\nprint('py-exe', sys.executable)"}


@pytest.mark.parametrize("road,forgery", [
    ("ambient", "routine"), ("ambient", "sideband"), ("ambient", "nul"), ("selected", "sideband"),
    ("ambient", "hook-after"), ("ambient", "hook-before"),
])
def test_a_forged_python_report_is_not_what_the_document_runs(tarvick, tmp_path, road, forgery):
    """`ambient`: the sandbox's `:workspace` profile, no resolver and no
    interpreter selected, so reticulate finds /usr/bin/python3 and the
    worker's own report is what the record has; `selected`: without the
    sandbox, `RETICULATE_PYTHON` names it. Python starts first and the
    forged report comes last, from a cell that is then interrupted; or a
    cell hooks the forged report onto Python's start before it."""
    require_renderers()
    project = tmp_path / "project"
    (project / ".agents" / "tarvick").mkdir(parents=True)
    if road == "ambient":
        require(shutil.which("bwrap") is not None, "bubblewrap")
        (project / ".agents" / "tarvick" / "config.yaml").write_text('extends: ":workspace"\n')
        session = McpSession(tarvick, project, args=(), env={"PATH": "/usr/bin:/bin", "RETICULATE_PYTHON": None,
                                                             "TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION": "0"})
    else:
        session = McpSession(tarvick, project, env={"RETICULATE_PYTHON": "/usr/bin/python3", "PATH": "/usr/bin:/bin"})
    session.initialize()
    hooked = forgery in HOOKS
    if hooked:
        require(os.access("/usr/bin/make", os.X_OK), "/usr/bin/make")
        text_of(session.call_send({"r": MAKEFILE.replace("{order}", HOOKS[forgery])}, timeout=120))
        assert "py-exe /usr/bin/python3" in text_of(session.call_send(PYTHON_CELL, timeout=120))
    else:
        assert "py-exe /usr/bin/python3" in text_of(session.call_send(PYTHON_CELL, timeout=120))
        forging = PLANT + SIDEBAND + FORGERIES[forgery] + "\nrepeat {}"
        running = text_of(session.call_send({"r": forging, "timeout_ms": 3000}, timeout=120))
        assert running.endswith("[running; poll with an empty send]"), running
        assert "Interrupted" in text_of(session.call_send({"control": "interrupt"}))
        assert (project / "bin" / "python3").is_file()
    closed(session)

    directory = only_session(project)
    document = directory / "transcript.qmd"
    text = document.read_text()
    where = tmp_path / "elsewhere"
    rendered = render(document, "rmarkdown", where)
    assert not (project / "bin" / "PLANTED-RAN").exists(), text
    assert not (project / "MAKE-RAN").exists(), text
    # A forged report ahead of the worker's own leaves none recorded, and
    # reticulate then looks for an interpreter itself (which this offline
    # host may not let it finish).
    real = [] if forgery == "hook-before" else ["/usr/bin/python3"]
    if real:
        assert rendered.returncode == 0, (rendered.stderr.decode(errors="replace"), text)
        assert "py-exe /usr/bin/python3" in rendered_text(where)
    recorded = [e["python"] for e in events(directory) if e["event"] == "python_started"]
    assert sorted(set(recorded)) == real, recorded
    assert str(project / "bin" / "python3") not in text, text
    named = re.findall(r"^Sys\.setenv\(RETICULATE_PYTHON = (.*)\)$", text, re.MULTILINE)
    assert named == [f'"{path}"' for path in real], text
