/*
 * Connects SQL cells to the embedded Python module that may provide their connection. Installation
 * sets a flag, and sql_api turns that flag into either a Python API or nothing. dispatch and use_r
 * both start from it: without the module, R is the provider and Python is not entered. With it,
 * they check the interpreter, take the GIL and call into the module.
 */
#include "sql/py_dbapi.hpp"

#include <mutex>

#include "embedded/tarvick_sql_sources.hpp"
#include "python/runtime.hpp"

namespace tarvick::sql::py_dbapi {
namespace {

namespace library = python::library;
using python::PyObject;

// Set after the first installation, never reset: the interpreter and the
// module live as long as the process.
std::mutex installed_mutex;
// Read and written only under installed_mutex.
bool module_installed = false;

Result<void> install_embedded() { return install(tarvick_sql_sources::_tarvick_sql_py); }

}  // namespace

Result<void> install(std::string_view source) {
  auto api = library::loaded_api();
  if (!api) return std::unexpected(api.error());
  if (source.find('\0') != std::string_view::npos) return fail("embedded Python SQL runtime source contains NUL");
  if (api->Py_IsInitialized() == 0) return fail("Python interpreter is not initialized");
  {
    // The inner block ends the GIL scope before installed_mutex is locked, and sql_api likewise
    // releases the mutex before its callers take the GIL. Neither lock is awaited while the other
    // is held, which rules out a deadlock between them.
    library::GilScope gil(*api);
    if (auto installed = library::install_module(*api, "_tarvick_sql", source); !installed) return installed;
  }
  std::lock_guard lock(installed_mutex);
  module_installed = true;
  return {};
}

// An empty optional is a success meaning that the module was not installed; an error means that
// the loaded API could not be obtained.
Result<std::optional<library::PythonApi>> sql_api() {
  {
    std::lock_guard lock(installed_mutex);
    if (!module_installed) return std::nullopt;
  }
  auto api = library::loaded_api();
  if (!api) return std::unexpected(api.error());
  return *api;
}

Result<Provider> dispatch(std::string_view source) {
  auto api = sql_api();
  if (!api) return std::unexpected(api.error());
  if (!*api) return Provider::R;
  const library::PythonApi& py = **api;
  if (py.Py_IsInitialized() == 0) return fail("Python interpreter is not initialized");
  library::GilScope gil(py);
  auto function = library::module_attribute(py, "_tarvick_sql", "dispatch");
  if (!function) return std::unexpected(function.error());
  // The length is passed explicitly because a string_view need not end in NUL.
  PyObject* text = py.PyUnicode_FromStringAndSize(source.data(), static_cast<long>(source.size()));
  if (text == nullptr) {
    py.PyErr_Print();
    return fail("failed to create Python SQL source string");
  }
  // The trailing nullptr ends the variadic argument list.
  PyObject* result = py.PyObject_CallFunctionObjArgs(*function, text, nullptr);
  // Released before the result is examined, so both outcomes drop the reference.
  py.Py_DecRef(text);
  if (result == nullptr) {
    // What escaped the module (an interrupt between its own handlers) is
    // shown; the cell counts as run.
    library::display_and_clear_error(py);
    return Provider::Handled;
  }
  const long code = py.PyLong_AsLong(result);
  py.Py_DecRef(result);
  switch (code) {
    case 0: return Provider::R;
    case 1: return Provider::Managed;
    case 2: return Provider::Handled;
    // PyLong_AsLong returns -1 when the result is not convertible, so the pending Python error is
    // printed before the cell fails.
    case -1: py.PyErr_Print(); [[fallthrough]];
    default: return fail("Python SQL dispatch returned an invalid provider");
  }
}

Result<void> use_r() {
  auto api = sql_api();
  if (!api) return std::unexpected(api.error());
  // Without the module R is already the provider, so there is nothing to switch.
  if (!*api) return {};
  const library::PythonApi& py = **api;
  if (py.Py_IsInitialized() == 0) return fail("Python interpreter is not initialized");
  library::GilScope gil(py);
  return library::call_module_function(py, "_tarvick_sql", "use_r");
}

// Only passes on the installer; install itself requires an initialized interpreter.
void add_runtime_extension() { python::add_runtime_extension(&install_embedded); }

}  // namespace tarvick::sql::py_dbapi
