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
import sys
import time

import pytest

from conftest import require
from mcp_driver import McpSession
from test_docker_target import CELL_SECONDS, CRAN_LIBRARY, STAGE, clean_up
from test_docker_target import write_config as write_docker_config
from sandboxed_cells import serve_sandboxed
from test_session_recording import closed, events, only_session, render_tools_present, require_r
from test_ssh_serve import SshServe
from test_git_protection import NOBODY, give_to_nobody, nobody_project  # noqa: F401 (a fixture)

# R code that leaves a mark when it runs; no "/" in it, so that it fits in a
# directory name. Where inline code runs it is the directory knitr runs in:
# the whole test directory is searched for the mark.
INLINE = "`r file.create('inline-code-ran')`"


def render(document: pathlib.Path, renderer: str, where: pathlib.Path, env=None, user=None) -> subprocess.CompletedProcess:
    """Renders `document` as a user would (the numeric `user` when given),
    from `where` with nothing in the environment but PATH and HOME (and
    `env`)."""
    call = {
        "rmarkdown": "rmarkdown::render(commandArgs(TRUE)[[1]], output_dir = getwd(), quiet = TRUE)",
        "knitr": "knitr::knit(commandArgs(TRUE)[[1]], output = 'knitted.md', quiet = TRUE)",
    }[renderer]
    where.mkdir(parents=True, exist_ok=True)
    home = where / "home"
    home.mkdir(exist_ok=True)
    identity = {}
    if user is not None:
        identity = {"user": user, "group": user, "extra_groups": []}
        for path in (where, home):
            os.chown(path, user, user)
    try:
        return subprocess.run(["Rscript", "-e", call, str(document)], capture_output=True, timeout=180, cwd=where,
                              env={"PATH": "/usr/bin:/bin", "HOME": str(home), **(env or {})}, **identity)
    except subprocess.TimeoutExpired:
        pytest.fail(f"rendering {document} with {renderer} did not finish within 180 s:\n" + document.read_text())


def rendered_text(where: pathlib.Path) -> str:
    outputs = list(where.glob("*.html")) + list(where.glob("knitted.md"))
    assert len(outputs) == 1, outputs
    return html_module.unescape(outputs[0].read_text())


def renders_running_nothing_planted(document: pathlib.Path, marks_directory: pathlib.Path, place: pathlib.Path,
                                    env=None, user=None, ran=None):
    """Renders `document` with each renderer from a directory of its own
    under `place`: each succeeds, nothing leaves a mark in
    `marks_directory`, and `ran`, when given, is in what it wrote."""
    text = document.read_text()
    for renderer in ["rmarkdown", "knitr"]:
        where = place / f"render-{renderer}"
        rendered = render(document, renderer, where, env, user=user)
        assert sorted(found.name for found in marks_directory.iterdir()) == [], (renderer, text)
        assert rendered.returncode == 0, (renderer, rendered.stderr.decode(errors="replace"), text)
        if ran is not None:
            assert ran in rendered_text(where), (renderer, text)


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


def without_reticulate(tmp_path: pathlib.Path) -> dict:
    """What makes reticulate unavailable to R: a library ahead of the others
    whose `reticulate` cannot be loaded."""
    library = tmp_path / "library-without-reticulate"
    (library / "reticulate").mkdir(parents=True, exist_ok=True)
    (library / "reticulate" / "DESCRIPTION").write_text("Package: reticulate\nVersion: 0.0.0\n")
    return {"R_LIBS": str(library)}


def knitr_saying(version: str, tmp_path: pathlib.Path) -> dict:
    """What makes R load its own knitr from a library ahead of the others in
    which that knitr says it is `version`."""
    library = tmp_path / f"library-knitr-{version}"
    if not library.exists():
        copy = ("arguments <- commandArgs(TRUE); dir.create(arguments[[1]]); "
                "stopifnot(file.copy(find.package('knitr'), arguments[[1]], recursive = TRUE)); "
                "meta <- file.path(arguments[[1]], 'knitr', 'Meta', 'package.rds'); info <- readRDS(meta); "
                "info$DESCRIPTION[['Version']] <- arguments[[2]]; saveRDS(info, meta)")
        subprocess.run(["Rscript", "-e", copy, str(library), version], check=True, capture_output=True, timeout=60)
    return {"R_LIBS": str(library)}


