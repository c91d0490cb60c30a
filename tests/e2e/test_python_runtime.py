"""The worker's private Python runtime, run in a child interpreter with a
stand-in for the console services: cell evaluation, plot collection, and the
import finder's decisions and messages. The worker runs the same source."""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RUNTIME = ROOT / "src" / "python" / "runtime.py"

# Installs the runtime as the worker does (globals: __main__, locals: a
# throw-away dictionary) beside a console-services stand-in that records
# published images.
PRELUDE = textwrap.dedent("""
    import sys, types, json
    services = types.ModuleType("_tarvick_services")
    services.published = []
    services.publish_plot = services.published.append
    services.flush_c_streams = lambda: None
    sys.modules["_tarvick_services"] = services
    import __main__
    exec(compile(open(%r).read(), "<string>", "exec"), __main__.__dict__, {})
    import _tarvick
    calls = []
    def host(answer):
        def callback(module, distribution):
            calls.append([module, distribution])
            return json.dumps(answer)
        return callback
""") % str(RUNTIME)


def run(body, env=None):
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True,
                          text=True, timeout=120, env=env)
    return done.stdout, done.stderr


def test_runtime_names_stay_out_of_main():
    out, err = run("print(sorted(n for n in dir(__main__) if not n.startswith('__')))")
    assert "_install" not in out and "ImportFinder" not in out, err


@pytest.mark.parametrize("source, stdout, stderr_tail", [
    ("1+1", "2\n", ""),
    ("x = 5", "", ""),
    ("None", "", ""),
    ("", "", ""),
    ("raise ValueError('bad')", "", "ValueError: bad\n"),
    ("def f(:", "", "SyntaxError: invalid syntax\n"),
    ("raise SystemExit(3)", "", "SystemExit: 3\n"),
])
def test_eval_cell(source, stdout, stderr_tail):
    out, err = run("_tarvick.eval_cell(%r, '<tarvick:python:e1>'); print('after')" % source)
    assert out == stdout + "after\n"
    assert err.endswith(stderr_tail)
    if stderr_tail:
        assert '"<tarvick:python:e1>", line 1' in err
        assert "eval_cell" not in err


def test_figures_are_collected_in_order_and_closed():
    pytest.importorskip("matplotlib")
    out, err = run("""
        import matplotlib
        matplotlib.use("agg")
        _tarvick.eval_cell("import matplotlib.pyplot as plt\\nplt.figure(3)\\nplt.figure(1)\\n_ = plt.plot([1])", "c")
        import matplotlib.pyplot as plt, base64
        print(len(services.published), plt.get_fignums())
        print(all(base64.b64decode(p)[:4] == b"\\x89PNG" for p in services.published))
    """)
    assert out == "2 []\nTrue\n", err


def test_show_is_disabled_once_pyplot_is_imported():
    pytest.importorskip("matplotlib")
    out, err = run("""
        import matplotlib
        matplotlib.use("agg")
        import matplotlib.pyplot as plt
        _tarvick.disable_matplotlib_show()
        print(plt.show(block=True))
    """)
    assert out == "None\n", err


REQUIREMENT = 'requirements: {"python": ["distribution-name"]}'


@pytest.mark.parametrize("name, missing_name, kind, tail", [
    # The parent goes first, and it is the ambiguous one.
    ("google.cloud", "google", "ModuleNotFoundError",
     "Tarvick could not safely infer a PyPI distribution for the missing import `google`.\n\n"
     "Pass the distribution through `requirements.python` in the `send` call, for example:\n\n" + REQUIREMENT),
    ("9lives", "9lives", "ModuleNotFoundError", REQUIREMENT),
    ("json.zz_missing", "json.zz_missing", "ModuleNotFoundError",
     "Tarvick did not resolve the top-level import 'json' again because it is already present."),
])
def test_names_that_are_never_asked_for(name, missing_name, kind, tail):
    out, err = run("""
        _tarvick.configure_import_resolution(host({"kind": "ready"}), None)
        try:
            __import__(%r)
        except ImportError as error:
            print(type(error).__name__, error.name)
            print(str(error))
        print(calls)
    """ % name)
    lines = out.split("\n")
    assert lines[0] == "%s %s" % (kind, missing_name), err
    assert ("No module named %r." % missing_name) in out
    assert tail in out
    assert out.endswith("[]\n")


