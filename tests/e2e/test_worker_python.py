"""Python cells in `tarvick worker`, driven over the sideband: values and
tracebacks, input, interrupts, matplotlib figures as images, the import
finder, R and Python sharing data, the console services, and the managed
interpreter road that asks the host through `resolve_python`."""

import functools
import json
import os
import subprocess
import time

import pytest

from conftest import r_worker, require
from sideband_driver import WorkerExited, output_of, png_size
from test_ambient_python import missing_module_hint

PYTHON = "/usr/bin/python3"


@functools.lru_cache(maxsize=None)
def reticulate_available():
    found = subprocess.run(["Rscript", "-e", "quit(status = !requireNamespace('reticulate', quietly = TRUE))"],
                           capture_output=True)
    return found.returncode == 0


def python_env(**extra):
    require(os.path.isfile(PYTHON), PYTHON)
    require(reticulate_available(), "the R package reticulate")
    env = dict(os.environ)
    env.pop("TARVICK_MANAGED_PYTHON", None)
    env.update(RETICULATE_PYTHON=PYTHON, TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="0")
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def worker(tarvick):
    with r_worker(tarvick, env=python_env()) as driver:
        yield driver


@pytest.fixture
def fresh_worker(tarvick):
    with r_worker(tarvick, env=python_env()) as driver:
        yield driver


def py(driver, source, **kwargs):
    messages = driver.cell(source, "python", **kwargs)
    assert [m["kind"] for m in messages].count("completed") == 1
    return messages


def images(messages):
    return [m for m in messages if m["kind"] == "image"]


@pytest.mark.parametrize("source, output", [
    ("1+1", "2\n"),
    ("x = 5", ""),
    ("x", "5\n"),
    ("None", ""),
    ("", ""),
    ("print('a')\nprint('b')", "a\nb\n"),
    ("y = [1, 2]\ny", "[1, 2]\n"),
    ("import os\nprint(os.environ['COLUMNS'], os.environ['MPLBACKEND'], os.environ['UV_OFFLINE'])", "200 agg 1\n"),
    ("import sys\nprint(sys.stdout.isatty())", "True\n"),
    ("print('\u00e9t\u00e9')", "\u00e9t\u00e9\n"),
])
def test_values_and_output(worker, source, output):
    messages = py(worker, source)
    assert output_of(messages) == output
    assert output_of(messages, "console_diagnostic") == ""


def test_traceback_names_the_cell_and_the_session_goes_on(fresh_worker):
    py(fresh_worker, "1")
    messages = py(fresh_worker, "raise ValueError('bad')")
    diagnostic = output_of(messages, "console_diagnostic")
    assert 'File "<tarvick:python:e2>", line 1' in diagnostic
    assert diagnostic.endswith("ValueError: bad\n")
    # The runtime's own frame is not shown.
    assert "eval_cell" not in diagnostic
    messages = py(fresh_worker, "def f(:")
    diagnostic = output_of(messages, "console_diagnostic")
    assert "SyntaxError" in diagnostic and '"<tarvick:python:e3>"' in diagnostic
    assert output_of(py(fresh_worker, "print('still here')")) == "still here\n"


def test_runtime_names_stay_out_of_main(worker):
    messages = py(worker, "print(sorted(n for n in dir() if not n.startswith('__')))")
    names = output_of(messages)
    for private in ("_install", "eval_cell", "dispatch", "ImportFinder"):
        assert private not in names


def test_input_is_answered_by_stdin(worker):
    worker.evaluate("n = input('Who? ')", "python")
    assert worker.read(30) == {"kind": "input_requested", "prompt": "Who? "}
    worker.write_stdin("Bo\n")
    messages = worker.until("completed", 10)
    assert {"kind": "input_received"} in messages
    assert output_of(py(worker, "print(n)")) == "Bo\n"


def test_sigint_during_input_raises_keyboard_interrupt(worker):
    worker.evaluate("input('Name: ')", "python")
    assert worker.read(30)["kind"] == "input_requested"
    worker.interrupt()
    messages = worker.until("completed", 5)
    assert {"kind": "input_cancelled"} in messages
    assert "KeyboardInterrupt" in output_of(messages, "console_diagnostic")
    assert output_of(py(worker, "print('next')")) == "next\n"