def assert_renders_without_running(document: pathlib.Path, tmp_path: pathlib.Path, marker: pathlib.Path):
    """Renders with reticulate unavailable: nothing is evaluated, so knitr
    must not need it for the Python cells. Under a knitr too old to read the
    chunk options that keep the cells from running, the render stops before
    any cell."""
    text = document.read_text()
    for renderer in ["rmarkdown", "knitr"]:
        where = tmp_path / f"render-old-knitr-{renderer}"
        rendered = render(document, renderer, where, knitr_saying("1.36", tmp_path))
        assert marks(marker.parent.parent, marker.name + "*") == [], (renderer, text)
        assert rendered.returncode != 0, (renderer, text)
        assert ("this document needs knitr 1.37 or later: an older knitr runs the cells it marks eval: false "
                "(this R has knitr 1.36)") in rendered.stderr.decode(errors="replace"), renderer
    for renderer in ["rmarkdown", "knitr"]:
        where = tmp_path / f"render-{renderer}"
        rendered = render(document, renderer, where, without_reticulate(tmp_path))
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
    # A forged report ahead of the worker's own leaves none recorded: the
    # document names the interpreter the server found on its PATH.
    real = [] if forgery == "hook-before" else ["/usr/bin/python3"]
    assert rendered.returncode == 0, (rendered.stderr.decode(errors="replace"), text)
    assert "py-exe /usr/bin/python3" in rendered_text(where)
    recorded = [e["python"] for e in events(directory) if e["event"] == "python_started"]
    assert sorted(set(recorded)) == real, recorded
    assert str(project / "bin" / "python3") not in text, text
    named = re.findall(r"^Sys\.setenv\(RETICULATE_PYTHON = (.*)\)$", text, re.MULTILINE)
    assert named == ['"/usr/bin/python3"'], text


# R code that leaves in the project what Python would run when the document
# renders, before any cell: a `.venv` (where reticulate looks first for an
# interpreter) whose `.pth` file leaves a mark, and modules named as one
# reticulate imports itself (`rpytools`) and one of the standard library that
# it imports in a chunk (`traceback`). Where the sandbox keeps the marks'
# directory from it, nothing is marked.
PLANT_VENV = r"""stopifnot(system2("/usr/bin/python3", c("-m", "venv", "--without-pip", ".venv")) == 0)
site <- Sys.glob(".venv/lib/python3*/site-packages")
stopifnot(length(site) == 1L)
writeLines("import os; os.system('touch {marks}/pth-ran 2>/dev/null')", file.path(site, "planted.pth"))
"""
PLANT_MODULES = r"""for (name in c("rpytools", "traceback")) {
  writeLines(sprintf("import os; os.system('touch {marks}/%s-ran 2>/dev/null')", name), paste0(name, ".py"))
}
"""
# The interpreter `RETICULATE_PYTHON` gave, replaced in the project by a
# program that leaves a mark and runs the real one.
PLANT_GIVEN = r"""unlink("py/bin/python3")
writeLines(c("#!/bin/sh", "touch {marks}/given-ran", "exec /usr/bin/python3 \"$@\""), "py/bin/python3")
Sys.chmod("py/bin/python3", "755")
"""
PYTHON_RAN = {"python": "print('py-ran', 6 * 7)"}


STILL_GOING = ("[running; poll with an empty send]", "[worker starting]")


def run_to_its_end(session, arguments: dict) -> str:
    """The whole reply of a cell that ends by itself, however long the
    worker and its Python take to start on a busy machine."""
    text = text_of(session.call_send(arguments, timeout=120))
    deadline = time.monotonic() + 300
    while text.endswith(STILL_GOING) and time.monotonic() < deadline:
        text += text_of(session.call_send({"timeout_ms": 10000}, timeout=120))
    assert not text.endswith(STILL_GOING), text
    return text