def test_from_list_import_of_a_missing_submodule_is_an_import_error():
    out, err = run("""
        _tarvick.configure_import_resolution(host({"kind": "ready"}), None)
        try:
            from json import zz_missing
        except ImportError as error:
            print(type(error).__name__)
    """)
    assert out == "ImportError\n", err


@pytest.mark.parametrize("name, asked", [
    ("cv2", ["cv2", "opencv-python"]),
    ("zz_plain_missing.sub", ["zz_plain_missing", "zz_plain_missing"]),
    ("dotenv", ["dotenv", "python-dotenv"]),
])
def test_missing_import_asks_the_host_with_the_inferred_distribution(name, asked):
    message = "host could not resolve"
    out, err = run("""
        _tarvick.configure_import_resolution(host({"kind": "failed", "message": %r}), None)
        try:
            __import__(%r)
        except ModuleNotFoundError as error:
            print(str(error))
        print(json.dumps(calls))
    """ % (message, name))
    assert out.endswith(json.dumps([asked]) + "\n"), err
    assert ("Tarvick inferred the PyPI distribution `%s` from the import `%s`, but automatic package "
            "resolution failed:\n\n%s\n\n" % (asked[1], asked[0], message)) in out
    assert 'requirements: {"python": ["%s"]}' % asked[1] in out


@pytest.mark.parametrize("answer, expected", [
    ({"kind": "disabled", "message": "off here"}, "No module named 'zz_x'.\n\noff here"),
    ({"kind": "ready"}, "Tarvick prepared the inferred PyPI distribution `zz_x`, but it did not provide the import `zz_x`."),
    ({"kind": "odd"}, "RuntimeError invalid automatic Python package resolver response"),
])
def test_host_answers(answer, expected):
    out, err = run("""
        _tarvick.configure_import_resolution(host(%r), None)
        try:
            import zz_x
        except Exception as error:
            print(type(error).__name__, str(error))
    """ % (answer,))
    assert expected in out, err


def test_unconfigured_and_other_threads_are_not_resolved():
    out, err = run("""
        try:
            import zz_a
        except ModuleNotFoundError as error:
            print(str(error).split("\\n\\n")[1])
        _tarvick.configure_import_resolution(host({"kind": "ready"}), None)
        import threading
        def other():
            try:
                import zz_b
            except ModuleNotFoundError as error:
                print(str(error).split("\\n\\n")[1][:82])
        t = threading.Thread(target=other); t.start(); t.join()
        print(calls)
    """)
    assert out == ("automatic Python package resolution is not configured\n"
                   "Tarvick automatic package resolution is available only on the configuring thread f\n"
                   "[]\n"), err


def test_availability_probes_are_not_resolved():
    out, err = run("""
        import importlib.util
        _tarvick.configure_import_resolution(host({"kind": "ready"}), None)
        print(importlib.util.find_spec("zz_probe"), calls)
    """)
    assert out == "None []\n", err


def test_stdlib_name_missing_from_the_build_is_not_resolved():
    out, err = run("""
        _tarvick.configure_import_resolution(host({"kind": "ready"}), None)
        sys.modules["json"] = None
        del sys.modules["json"]
        import importlib.machinery
        real = sys.meta_path[:]
        sys.meta_path[:] = [f for f in real if getattr(type(f), "_tarvick_import_finder", False)]
        try:
            import json as gone
        except ModuleNotFoundError as error:
            print(str(error).split("\\n\\n")[1])
        finally:
            sys.meta_path[:] = real
    """)
    assert out == ("'json' is a Python standard-library module, but it is unavailable in the selected Python "
                   "build. Tarvick did not try to install a same-named PyPI distribution.\n"), err


def test_without_automatic_resolution_asks_nobody():
    out, err = run("""
        _tarvick.configure_import_resolution(host({"kind": "ready"}), None)
        import importlib
        try:
            _tarvick.without_automatic_resolution(importlib.import_module, "zz_quiet")
        except ModuleNotFoundError as error:
            print(str(error))
        print(calls)
    """)
    assert out == "No module named 'zz_quiet'\n[]\n", err