@pytest.mark.parametrize("setup", ["", "import matplotlib.pyplot"])
def test_sigint_during_sleep_ends_the_cell_within_a_second(worker, setup):
    if setup:
        py(worker, setup)
    worker.evaluate("import time; time.sleep(30); print('not reached')", "python")
    time.sleep(0.5)
    sent = time.monotonic()
    worker.interrupt()
    messages = worker.until("completed", 5)
    assert time.monotonic() - sent < 1.0
    diagnostic = output_of(messages, "console_diagnostic")
    assert "KeyboardInterrupt" in diagnostic
    assert "not reached" not in output_of(messages)
    assert output_of(py(worker, "print('next')")) == "next\n"


def test_figures_are_sent_in_order_and_closed(worker):
    messages = py(worker, "\n".join([
        "import matplotlib.pyplot as plt",
        "plt.figure(figsize=(2, 1), dpi=100); plt.plot([1, 2])",
        "plt.figure(figsize=(3, 1), dpi=100); plt.plot([2, 1])",
        "plt.show()",
    ]), timeout=120)
    sent = images(messages)
    assert [png_size(image["data"]) for image in sent] == [(200, 100), (300, 100)]
    assert all(image["mime_type"] == "image/png" for image in sent)
    assert output_of(py(worker, "print(plt.get_fignums())")) == "[]\n"


def test_missing_module_names_why_it_is_not_resolved(worker):
    # The worker's interpreter is the one RETICULATE_PYTHON selects: the
    # user's, whether or not resolution is on.
    diagnostic = output_of(py(worker, "import zz_missing_mod"), "console_diagnostic")
    assert "ModuleNotFoundError: No module named 'zz_missing_mod'." in diagnostic
    assert diagnostic.endswith(missing_module_hint(PYTHON, True) + "\n"), diagnostic


def test_r_and_python_share_data(worker):
    worker.cell("y <- 41")
    assert output_of(py(worker, "print(r.y + 1)")) == "42.0\n"
    py(worker, "import pandas as pd\nframe = pd.DataFrame({'a': [1, 2], 'b': ['u', 'v']})")
    out = output_of(worker.cell("f <- reticulate::py$frame; cat(class(f), nrow(f), f$b, sep = ',')"))
    assert out == "data.frame,2,u,v"


@pytest.mark.parametrize("source, output", [
    # A thread of the user's writes to the stream that was there before.
    ("import threading\nt = threading.Thread(target=lambda: print('from thread'))\nt.start(); t.join()", ""),
    ("import threading, sys\nseen = []\nt = threading.Thread(target=lambda: seen.append(sys.stdout.isatty()))\n"
     "t.start(); t.join(); print(seen)", "[False]\n"),
])
def test_console_services_act_only_on_the_main_thread(worker, source, output):
    assert output_of(py(worker, source)) == output


@pytest.mark.parametrize("call", ["sys.stdout.write(b'x')", "_tarvick_services.write(b'x')",
                                  "_tarvick_services.write('\\ud800')"])
def test_console_service_refuses_non_text(worker, call):
    messages = py(worker, "import sys, _tarvick_services\n" + call)
    assert "RuntimeError: console service requires UTF-8 text" in output_of(messages, "console_diagnostic")


def test_interrupt_during_first_initialization_leaves_python_for_the_next_cell(fresh_worker):
    # A hook of the user's keeps Python's start busy long enough to be
    # interrupted there.
    fresh_worker.cell("setHook('reticulate.onPyInit', function() Sys.sleep(20))")
    fresh_worker.evaluate("print('ran')", "python")
    time.sleep(3)
    fresh_worker.interrupt()
    messages = fresh_worker.until("completed", 10)
    assert "ran" not in output_of(messages)
    assert output_of(py(fresh_worker, "print('ran')")) == "ran\n"
    assert output_of(py(fresh_worker, "print(__import__('sys').modules['_tarvick'].__name__)")) == "_tarvick\n"