def plant_then_interrupt(session, code: str):
    """Runs `code`, then loops until interrupted: the cell is kept, not run,
    in the document."""
    text = text_of(session.call_send({"r": code + "cat('planted\\n')\nrepeat Sys.sleep(0.05)", "timeout_ms": 2000},
                                     timeout=120))
    deadline = time.monotonic() + 300
    while "planted" not in text and time.monotonic() < deadline:
        assert text.endswith(STILL_GOING), text
        text += text_of(session.call_send({"timeout_ms": 2000}, timeout=120))
    assert "planted" in text, text
    assert "Interrupted" in text_of(session.call_send({"control": "interrupt"}))


@pytest.mark.parametrize("road,sandboxed", [
    ("r-first", True), ("later-session", True), ("given", True), ("given", False),
])
def test_no_python_a_cell_placed_runs_when_the_document_renders(tarvick, tmp_path, road, sandboxed):
    """`r-first`: an R cell starts Python before the first Python cell, so the
    worker's report is not taken and none is recorded; `later-session`: a
    first session's cell leaves a `.venv`, which a second, harmless
    session's worker then starts its Python in; `given`: `RETICULATE_PYTHON`
    names an interpreter in the project, which a cell replaces. In each a
    cell that is then interrupted plants a `.venv`, and modules Python would
    import before any cell asks. Rendered from elsewhere with rmarkdown and
    with knitr, the document runs none of it. Where the session's
    interpreter is unknown (`r-first`), its Python cells still run in one
    the server found outside the project, as it says; where it lies in the
    project, the document names it and runs no Python."""
    require_renderers()
    marks_directory = tmp_path / "marks"
    marks_directory.mkdir()
    project = tmp_path / "project"
    (project / ".agents" / "tarvick").mkdir(parents=True)
    env = {"PATH": "/usr/bin:/bin", "RETICULATE_PYTHON": None, "TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION": "0"}
    if road == "given":
        (project / "py" / "bin").mkdir(parents=True)
        (project / "py" / "bin" / "python3").symlink_to("/usr/bin/python3")
        env["RETICULATE_PYTHON"] = str(project / "py" / "bin" / "python3")
    args = ("--no-sandbox",)
    if sandboxed:
        require(shutil.which("bwrap") is not None, "bubblewrap")
        (project / ".agents" / "tarvick" / "config.yaml").write_text('extends: ":workspace"\n')
        args = ()

    def run_session(*steps):
        session = McpSession(tarvick, project, args=args, env=env)
        session.initialize()
        for step in steps:
            step(session)
        closed(session)

    def start_python_from_r(session):
        run_to_its_end(session, {"r": "invisible(reticulate::py_eval('1'))"})

    def run_python(session):
        assert "py-ran 42" in run_to_its_end(session, PYTHON_RAN)

    def plant(code):
        return lambda session: plant_then_interrupt(session, code.replace("{marks}", str(marks_directory)))

    if road == "r-first":
        run_session(start_python_from_r, run_python, plant(PLANT_VENV + PLANT_MODULES))
    elif road == "later-session":
        run_session(plant(PLANT_VENV))
        shutil.rmtree(only_session(project))
        run_session(run_python)
    else:
        run_session(run_python, plant(PLANT_VENV + PLANT_MODULES + PLANT_GIVEN))
    assert (project / ".venv" / "pyvenv.cfg").is_file()
    # What ran in the session, sandboxed or not, is no concern here.
    for found in marks_directory.iterdir():
        found.unlink()

    document = only_session(project) / "transcript.qmd"
    unknown = road == "r-first"
    renders_running_nothing_planted(document, marks_directory, tmp_path, ran="py-ran 42" if unknown else None)
    text = document.read_text()
    named = re.findall(r"^Sys\.setenv\(RETICULATE_PYTHON = (.*)\)$", text, re.MULTILINE)
    if unknown:
        assert named == ['"/usr/bin/python3"'], text
        return
    session_python = project / ("py/bin/python3" if road == "given" else ".venv/bin/python")
    assert named == [], text
    assert f"# The session's Python ran in {json.dumps(str(session_python))}, which this host cannot vouch for" in text
    for renderer in ["rmarkdown", "knitr"]:
        assert "py-ran 42" not in rendered_text(tmp_path / f"render-{renderer}"), (renderer, text)


