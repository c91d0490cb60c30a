# The worker's private Python runtime, published as the module `_tarvick`:
# evaluation of Python cells, matplotlib figures as images, an import finder
# that asks the host for missing distributions, and a few process details.
# It runs once per process with `__main__`'s namespace as globals and a
# throw-away dictionary as locals; everything lives inside `_install` so
# that nothing of it lands in the user's namespace.


def _install():
    import __main__
    import ast
    import base64
    import builtins
    import importlib
    import importlib.util
    import io
    import json
    import logging
    import os
    import sys
    import threading
    import traceback
    import types

    import _tarvick_services

    sandboxed = os.environ.get("TARVICK_SANDBOX") == "1"

    distributions = {
        "PIL": "pillow", "OpenSSL": "pyopenssl", "Crypto": "pycryptodome", "_cffi_backend": "cffi",
        "attr": "attrs", "bs4": "beautifulsoup4", "cv2": "opencv-python", "dateutil": "python-dateutil",
        "docx": "python-docx", "dotenv": "python-dotenv", "jwt": "pyjwt", "pptx": "python-pptx",
        "serial": "pyserial", "skimage": "scikit-image", "sklearn": "scikit-learn", "yaml": "pyyaml",
        "yaml12": "py-yaml12",
    }
    ambiguous_roots = frozenset({"azure", "backports", "google", "opentelemetry", "zope"})
    default_roots = frozenset({"numpy", "pandas"})

    def requirement_text(distribution):
        return "requirements: " + json.dumps({"python": [distribution]})

    def missing(fullname, *paragraphs):
        return "\n\n".join(("No module named {!r}.".format(fullname),) + paragraphs)

    def module_not_found(fullname, message, kind=ModuleNotFoundError):
        error = kind(message, name=fullname)
        error.__suppress_context__ = True
        return error

    def stack_frames():
        frame = sys._getframe(2)
        while frame is not None:
            yield frame
            frame = frame.f_back

    def probing():
        probe = importlib.util.find_spec.__code__
        return any(frame.f_code is probe for frame in stack_frames())

    def default_root_initialising():
        for frame in stack_frames():
            name = frame.f_globals.get("__name__")
            if not isinstance(name, str) or name.partition(".")[0] not in default_roots:
                continue
            if getattr(frame.f_globals.get("__spec__"), "_initializing", False):
                return True
        return False

    def fromlist_import_of(fullname):
        for frame in stack_frames():
            if frame.f_code.co_name == "_handle_fromlist" and frame.f_locals.get("from_name") == fullname:
                return True
        return False

    def ask_finders(finders, fullname, path, target):
        for finder in finders:
            find_spec = getattr(finder, "find_spec", None)
            spec = None
            if find_spec is not None:
                spec = find_spec(fullname, path, target)
            elif sys.version_info < (3, 12) and hasattr(finder, "find_module"):
                loader = finder.find_module(fullname, path)
                if loader is not None:
                    spec = importlib.util.spec_from_loader(fullname, loader)
            if spec is not None:
                return spec
        return None

    def distribution_for(root):
        if root in distributions:
            return distributions[root]
        if root.isascii() and root.isidentifier() and root[0].isalnum() and root[-1].isalnum():
            return root
        return None

    class ImportFinder:
        _tarvick_import_finder = True

        def __init__(self):
            self.callback = None
            self.disabled_reason = "automatic Python package resolution is not configured"
            self.configuring_pid = None
            self.configuring_thread = None
            self.psutil_callback = None
            self.local = threading.local()

        def configure(self, callback, reason):
            self.callback = callback
            self.disabled_reason = reason
            self.configuring_pid = os.getpid()
            self.configuring_thread = threading.get_ident()

        def configure_psutil(self, callback):
            self.psutil_callback = callback

        def resolving(self):
            return getattr(self.local, "resolving", False)

        def find_spec(self, fullname, path=None, target=None):
            if self.resolving() or probing() or default_root_initialising():
                return None
            finders = sys.meta_path
            after = next((i for i, finder in enumerate(finders) if finder is self), len(finders))
            spec = ask_finders(list(finders[after + 1:]), fullname, path, target)
            if spec is not None:
                return spec
            root = fullname.partition(".")[0]
            if self.callback is None:
                raise module_not_found(fullname, missing(fullname, str(self.disabled_reason)))
            example = requirement_text("distribution-name")
            if os.getpid() != self.configuring_pid:
                raise module_not_found(fullname, missing(
                    fullname,
                    "Tarvick automatic package resolution is available only in the main worker process. "
                    "Prepare the distribution through `requirements.python` in the parent before starting "
                    "the child, for example:", example))
            if threading.get_ident() != self.configuring_thread:
                raise module_not_found(fullname, missing(
                    fullname,
                    "Tarvick automatic package resolution is available only on the configuring thread for "
                    "the Python worker. Prepare the distribution through `requirements.python` before "
                    "starting the background thread, for example:", example))
            if fullname != root and root in sys.modules:
                kind = ImportError if fromlist_import_of(fullname) else ModuleNotFoundError
                raise module_not_found(fullname, missing(
                    fullname,
                    "Tarvick did not resolve the top-level import {!r} again because it is already present. "
                    "The missing submodule may require an optional extra or a different distribution. Pass "
                    "the correct distribution through `requirements.python` in the `send` call, for "
                    "example:".format(root), example), kind)
            if root in getattr(sys, "stdlib_module_names", ()):
                raise module_not_found(fullname, missing(
                    fullname,
                    "{!r} is a Python standard-library module, but it is unavailable in the selected Python "
                    "build. Tarvick did not try to install a same-named PyPI distribution.".format(root)))
            distribution = None if root in ambiguous_roots else distribution_for(root)
            if distribution is None:
                raise module_not_found(fullname, missing(
                    fullname,
                    "Tarvick could not safely infer a PyPI distribution for the missing import `{}`.".format(root),
                    "Pass the distribution through `requirements.python` in the `send` call, for example:",
                    example))
            return self.resolve(fullname, root, distribution, path, target)

        def resolve(self, fullname, root, distribution, path, target):
            self.local.resolving = True
            try:
                try:
                    response = json.loads(str(self.callback(root, distribution)))
                except Exception as error:
                    raise module_not_found(fullname, self.failed(fullname, root, distribution, str(error)))
                kind = response.get("kind") if isinstance(response, dict) else None
                message = response.get("message") if isinstance(response, dict) else None
                if kind == "failed" and isinstance(message, str):
                    raise module_not_found(fullname, self.failed(fullname, root, distribution, message))
                if kind == "disabled" and isinstance(message, str):
                    raise module_not_found(fullname, missing(fullname, message))
                if kind != "ready":
                    raise RuntimeError("invalid automatic Python package resolver response")
                importlib.invalidate_caches()
                spec = ask_finders(list(sys.meta_path), fullname, path, target)
                if spec is not None:
                    if fullname == "psutil":
                        self.wrap_psutil_loader(spec)
                    return spec
            finally:
                self.local.resolving = False
            raise module_not_found(fullname, missing(
                fullname,
                "Tarvick prepared the inferred PyPI distribution `{}`, but it did not provide the import "
                "`{}`.".format(distribution, root),
                "Pass the correct distribution through `requirements.python` in the `send` call:",
                requirement_text("correct-distribution-name")))

        def failed(self, fullname, root, distribution, diagnostic):
            return missing(
                fullname,
                "Tarvick inferred the PyPI distribution `{}` from the import `{}`, but automatic package "
                "resolution failed:".format(distribution, root),
                diagnostic,
                "Import names and PyPI distribution names can differ. Retry with the correct distribution "
                "declared through `requirements.python` in the `send` call, for example:",
                requirement_text(distribution))

        def wrap_psutil_loader(self, spec):
            callback = self.psutil_callback
            loader = spec.loader
            if callback is None or loader is None or not hasattr(loader, "exec_module"):
                return

            class PsutilLoader:
                def create_module(self, module_spec):
                    return loader.create_module(module_spec)

                def exec_module(self, module):
                    module.__loader__ = loader
                    if module.__spec__ is not None:
                        module.__spec__.loader = loader
                    loader.exec_module(module)
                    callback()

            spec.loader = PsutilLoader()

    finder = next((f for f in sys.meta_path if getattr(type(f), "_tarvick_import_finder", False)), None)
    if finder is None:
        finder = ImportFinder()
        sys.meta_path.append(finder)

    font_cache_message = "Matplotlib is building the font cache; this may take a moment."

    class FontCacheFilter(logging.Filter):
        _tarvick_font_cache_filter = True

        def filter(self, record):
            return record.getMessage() != font_cache_message

    font_logger = logging.getLogger("matplotlib.font_manager")
    if not any(getattr(f, "_tarvick_font_cache_filter", False) for f in font_logger.filters):
        font_logger.addFilter(FontCacheFilter())

    def no_show(*args, **kwargs):
        return None

    def disable_matplotlib_show():
        pyplot = sys.modules.get("matplotlib.pyplot")
        if pyplot is not None:
            pyplot.show = no_show

    def collect_plots():
        pyplot = sys.modules.get("matplotlib.pyplot")
        if pyplot is None:
            return []
        images = []
        for number in sorted(pyplot.get_fignums()):
            if not pyplot.fignum_exists(number):
                continue
            try:
                buffer = io.BytesIO()
                pyplot.figure(number).savefig(buffer, format="png")
                images.append(base64.b64encode(buffer.getvalue()).decode("ascii"))
            except BaseException:
                traceback.print_exc()
        try:
            pyplot.close("all")
        except BaseException:
            traceback.print_exc()
        return images

    def print_cell_exception(error):
        # The first frame is `eval_cell`'s own.
        tb = error.__traceback__
        traceback.print_exception(type(error), error, tb.tb_next if tb is not None else None)

    def compile_cell(module, filename):
        """The cell's statements and its last expression, each compiled or None."""
        if not module.body or not isinstance(module.body[-1], ast.Expr):
            return compile(module, filename, "exec"), None
        last = module.body.pop()
        expression = compile(ast.Expression(last.value), filename, "eval")
        return (compile(module, filename, "exec") if module.body else None), expression

    def flush_standard_streams():
        # What went to the process's own streams (through `sys.stdout.buffer`,
        # from other threads, from C code) leaves its buffers before whatever
        # the cell writes next, so that it stays in the cell and in order.
        for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
            try:
                if stream is not None:
                    stream.flush()
            except Exception:
                pass
        _tarvick_services.flush_c_streams()

    # Where a cell stopped goes to the host as one number: 0 when it ran to
    # its end, else 1 + 2 * the byte offset of the cut + 1 when the
    # statement before the cut raised the error.
    ran_to_its_end = 0

    def stop_code(end, failed):
        return 1 + 2 * end + (1 if failed else 0)

    def line_starts(data):
        # As Python's tokenizer breaks lines: at a line feed, a carriage
        # return, or both.
        starts = [0]
        at = 0
        while at < len(data):
            byte = data[at]
            at += 1
            if byte == 0x0D and at < len(data) and data[at] == 0x0A:
                at += 1
            if byte in (0x0A, 0x0D):
                starts.append(at)
        return starts

    def after_terminator(data, end):
        # Blanks, one `;`, a comment and the line break after a statement
        # go with it, as R's console takes them.
        at = end
        while at < len(data) and data[at] in b" \t\f":
            at += 1
        if at >= len(data):
            return len(data)
        byte = data[at]
        if byte == 0x23:
            while at < len(data) and data[at] not in b"\r\n":
                at += 1
            if at >= len(data):
                return len(data)
            byte = data[at]
        if byte in (0x3B, 0x0A):
            return at + 1
        if byte == 0x0D:
            return at + 2 if data[at + 1:at + 2] == b"\n" else at + 1
        return end

    def failing_statement(error, body, codes):
        """The index in `body` of the statement the error ended, and whether
        that is certain; None when it is not found."""
        tb = error.__traceback__
        while tb is not None and tb.tb_frame.f_code not in codes:
            tb = tb.tb_next
        if tb is None:
            return None
        if tb.tb_frame.f_code is codes[-1] and codes[-1] is not codes[0]:
            return len(body) - 1, True
        line, column = tb.tb_lineno, None
        code = tb.tb_frame.f_code
        if hasattr(code, "co_positions") and tb.tb_lasti >= 0:
            positions = list(code.co_positions())
            index = tb.tb_lasti // 2
            if index < len(positions) and None not in positions[index][:3]:
                line, _, column, _ = positions[index]
        if line is None:
            return None
        found = [i for i, statement in enumerate(body) if statement.lineno <= line <= statement.end_lineno]
        if column is not None:
            exact = [i for i in found
                     if (body[i].lineno, body[i].col_offset) <= (line, column) < (body[i].end_lineno, body[i].end_col_offset)]
            if len(exact) == 1:
                return exact[0], True
        if not found:
            return None
        return found[0], len(found) == 1

    def cut_after(data, body, count):
        """The byte offset after the first `count` statements of `body`, or
        None when the code before it does not hold exactly them."""
        if count == 0:
            return 0
        last = body[count - 1]
        starts = line_starts(data)
        if last.end_lineno - 1 >= len(starts):
            return None
        end = after_terminator(data, starts[last.end_lineno - 1] + last.end_col_offset)
        try:
            held = ast.parse(data[:end].decode("utf-8"), "<cut>", "exec").body
        except Exception:
            return None
        if [ast.dump(s) for s in held] != [ast.dump(s) for s in body[:count]]:
            return None
        return end

    def where_stopped(source, error, body, codes):
        try:
            return find_stop(source, error, body, codes)
        except Exception:
            # Not knowing where is a stop before anything of the cell.
            return stop_code(0, False)

    def find_stop(source, error, body, codes):
        located = failing_statement(error, body, codes)
        if located is None:
            return stop_code(0, False)
        index, certain = located
        data = source.encode("utf-8")
        # A statement an interrupt ended ran in part: it does not run again.
        raised = certain and not isinstance(error, KeyboardInterrupt)
        end = cut_after(data, body, index + 1 if raised else index)
        if end is None:
            return stop_code(0, False)
        return stop_code(end, raised)

    def eval_cell(source, filename):
        stop = ran_to_its_end
        body = []
        codes = ()
        try:
            module = ast.parse(source, filename, "exec")
            body = list(module.body)
            statements, expression = compile_cell(module, filename)
            codes = tuple(code for code in (statements, expression) if code is not None)
            namespace = __main__.__dict__
            if statements is not None:
                exec(statements, namespace)
            if expression is not None:
                value = eval(expression, namespace)
                flush_standard_streams()
                sys.displayhook(value)
        except SyntaxError as error:
            stop = where_stopped(source, error, body, codes) if codes else stop_code(0, False)
            flush_standard_streams()
            if error.filename == filename:
                # The cell's own syntax: where it is wrong is the story, not
                # the compiler frames that found it.
                traceback.print_exception(type(error), error, None)
            else:
                print_cell_exception(error)
        except BaseException as error:
            stop = where_stopped(source, error, body, codes) if codes else stop_code(0, False)
            flush_standard_streams()
            print_cell_exception(error)
        flush_standard_streams()
        try:
            for image in collect_plots():
                _tarvick_services.publish_plot(image)
        except BaseException:
            traceback.print_exc()
        return stop

    def configure_import_resolution(callback, reason):
        finder.configure(callback, reason)

    def without_automatic_resolution(operation, *arguments):
        previous = finder.resolving()
        finder.local.resolving = True
        try:
            return operation(*arguments)
        finally:
            finder.local.resolving = previous

    def adapt_psutil():
        # Only macOS sandboxes hide other processes from psutil's process
        # listing; elsewhere psutil is left as it is.
        if not sandboxed or sys.platform != "darwin":
            return
        try:
            adapt_psutil_on_macos()
        except Exception:
            pass

    def adapt_psutil_on_macos():
        import ctypes
        import importlib.metadata

        spec = importlib.util.find_spec("psutil")
        if spec is None or not spec.origin:
            return
        installed = importlib.metadata.distribution("psutil").locate_file("psutil/__init__.py")
        if os.path.realpath(str(installed)) != os.path.realpath(spec.origin):
            return
        platform = importlib.import_module("psutil._psplatform") if "psutil._psplatform" in sys.modules else None
        if platform is None:
            platform = getattr(importlib.import_module("psutil"), "_psplatform", None)
        pids = getattr(platform, "pids", None)
        if not callable(pids) or getattr(pids, "_tarvick_sandbox", False):
            return
        libproc = ctypes.CDLL("/usr/lib/libproc.dylib", use_errno=True)
        listing = libproc.proc_listpgrppids
        listing.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        listing.restype = ctypes.c_int

        def group_pids():
            size = 16
            while True:
                buffer = (ctypes.c_int * size)()
                count = listing(os.getpgrp(), buffer, ctypes.sizeof(buffer))
                error = ctypes.get_errno()
                if count <= 0 and error:
                    raise OSError(error, os.strerror(error))
                if count < 0:
                    raise RuntimeError("process-group enumeration failed")
                if count < size:
                    return [pid for pid in buffer[:count]]
                size *= 2

        group_pids._tarvick_sandbox = True
        platform.pids = group_pids

    def activate_process_environment(executable):
        sys.executable = executable
        multiprocessing = sys.modules.get("multiprocessing")
        if multiprocessing is not None:
            multiprocessing.set_executable(executable)
        adapt_psutil()

    module = types.ModuleType("_tarvick")
    module.activate_process_environment = activate_process_environment
    module.disable_matplotlib_show = disable_matplotlib_show
    module.configure_import_resolution = configure_import_resolution
    module.without_automatic_resolution = without_automatic_resolution
    module.eval_cell = eval_cell
    module.flush_standard_streams = flush_standard_streams

    def dispatch():
        operation = module.operation
        arguments = module.arguments
        del module.operation
        del module.arguments
        return getattr(module, operation)(*arguments)

    module.dispatch = dispatch
    sys.modules["_tarvick"] = module
    builtins._tarvick_dispatch = dispatch
    finder.configure_psutil(adapt_psutil)
    adapt_psutil()


_install()