def test_many_cells_leave_the_worker_healthy(fresh_worker):
    sources = ["None", "x = 1", "raise ValueError('e')", "def f(:", "print('p')", "x"]
    for i in range(60):
        py(fresh_worker, sources[i % len(sources)])
    assert output_of(py(fresh_worker, "print(sum(range(101)))")) == "5050\n"
    assert output_of(fresh_worker.cell("cat(sum(sapply(1:100, function(i) i)))")) == "5050"


def test_psutil_is_left_alone_on_linux(tarvick):
    with r_worker(tarvick, env=python_env(TARVICK_SANDBOX="1")) as driver:
        messages = py(driver, "import os, psutil\n"
                              "print(hasattr(psutil._psplatform.pids, '_tarvick_sandbox'), os.getpid() in psutil.pids())\n"
                              "__import__('_tarvick').activate_process_environment(__import__('sys').executable)\n"
                              "print(hasattr(psutil._psplatform.pids, '_tarvick_sandbox'))")
        assert output_of(messages) == "False True\nFalse\n"


def test_managed_interpreter_is_resolved_by_the_host(tarvick):
    env = python_env(RETICULATE_PYTHON="managed",
                     TARVICK_MANAGED_PYTHON=json.dumps({"packages": ["psutil", "matplotlib", "psutil"]}))
    requests = []

    def host(message):
        requests.append(message)
        return {"kind": "python_resolved", "python": PYTHON}

    with r_worker(tarvick, env=env) as driver:
        messages = driver.cell("import os\nprint(os.environ.get('TARVICK_MANAGED_PYTHON'))", "python", host=host)
        kinds = [m["kind"] for m in messages]
        assert kinds.index("resolve_python") < kinds.index("python_activated") < kinds.index("completed")
        request = requests[0]["request"]
        assert request["requirements"]["packages"] == ["matplotlib", "psutil"]
        assert request["retained_requirements"]["packages"] == ["matplotlib", "psutil"]
        assert "import_resolution" not in request
        activated = next(m for m in messages if m["kind"] == "python_activated")
        assert activated["requirements"]["packages"] == ["matplotlib", "psutil"]
        assert output_of(messages) == "None\n"


def test_prepare_python_without_a_managed_interpreter_ends_the_worker(fresh_worker):
    fresh_worker.send({"kind": "prepare_python", "packages": ["numpy"]})
    seen = []
    with pytest.raises(WorkerExited):
        while True:
            seen.append(fresh_worker.read(60))
    assert "Python preparation requires a server-managed interpreter" in output_of(seen, "console_diagnostic")
    assert "python_prepared" not in [m["kind"] for m in seen]
    code, _, err = fresh_worker.finish()
    assert code == 1
    assert err == "Python bridge failed during R evaluation\n"


def test_managed_missing_import_asks_the_host_and_keeps_requirements_on_failure(tarvick):
    env = python_env(RETICULATE_PYTHON="managed", TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="1",
                     TARVICK_MANAGED_PYTHON=json.dumps({"packages": ["psutil"]}))
    requests = []

    def host(message):
        requests.append(message["request"])
        if len(requests) == 1:
            return {"kind": "python_resolved", "python": PYTHON}
        return {"kind": "python_resolution_failed", "message": "no distribution opencv-python here"}

    with r_worker(tarvick, env=env) as driver:
        py(driver, "None", host=host, timeout=120)
        messages = py(driver, "import cv2", host=host)
        request = requests[1]
        assert request["import_resolution"] == {"module": "cv2", "distribution": "opencv-python"}
        assert request["requirements"]["packages"] == ["opencv-python", "psutil"]
        diagnostic = output_of(messages, "console_diagnostic")
        assert ("Tarvick inferred the PyPI distribution `opencv-python` from the import `cv2`, but automatic "
                "package resolution failed:\n\n") in diagnostic
        assert "no distribution opencv-python here" in diagnostic
        assert diagnostic.endswith('requirements: {"python": ["opencv-python"]}\n')
        assert output_of(driver.cell("cat(reticulate::py_require()$packages)")) == "psutil"