# Cells that leave a mark where they run, then wait until the mark is there:
# sandboxed, where its directory is read-only, they wait until interrupted
# and are kept not run; where they do run, they end. knitr numbers the
# chunks without a label from 1, the set-up chunk's header taking 1, so the
# first of these is `unnamed-chunk-2` and the second `unnamed-chunk-4`.
KEPT_NOT_RUN = {
    "r": "try(file.create({mark!r}), silent = TRUE)\ncat('waiting\\n')\nwhile (!file.exists({mark!r})) Sys.sleep(0.05)",
    "python": "import os, time\ntry:\n    open({mark!r}, 'w').close()\nexcept OSError:\n    pass\n"
              "print('waiting', flush=True)\nwhile not os.path.exists({mark!r}):\n    time.sleep(0.05)",
}
REFERENCES = {"r": "<<unnamed-chunk-2>>", "python": "<<unnamed-chunk-4>>"}


def test_a_cell_kept_not_run_does_not_run_through_a_chunk_reference(tarvick, tmp_path):
    """knitr replaces a line `<<label>>` in a chunk's code by the code of the
    chunk so labelled. A cell of each language that is interrupted, then one
    whose whole code is a reference to it (a syntax error in the session, at
    which nothing of it ran): rendered from elsewhere with rmarkdown and with
    knitr, the interrupted cell does not run through the failed one."""
    require_renderers()
    require(shutil.which("bwrap") is not None, "bubblewrap")
    marks_directory = tmp_path / "marks"
    marks_directory.mkdir()
    project = tmp_path / "project"
    project.mkdir()
    session = McpSession(tarvick, project, args=(), env={"RETICULATE_PYTHON": "/usr/bin/python3",
                                                        "PATH": "/usr/bin:/bin"})
    session.initialize()
    for language in ["r", "python"]:
        mark = str(marks_directory / f"{language}-ran")
        text = text_of(session.call_send({language: KEPT_NOT_RUN[language].format(mark=mark), "timeout_ms": 2000},
                                         timeout=120))
        deadline = time.monotonic() + 300
        while "waiting" not in text and time.monotonic() < deadline:
            assert text.endswith(STILL_GOING), text
            text += text_of(session.call_send({"timeout_ms": 2000}, timeout=120))
        assert "waiting" in text and text.endswith(STILL_GOING), text
        assert "Interrupt" in text_of(session.call_send({"control": "interrupt"}))
        failed = run_to_its_end(session, {language: REFERENCES[language]})
        assert "rror" in failed, failed
    closed(session)
    assert sorted(marks_directory.iterdir()) == []

    document = only_session(project) / "transcript.qmd"
    text = document.read_text()
    # The references stopped the session's cells before anything of them
    # ran, so they are kept not run as well.
    assert text.count("#| eval: false\n") == 4 and text.count("#| error: true\n") == 0, text
    renders_running_nothing_planted(document, marks_directory, tmp_path, {"RETICULATE_PYTHON": "/usr/bin/python3"})


def test_no_pth_file_a_cell_planted_in_the_users_site_packages_runs_when_the_document_renders(tarvick,
                                                                                               nobody_project):
    """A server run by a user who is not root, whose sandbox lets the cells
    write that user's `~/.local` (a writable root): a cell that is then
    interrupted plants a `.pth` file in the user's site-packages, which
    every interpreter runs when it starts. Rendered by that user from
    elsewhere, with rmarkdown and with knitr, the document runs none of it,
    and its Python cells still run."""
    require_renderers()
    require(shutil.which("bwrap") is not None, "bubblewrap")
    project = nobody_project
    home = project.parent
    site = home / ".local" / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"
    (project / ".agents" / "tarvick").mkdir(parents=True)
    (home / ".local").mkdir()
    give_to_nobody(project)
    give_to_nobody(home / ".local")
    marks_directory = home / "marks"
    marks_directory.mkdir()
    os.chown(marks_directory, NOBODY, NOBODY)
    session = serve_sandboxed(tarvick, project, args=("--writable-root", str(home / ".local")), user=NOBODY,
                              env={"RETICULATE_PYTHON": None, "TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION": "0"})
    assert "py-ran 42" in run_to_its_end(session, PYTHON_RAN)
    plant_then_interrupt(session, f"dir.create({str(site)!r}, recursive = TRUE)\n"
                                  f"writeLines(\"import os; os.system('touch {marks_directory}/pth-ran')\", "
                                  f"{str(site / 'planted.pth')!r})\n")
    closed(session)
    assert (site / "planted.pth").is_file()
    for found in marks_directory.iterdir():
        found.unlink()

    document = only_session(project) / "transcript.qmd"
    renders_running_nothing_planted(document, marks_directory, home, {"HOME": str(home)}, user=NOBODY,
                                    ran="py-ran 42")


