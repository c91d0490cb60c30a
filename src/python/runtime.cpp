/*
 * Installs the embedded Python runtime and runs cells through it. An R routine attaches to the
 * interpreter that is already running, installs the runtime once per process and then runs the
 * registered extensions. Cells and flushing come later: they take a copy of the function table,
 * hold the GIL for a scope and call into the "_tarvick" module. Python exceptions are printed and
 * cleared at this boundary, so callers see a result value or a worker error.
 */
#include "python/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "embedded/tarvick_python_sources.hpp"
#include "python/library.hpp"
#include "python/routine_support.hpp"

namespace tarvick::python {
namespace library {

// The installed flag makes repeated calls return at once, whatever source they pass. Loading the
// library and starting the interpreter must come first.
Result<void> install_runtime(std::string_view source) {
  auto api = loaded_api();
  if (!api) return std::unexpected(api.error());
  auto installed = runtime_installed();
  if (!installed) return std::unexpected(installed.error());
  if (*installed) return {};
  if (source.find('\0') != std::string_view::npos) return fail("embedded Python runtime source contains NUL");
  if (api->Py_IsInitialized() == 0) return fail("Python interpreter is not initialized");
  {
    GilScope gil(*api);
    PyObject* main_module = api->PyImport_AddModule("__main__");
    if (main_module == nullptr) {
      api->PyErr_Print();
      return fail("failed to access Python's main module");
    }
    PyObject* globals = api->PyModule_GetDict(main_module);
    if (globals == nullptr) {
      api->PyErr_Print();
      return fail("failed to access Python's main namespace");
    }
    // The runtime's own top-level names land in a dictionary thrown away
    // afterwards, so none of them shows up in the user's namespace.
    PyObject* locals = api->PyDict_New();
    if (locals == nullptr) {
      api->PyErr_Print();
      return fail("failed to create the private Python runtime namespace");
    }
    const std::string text(source);
    // With separate dictionaries the source runs like a class body: top-level assignments go to
    // locals, while its functions look up globals in __main__. A runtime function therefore cannot
    // reach another top-level name of the source as a global.
    PyObject* result = api->PyRun_StringFlags(text.c_str(), kFileInput, globals, locals, nullptr);
    if (result == nullptr) {
      api->PyErr_Print();
      api->Py_DecRef(locals);
      return fail("failed to install Tarvick's private Python runtime");
    }
    api->Py_DecRef(result);
    api->Py_DecRef(locals);
  }
  // Reached only after the source ran without an exception, so a failed install can be tried
  // again. The GIL scope has ended by now, so the state lock is not taken while holding the GIL.
  return mark_runtime_installed();
}

Result<std::optional<CellStop>> run_cell(std::string_view source, std::string_view file_name) {
  auto api = loaded_api();
  if (!api) return std::unexpected(api.error());
  if (api->Py_IsInitialized() == 0) return fail("Python interpreter is not initialized");
  GilScope gil(*api);
  auto eval_cell = module_attribute(*api, "_tarvick", "eval_cell");
  if (!eval_cell) return std::unexpected(eval_cell.error());
  PyObject* text = api->PyUnicode_FromStringAndSize(source.data(), static_cast<long>(source.size()));
  // If the first string fails the second is not attempted and name stays null, so one test covers
  // both. Releasing a null text is a no-op.
  PyObject* name =
      text != nullptr ? api->PyUnicode_FromStringAndSize(file_name.data(), static_cast<long>(file_name.size())) : nullptr;
  if (name == nullptr) {
    api->Py_DecRef(text);
    display_and_clear_error(*api);
    return fail("failed to create Python cell arguments");
  }
  // The trailing null ends the variable argument list; without it CPython would read past the two
  // arguments.
  PyObject* result = api->PyObject_CallFunctionObjArgs(*eval_cell, text, name, nullptr);
  api->Py_DecRef(text);
  api->Py_DecRef(name);
  // An exception that escapes eval_cell counts as a stopped cell, not a worker error: it is
  // printed and a default CellStop returned.
  if (result == nullptr) {
    display_and_clear_error(*api);
    return CellStop{};
  }
  // 0: the cell ran to its end; else 1 + 2 * the cut + whether the statement
  // before it raised. Anything else (a failed conversion reads -1) is a stop
  // before anything of the cell.
  const long code = api->PyLong_AsLong(result);
  api->Py_DecRef(result);
  if (code == 0) return std::optional<CellStop>();
  if (code < 0) {
    api->PyErr_Clear();
    return CellStop{};
  }
  // Undoes the encoding above. Code 6 gives 5, so the cut is 2 and the statement before it raised;
  // code 7 gives 6, so the cut is 3 and nothing raised.
  const auto stop = static_cast<std::uint64_t>(code - 1);
  return CellStop{stop / 2, stop % 2 == 1};
}

// Python's streams go first, as their buffers sit above the C ones. That part is best effort: its
// failure is ignored, and the C streams are flushed even when Python never started.
void flush_standard_streams() {
  auto installed = runtime_installed();
  auto api = loaded_api();
  if (installed && *installed && api && api->Py_IsInitialized() != 0) {
    GilScope gil(*api);
    (void)call_module_function(*api, "_tarvick", "flush_standard_streams");
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace library

namespace {

// Filled while the worker registers its routines, before R can call one;
// read only afterwards, on the main thread.
std::vector<RuntimeExtension>& runtime_extensions() {
  // Built on first use, so registration does not depend on the order in which static objects are
  // initialised.
  static std::vector<RuntimeExtension> extensions;
  return extensions;
}

// The order matters: attaching loads the library that installing needs, and extensions may rely on
// the runtime being there. The first failure stops the rest.
SEXP install_runtime_routine(SEXP libpython) {
  return vorrel::exec::guard_call([libpython]() -> vorrel::Expected<SEXP> {
    auto path = libpython_argument(libpython);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto attached = library::attach_interpreter(*path); !attached) return routine_error(attached.error());
    if (auto installed = library::install_runtime(tarvick_python_sources::runtime_py); !installed) {
      return routine_error(installed.error());
    }
    // Runs on each call of the routine, even when the runtime was installed before, so an
    // extension must cope with being called again.
    for (RuntimeExtension extension : runtime_extensions()) {
      if (auto installed = extension(); !installed) return routine_error(installed.error());
    }
    return r_api::R_NilValue;
  });
}

}  // namespace

void add_runtime_extension(RuntimeExtension extension) {
  auto& extensions = runtime_extensions();
  // The same function registered twice is kept once; the others run in the order they were added.
  if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) extensions.push_back(extension);
}

void add_runtime_routines() { add_routine("tarvick_install_python_runtime", &install_runtime_routine, 1); }

}  // namespace tarvick::python
