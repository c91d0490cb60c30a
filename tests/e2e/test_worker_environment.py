"""R environment preparation in `tarvick worker`: `prepare_r`, and the
missing-package road (`resolve_r`, answered by the driver playing the host,
then `r_activated` and the load going on) through `library`,
`requireNamespace` and `::`."""

import os
import subprocess
import time

import pytest

from conftest import r_worker
from sideband_driver import output_of


@pytest.fixture(scope="module")
def fixture_library(tmp_path_factory, rscript):
    """A library holding the small package `tvfixture`."""
    root = tmp_path_factory.mktemp("rlib")
    source = root / "src" / "tvfixture"
    (source / "R").mkdir(parents=True)
    (source / "DESCRIPTION").write_text(
        "Package: tvfixture\nVersion: 0.1\nTitle: Fixture\nDescription: A fixture.\nLicense: MIT\n"
        "Author: T\nMaintainer: T <t@example.com>\n")
    (source / "NAMESPACE").write_text("export(hello)\n")
    (source / "R" / "hello.R").write_text('hello <- function() "hi from the fixture"\n')
    library = root / "lib"
    library.mkdir()
    r = os.path.join(os.path.dirname(rscript), "R")
    done = subprocess.run([r, "CMD", "INSTALL", "--no-test-load", "-l", str(library), str(source)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return str(library)


@pytest.fixture
def worker(tarvick):
    with r_worker(tarvick) as driver:
        yield driver


def resolved(library):
    return lambda request: {"kind": "r_resolved", "library": library}


def failed(kind, message):
    return lambda request: {"kind": "r_resolution_failed", "failure": kind, "message": message}


@pytest.mark.parametrize("source", [
    "library(tvfixture); cat(hello())",
    "library('tvfixture', character.only = TRUE); cat(hello())",
    "cat(tvfixture::hello())",
    "invisible(requireNamespace('tvfixture', quietly = TRUE)); cat(tvfixture::hello())",
])
def test_missing_package_is_resolved_activated_and_loaded(worker, fixture_library, source):
    messages = worker.cell(source, host=resolved(fixture_library))
    assert messages[0] == {"kind": "resolve_r", "packages": ["tvfixture"]}
    assert messages[1] == {"kind": "r_activated", "library": fixture_library}
    assert output_of(messages) == "hi from the fixture"
    assert output_of(worker.cell("cat(.libPaths()[1])")) == fixture_library


def test_host_failure_makes_library_fail_with_the_hosts_message(worker):
    messages = worker.cell("library(somepkg)", host=failed("host", "somepkg is not on CRAN"))
    assert messages[0] == {"kind": "resolve_r", "packages": ["somepkg"]}
    assert output_of(messages, "console_diagnostic") == "Error: somepkg is not on CRAN\n"
    # The error ended the cell at its one expression.
    assert messages[-1] == {"kind": "completed", "stop": {"end": 16, "failed": True}}


def test_host_failure_with_logical_return_gives_false(worker):
    messages = worker.cell("cat(suppressWarnings(library(somepkg, logical.return = TRUE)))",
                           host=failed("host", "no"))
    assert output_of(messages) == "FALSE"


def test_interrupted_resolution_signals_an_interrupt(worker):
    messages = worker.cell("r <- tryCatch(library(somepkg), interrupt = function(e) 'interrupted'); cat(r)",
                           host=failed("interrupted", "stopped"))
    assert output_of(messages) == "interrupted"


def test_operation_failure_ends_the_worker(worker):
    worker.evaluate("library(somepkg)")
    assert worker.read(30)["kind"] == "resolve_r"
    worker.send({"kind": "r_resolution_failed", "failure": "operation", "message": "resolver broke"})
    code, out, err = worker.finish()
    assert (code, err) == (1, "resolver broke\n")


def test_explicit_lib_loc_never_asks_the_host(worker, tmp_path):
    messages = worker.cell(f"library(somepkg, lib.loc = '{tmp_path}')")
    assert [m["kind"] for m in messages if m["kind"].startswith("resolve")] == []
    assert "there is no package called" in output_of(messages, "console_diagnostic")


def test_evaluate_during_a_resolver_wait_is_deferred(worker):
    worker.evaluate("library(somepkg)")
    assert worker.read(30)["kind"] == "resolve_r"
    worker.evaluate("cat('deferred')")
    worker.send({"kind": "r_resolution_failed", "failure": "host", "message": "no"})
    first = worker.until("completed")
    second = worker.until("completed")
    assert output_of(first, "console_diagnostic") == "Error: no\n"
    assert output_of(second) == "deferred"


def test_shutdown_during_a_resolver_wait_stops_without_completed(worker):
    worker.evaluate("library(somepkg)")
    assert worker.read(30)["kind"] == "resolve_r"
    worker.send({"kind": "shutdown"})
    code, out, err = worker.finish()
    assert (code, err) == (0, "")


def test_dynamic_resolution_off_sends_nothing(tarvick):
    with r_worker(tarvick, env=dict(os.environ, TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="0")) as driver:
        messages = driver.cell("library(somepkg)")
        assert [m["kind"] for m in messages] == ["console_diagnostic", "completed"]
        assert "there is no package called" in output_of(messages, "console_diagnostic")
        names = "cat(environmentName(environment(library)), environmentName(environment(loadNamespace)))"
        assert output_of(driver.cell(names)) == "base base"


def test_managed_wrappers_are_in_place_by_default(worker):
    names = "cat(environmentName(environment(library)), environmentName(environment(loadNamespace)))"
    assert output_of(worker.cell(names)) == " "
    # Code that inspects loadNamespace sees R's own formals and body.
    same = "cat(identical(body(loadNamespace), body(environment(library)$original_load_namespace)))"
    assert output_of(worker.cell(same)) == "TRUE"


@pytest.mark.parametrize("library, answer", [
    (None, "r_prepared"),
    ("/nonexistent/tarvick-library", "r_preparation_failed"),
])
def test_prepare_r_answers(worker, fixture_library, library, answer):
    worker.send({"kind": "prepare_r", "library": library or fixture_library})
    reply = worker.read(30)
    assert reply["kind"] == answer
    if answer == "r_prepared":
        assert reply["library"] == fixture_library
        assert output_of(worker.cell("library(tvfixture); cat(hello())")) == "hi from the fixture"
    else:
        assert "No such file or directory" in reply["message"]


@pytest.mark.parametrize("answer", [
    {"kind": "r_resolved", "library": "/tmp/lib\u0000rary"},
    {"kind": "r_resolution_failed", "failure": "host", "message": "not\u0000found"},
])
def test_host_text_with_nul_is_an_r_error_and_the_worker_lives(worker, answer):
    messages = worker.cell("library(somepkg)", host=lambda request: answer)
    assert messages[-1] == {"kind": "completed", "stop": {"end": 16, "failed": True}}
    assert "NUL" in output_of(messages, "console_diagnostic")
    assert output_of(worker.cell("cat('alive')")) == "alive"


# The same forms in the worker, with the managed `library`, and in R's own
# session: each prints what it returned (or its error), its warnings and the
# packages it attached.
LIBRARY_FORMS = [
    "library(grid)",
    "library('grid')",
    "library('grid', character.only = TRUE)",
    "pkg <- 'grid'; library(pkg, character.only = TRUE)",
    "lapply(c('grid', 'tools'), library, character.only = TRUE)",
    "sapply(c('grid', 'splines'), require, character.only = TRUE, quietly = TRUE)",
    "do.call(library, list('grid', character.only = TRUE))",
    "do.call('library', list(quote(grid)))",
    "(function(p) library(p, character.only = TRUE))('grid')",
    "library(grid, lib.loc = .Library)",
    "library(grid, logical.return = TRUE)",
    "library(grid, quietly = TRUE, warn.conflicts = FALSE)",
    "require(grid)",
    "require('grid', character.only = TRUE, quietly = TRUE)",
    "suppressWarnings(require(tvnosuchpkg, lib.loc = .Library))",
    "library(tvnosuchpkg, lib.loc = .Library)",
    "library(tvnosuchpkg, lib.loc = .Library, logical.return = TRUE)",
    "library(c('grid', 'tools'), character.only = TRUE)",
    "class(library())",
    "class(library(help = grid))",
]

LIBRARY_PROBE = r"""
forms <- readLines(Sys.getenv("TV_FORMS"))
before <- search()
for (form in forms) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(eval(parse(text = form), globalenv()), error = function(e) paste("error:", conditionMessage(e))),
    warning = function(w) { warnings <<- c(warnings, conditionMessage(w)); invokeRestart("muffleWarning") },
    message = function(m) invokeRestart("muffleMessage"))
  attached <- setdiff(search(), before)
  for (p in attached) detach(p, character.only = TRUE)
  cat(form, "=>", paste(deparse(value), collapse = " "), "| warnings:", warnings, "| attached:", attached, "
")
}
"""


def test_library_and_require_give_what_r_own_give(tarvick, rscript, tmp_path):
    forms = tmp_path / "forms.txt"
    forms.write_text("\n".join(LIBRARY_FORMS) + "\n")
    probe = tmp_path / "probe.R"
    probe.write_text(LIBRARY_PROBE)
    # One locale for both, so that both quote names alike.
    env = dict(os.environ, TV_FORMS=str(forms), LC_ALL="C.UTF-8")
    own = subprocess.run([rscript, "--vanilla", str(probe)], env=env, capture_output=True, text=True, timeout=120)
    assert own.returncode == 0, own.stderr
    unexpected = lambda request: {"kind": "r_resolution_failed", "failure": "host", "message": "asked the host"}
    with r_worker(tarvick, env=env) as driver:
        messages = driver.cell(f"source('{probe}')", host=unexpected)
    assert [m for m in messages if m["kind"] == "resolve_r"] == []
    assert output_of(messages).splitlines() == own.stdout.splitlines()


def test_user_library_stays_on_the_path_when_a_library_is_prepared(tarvick, fixture_library, tmp_path):
    user = tmp_path / "user-library"
    user.mkdir()
    with r_worker(tarvick, env=dict(os.environ, R_LIBS_USER=str(user))) as driver:
        first = output_of(driver.cell("cat(.libPaths(), sep = '\\n')")).splitlines()
        assert first[0] == str(user)
        driver.send({"kind": "prepare_r", "library": fixture_library})
        assert driver.read(30)["kind"] == "r_prepared"
        after = output_of(driver.cell("cat(.libPaths(), sep = '\\n')")).splitlines()
        assert after == [fixture_library] + first


def test_sigint_during_prepare_r_is_dropped(worker, fixture_library):
    # A trace on `.libPaths` keeps the preparation busy long enough for the
    # interrupt to arrive inside it, where R holds interrupts. It spins:
    # R's own `Sys.sleep` lets an interrupt through even where R holds them.
    worker.cell("trace('.libPaths', quote({t0 <- Sys.time(); while (Sys.time() - t0 < 0.5) NULL}), "
                "print = FALSE, where = baseenv())")
    worker.send({"kind": "prepare_r", "library": fixture_library})
    time.sleep(0.3)
    worker.interrupt()
    messages = worker.until("r_prepared", timeout=30)
    assert messages[-1] == {"kind": "r_prepared", "library": fixture_library}
    assert [m for m in messages if m["kind"] == "completed"] == []
    # Neither the next cell nor a cell after it is interrupted by it.
    messages = worker.cell("untrace('.libPaths', where = baseenv()); Sys.sleep(0.5); cat('not interrupted')")
    assert output_of(messages) == "not interrupted"
    assert output_of(worker.cell("library(tvfixture); cat(hello())")) == "hi from the fixture"