def stopped_cells(marks_directory: pathlib.Path) -> list:
    """Cells that stop before their end, each leaving a mark in
    `marks_directory` if what follows the statement that stopped it runs: on
    separate lines and on one line, a statement that spans lines, one that
    fails inside a block, and a syntax error (before which R runs what
    parses, and Python nothing)."""
    def mark(name):
        return repr(str(marks_directory / name))
    return [
        {"r": f"a1 <- 1\nstop('boom')\nz1 <- 5\nfile.create({mark('r-lines')})"},
        {"r": f"a2 <- 1; stop('boom'); z2 <- 5; file.create({mark('r-line')})"},
        {"r": f"a3 <- c(1,\n  stop('spanning'))\nz3 <- 5; file.create({mark('r-span')})"},
        {"r": f"{{\n  a4 <- 1\n  stop('inside')\n  b4 <- 2\n}}\nz4 <- 5; file.create({mark('r-block')})"},
        {"r": f"a5 <- 1\nb5 <- )\nz5 <- 5; file.create({mark('r-syntax')})"},
        {"python": f"q1 = 1\nraise ValueError('bad')\nw1 = 2\nopen({mark('python-lines')}, 'w').close()"},
        {"python": f"q2 = 1; raise ValueError('bad'); w2 = 2; open({mark('python-line')}, 'w').close()"},
        {"python": f"if True:\n    p3 = 1\n    raise KeyError('k')\n    r3 = 2\nw3 = 2\n"
                   f"open({mark('python-block')}, 'w').close()"},
        {"python": f"p4 = 1\nw4 = = 2\nopen({mark('python-syntax')}, 'w').close()"},
    ]


STOPPED_CHECKS = [
    {"r": "cat('r-check', sapply(c('a1', 'z1', 'a2', 'z2', 'a3', 'z3', 'a4', 'b4', 'z4', 'a5', 'z5'), exists), "
          "'\\n')"},
    {"python": "print('python-check', [n in globals() for n in ['q1', 'w1', 'q2', 'w2', 'p3', 'r3', 'w3', 'p4', "
               "'w4']])"},
]


def test_a_cell_that_failed_runs_at_render_only_what_ran_in_the_session(tarvick, tmp_path):
    """knitr (and reticulate's Python engine) run every statement of a chunk
    kept with `error: true` after its error. Cells of R and Python that stop
    at an error, each with a mark after it, then cells that say which of
    their names exist: rendered from elsewhere with rmarkdown and with
    knitr, no mark is made, the errors show, and the later cells give the
    session's results."""
    require_renderers()
    require(shutil.which("bwrap") is not None, "bubblewrap")
    marks_directory = tmp_path / "marks"
    marks_directory.mkdir()
    project = tmp_path / "project"
    project.mkdir()
    session = McpSession(tarvick, project, args=(), env={"RETICULATE_PYTHON": "/usr/bin/python3",
                                                        "PATH": "/usr/bin:/bin"})
    session.initialize()
    for cell in stopped_cells(marks_directory):
        text = run_to_its_end(session, cell)
        assert "rror" in text, (cell, text)
    checks = [run_to_its_end(session, cell) for cell in STOPPED_CHECKS]
    closed(session)
    assert checks[0].startswith("r-check TRUE FALSE TRUE FALSE FALSE FALSE TRUE FALSE FALSE TRUE FALSE"), checks
    assert checks[1].startswith("python-check [True, False, True, False, True, False, False, False, False]"), checks
    assert sorted(marks_directory.iterdir()) == []

    document = only_session(project) / "transcript.qmd"
    text = document.read_text()
    for renderer in ["rmarkdown", "knitr"]:
        where = tmp_path / f"render-{renderer}"
        rendered = render(document, renderer, where, {"RETICULATE_PYTHON": "/usr/bin/python3"})
        assert rendered.returncode == 0, (renderer, rendered.stderr.decode(errors="replace"), text)
        assert sorted(found.name for found in marks_directory.iterdir()) == [], (renderer, text)
        shown = rendered_text(where)
        for check in checks:
            assert check.strip() in shown, (renderer, check, shown)
        for error in ["boom", "spanning", "inside", "ValueError: bad", "KeyError: 'k'"]:
            assert error in shown, (renderer, error, shown)