def test_shutdown_after_python_exits_cleanly(fresh_worker):
    # A thread of the user's still holds Python when the worker ends.
    py(fresh_worker, "import threading, time\nthreading.Thread(target=lambda: time.sleep(60), daemon=True).start()")
    fresh_worker.send({"kind": "shutdown"})
    code, _, err = fresh_worker.finish(30)
    assert (code, err) == (0, "")


def test_sigint_while_r_holds_interrupts_is_left_to_r(fresh_worker):
    py(fresh_worker, "import time")
    fresh_worker.evaluate("suspendInterrupts(reticulate::py_run_string("
                          "\"time.sleep(1.5); print('slept')\")); cat('not reached')")
    time.sleep(0.5)
    fresh_worker.interrupt()
    messages = fresh_worker.until("completed", 10)
    assert output_of(messages) == "slept\n"
    assert output_of(fresh_worker.cell("cat('next')")) == "next"


def test_python_started_from_r_first_serves_later_python_cells(fresh_worker):
    messages = fresh_worker.cell("reticulate::py_run_string('print(40 + 2)'); cat(reticulate::py_eval('21 * 2'))")
    assert output_of(messages) == "42\n42"
    assert output_of(py(fresh_worker, "import sys\nprint('python', sys.stdout.isatty())")) == "python True\n"


def test_sigint_during_prepare_python_is_dropped(tarvick):
    # The preparation asks the host for the managed interpreter; the host
    # holds its answer while the interrupt arrives.
    env = python_env(RETICULATE_PYTHON="managed", TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION="1",
                     TARVICK_MANAGED_PYTHON=json.dumps({"packages": ["psutil"]}))
    with r_worker(tarvick, env=env) as driver:
        driver.send({"kind": "prepare_python", "packages": ["matplotlib"]})
        asked = driver.until("resolve_python", timeout=60)[-1]
        assert asked["request"]["requirements"]["packages"] == ["matplotlib", "psutil"]
        driver.interrupt()
        time.sleep(0.3)
        driver.send({"kind": "python_resolved", "python": PYTHON})
        messages = [driver.read(120)]
        while messages[-1]["kind"] not in ("python_prepared", "python_preparation_failed"):
            messages.append(driver.read(120))
        assert messages[-1] == {"kind": "python_prepared"}, messages
        # Neither language's next cell is interrupted by it.
        messages = driver.cell("Sys.sleep(0.5); cat('not interrupted')")
        assert output_of(messages) == "not interrupted"
        # Python starts with the prepared requirements, asking the host again.
        messages = py(driver, "import time\ntime.sleep(0.5)\nprint('python not interrupted')",
                      host=lambda request: {"kind": "python_resolved", "python": PYTHON})
        assert output_of(messages) == "python not interrupted\n"
        assert "KeyboardInterrupt" not in output_of(messages, "console_diagnostic")


@pytest.mark.parametrize("source, stop", [
    ("q = 1", None),
    ("q = 1\nraise ValueError('bad')\nw = 2", {"end": 30, "failed": True}),
    ("q = 1; raise ValueError('bad'); w = 2", {"end": 31, "failed": True}),
    ("if True:\n    p = 1\n    raise KeyError('k')\n    r = 2\nw = 2", {"end": 53, "failed": True}),
    ("q = 1\nw = = 2", {"end": 0, "failed": False}),
    ("q = 1\nraise KeyboardInterrupt\nw = 2", {"end": 6, "failed": False}),
])
def test_completed_says_where_a_python_cell_stopped(worker, source, stop):
    """A Python cell that stopped before its end says where: after the
    statement whose exception ended it, before the one an interrupt ended,
    at its start when it did not compile."""
    messages = worker.cell(source, "python")
    expected = {"kind": "completed", **({"stop": stop} if stop else {})}
    assert [m for m in messages if m["kind"] == "completed"] == [expected], messages