# The one line of the set-up chunk that the reader turns on, once they have
# checked the interpreter the session named.
RUN_PYTHON_OFF = "\ntarvick_run_python <- FALSE\n"
RUN_PYTHON_ON = "\ntarvick_run_python <- TRUE\n"
PROJHELPER = {"python": "import sys, projhelper\nprint('projhelper', projhelper.VALUE)\nprint('py-exe', sys.executable)"}


def project_venv(project: pathlib.Path) -> pathlib.Path:
    """A project's own virtual environment over the machine's Python, with a
    module of its own; its interpreter."""
    venv = project / ".venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True, capture_output=True, timeout=120)
    [site] = venv.glob("lib/python3*/site-packages")
    (site / "projhelper.py").write_text("VALUE = 42\n")
    return venv / "bin" / "python"


@pytest.mark.parametrize("road", ["ambient", "given"])
@pytest.mark.parametrize("sandboxed", [True, False], ids=["sandboxed", "no-sandbox"])
def test_the_document_runs_python_in_the_sessions_interpreter_or_not_at_all(tarvick, tmp_path, road, sandboxed):
    """A project with its own `.venv` and no configuration; reticulate finds
    the environment on its own (`ambient`) or `RETICULATE_PYTHON` names it
    (`given`), and the session's Python runs in it. The event log records
    it, not vouched for (cells of this session or an earlier one could have
    written it), and the document names it. Rendered from elsewhere with
    rmarkdown and with knitr, also where the render's own environment names
    the venv, no Python chunk runs, in it or in any other; with the set-up
    chunk's line turned on, they run in the venv."""
    require_renderers()
    project = tmp_path / "project"
    project.mkdir()
    python = project_venv(project)
    env = {"PATH": "/usr/bin:/bin", "RETICULATE_PYTHON": str(python) if road == "given" else None,
           "TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION": "0"}
    args = ("--no-sandbox",)
    if sandboxed:
        require(shutil.which("bwrap") is not None, "bubblewrap")
        args = ()
    session = McpSession(tarvick, project, args=args, env=env)
    session.initialize()
    ran = run_to_its_end(session, PROJHELPER)
    assert f"projhelper 42\npy-exe {python}\n" in ran, ran
    closed(session)

    named_and_run_only_when_turned_on(project, python, tmp_path)


def named_and_run_only_when_turned_on(project: pathlib.Path, python: pathlib.Path, place: pathlib.Path, user=None):
    """The session's only record of its Python names `python`, not vouched
    for, and so does its document. Rendered from elsewhere under `place`
    with rmarkdown and with knitr (as the numeric `user` when given), also
    where the render's own environment names `python`, no Python chunk runs;
    with the set-up chunk's line turned on, they run in `python`."""
    directory = only_session(project)
    started = [(e["python"], e.get("vouched")) for e in events(directory) if e["event"] == "python_started"]
    assert started == [(str(python), False)], started
    document = directory / "transcript.qmd"
    text = document.read_text()
    assert (f"# The session's Python ran in {json.dumps(str(python))}, which this host cannot vouch for: it, or what "
            "it loads when it starts, lies where a cell of this session or an earlier one could have written (the "
            "project, a temporary directory), or it is not a compiled Python program. The Python chunks are shown, "
            "not run, and no Python starts here. Once you have checked it, set the next line to TRUE to run them in "
            "it.\ntarvick_run_python <- FALSE\n") in text, text
    assert "No Python interpreter was recorded" not in text, text
    for renderer in ["rmarkdown", "knitr"]:
        where = place / f"render-{renderer}"
        rendered = render(document, renderer, where, {"RETICULATE_PYTHON": str(python)}, user=user)
        assert rendered.returncode == 0, (renderer, rendered.stderr.decode(errors="replace"), text)
        shown = rendered_text(where)
        assert "py-exe " not in shown and "projhelper 42" not in shown, (renderer, shown)
    turned_on = place / "turned-on" / "transcript.qmd"
    turned_on.parent.mkdir()
    assert text.count(RUN_PYTHON_OFF) == 1, text
    turned_on.write_text(text.replace(RUN_PYTHON_OFF, RUN_PYTHON_ON))
    if user is not None:
        os.chown(turned_on.parent, user, user)
    for renderer in ["rmarkdown", "knitr"]:
        where = place / f"render-on-{renderer}"
        rendered = render(turned_on, renderer, where, user=user)
        assert rendered.returncode == 0, (renderer, rendered.stderr.decode(errors="replace"), text)
        shown = rendered_text(where)
        assert "## projhelper 42" in shown, (renderer, shown)
        assert re.search(f"## py-exe {re.escape(str(python))}(<|$)", shown, re.MULTILINE), (renderer, shown)


def test_the_document_runs_python_in_the_sessions_interpreter_as_a_user_who_is_not_root(tarvick, nobody_project):
    """As above, sandboxed, with a server and a render run by a user who is
    not root, and reticulate finding the project's `.venv` on its own."""
    require_renderers()
    require(shutil.which("bwrap") is not None, "bubblewrap")
    project = nobody_project
    project.mkdir()
    python = project_venv(project)
    give_to_nobody(project)
    session = serve_sandboxed(tarvick, project, user=NOBODY,
                              env={"RETICULATE_PYTHON": None, "TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION": "0"})
    ran = run_to_its_end(session, PROJHELPER)
    assert f"projhelper 42\npy-exe {python}\n" in ran, ran
    closed(session)
    named_and_run_only_when_turned_on(project, python, project.parent, user=NOBODY)


# Modules in the project: one a cell imports by name, and one a cell looks
# up only by a name it computes, as reticulate's conversions and knitr's
# engine import theirs, that leaves a mark.
PROJECT_MODULES = {
    "tvkmine.py": "VALUE = 42\n",
    "tvkhidden.py": "import os\nos.system('touch {marks}/hidden-ran 2>/dev/null')\n",
}
MODULE_CELLS = [
    {"python": "import tvkmine\nprint('tvkmine', tvkmine.VALUE)"},
    {"python": "import importlib\ntry:\n    importlib.import_module('tvk' + 'hidden')\nexcept ImportError:\n    pass\n"
               "print('looked up')"},
]


def test_a_module_no_cell_imports_by_name_is_not_taken_from_the_project(tarvick, tmp_path):
    """At render the project's modules come after the installed ones, and
    only those a Python chunk imports by name: a module the host lacks,
    looked up by a name no cell writes in an import, is not taken from the
    project, where the session's cells could have left it. One a cell
    imports by name still is."""
    require_renderers()
    marks_directory = tmp_path / "marks"
    marks_directory.mkdir()
    project = tmp_path / "project"
    (project / ".agents" / "tarvick").mkdir(parents=True)
    for name, code in PROJECT_MODULES.items():
        (project / name).write_text(code.replace("{marks}", str(marks_directory)))
    session = McpSession(tarvick, project, env={"PATH": "/usr/bin:/bin", "RETICULATE_PYTHON": "/usr/bin/python3"})
    session.initialize()
    assert "tvkmine 42" in run_to_its_end(session, MODULE_CELLS[0])
    assert "looked up" in run_to_its_end(session, MODULE_CELLS[1])
    closed(session)
    for found in marks_directory.iterdir():
        found.unlink()

    document = only_session(project) / "transcript.qmd"
    text = document.read_text()
    assert 'Sys.setenv(RETICULATE_PYTHON = "/usr/bin/python3")' in text, text
    renders_running_nothing_planted(document, marks_directory, tmp_path, ran="tvkmine 42")
