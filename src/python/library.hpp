#pragma once
/// The worker's own handle of the CPython shared library. reticulate loads
/// CPython itself; the worker loads the same file a second time so that its
/// runtime, console services and cells can call the C API directly. One
/// library per process, a fixed table of entry points, and the record of who
/// owns the interpreter: this process when it initialised CPython before
/// reticulate did, somebody else when CPython was already running.
///
/// Everything runs on the worker's main thread; the record is still kept
/// behind a lock because the cell and service operations read it too.

#include <cwchar>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvick::python {

/// CPython's object, never looked into.
struct PyObject;

namespace library {

using PyCFunction = PyObject* (*)(PyObject*, PyObject*);
using SignalHandler = void (*)(int);

/// The CPython entry points the worker calls, resolved by name.
struct PythonApi {
  int (*Py_IsInitialized)();
  void (*Py_SetProgramName)(const wchar_t*);
  void (*Py_SetPythonHome)(const wchar_t*);
  void (*Py_InitializeEx)(int);
  void (*PySys_SetArgv)(int, wchar_t**);
  SignalHandler (*PyOS_setsig)(int, SignalHandler);
  void* (*PyEval_SaveThread)();
  void (*PyEval_RestoreThread)(void*);
  int (*PyGILState_Ensure)();
  void (*PyGILState_Release)(int);
  PyObject* (*PyImport_AddModule)(const char*);
  PyObject* (*PyModule_GetDict)(PyObject*);
  PyObject* (*PyDict_New)();
  PyObject* (*PyDict_GetItemString)(PyObject*, const char*);
  PyObject* (*PyRun_StringFlags)(const char*, int, PyObject*, PyObject*, void*);
  PyObject* (*PyObject_CallNoArgs)(PyObject*);
  PyObject* (*PyObject_CallFunctionObjArgs)(PyObject*, ...);
  PyObject* (*PyUnicode_FromStringAndSize)(const char*, long);
  long (*PyLong_AsLong)(PyObject*);
  void (*Py_DecRef)(PyObject*);
  void (*PyErr_Fetch)(PyObject**, PyObject**, PyObject**);
  void (*PyErr_NormalizeException)(PyObject**, PyObject**, PyObject**);
  void (*PyErr_Display)(PyObject*, PyObject*, PyObject*);
  void (*PyErr_Clear)();
  void (*PyErr_Print)();
};

/// CPython's start symbol for a module's source (`Py_file_input`).
inline constexpr int kFileInput = 257;

/// Loads the library if needed and makes sure the interpreter runs,
/// initialising it here when nobody has (with `program_name` and `home`).
/// Whether this process owns the interpreter.
Result<bool> initialize_interpreter(std::string_view library_path, std::string_view program_name,
                                    std::string_view home);

/// Loads the library if needed and attaches to the running interpreter.
/// Whether this process owns it. "cannot attach to Python before it is
/// initialized" when it does not run.
Result<bool> attach_interpreter(std::string_view library_path);

/// Releases the GIL that own initialisation left with the main thread;
/// nothing when already released or not owned.
Result<void> finish_initialization();

/// Takes the GIL back on the main thread before the process ends, when this
/// process released it. The interpreter is never finalised.
Result<void> release_at_exit();

/// A copy of the table for calls outside the state lock. "Python shared
/// library state is unavailable", "Python shared library is not loaded".
Result<PythonApi> loaded_api();

/// Whether the private runtime has been installed in this process; "Python
/// shared library is not loaded" before a load.
Result<bool> runtime_installed();
/// Records that the private runtime is installed (once, never undone).
Result<void> mark_runtime_installed();

/// Opens `canonical` and resolves the table. "Python shared library `{}`
/// does not export {}: {}" for a missing entry point.
struct LoadedHandle {
  void* handle;
  PythonApi api;
};
Result<LoadedHandle> load_library(const std::filesystem::path& canonical);

/// One entry point by name.
Result<void*> resolve_symbol(void* handle, const std::filesystem::path& path, const char* name);

/// The one-library rule: a second load must name the same file.
Result<void> require_same_library(const std::filesystem::path& loaded, const std::filesystem::path& requested);

/// UTF-8 to one wide unit per code point; "Python {label} contains NUL".
Result<std::wstring> to_wide_string(std::string_view text, std::string_view label);

/// Holds the GIL for a scope.
class GilScope {
 public:
  explicit GilScope(const PythonApi& api) : api_(api), state_(api.PyGILState_Ensure()) {}
  ~GilScope() { api_.PyGILState_Release(state_); }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  const PythonApi& api_;
  int state_;
};

// The operations below need the GIL held by the caller.

/// Runs `source` as the module `name`'s body (created when missing).
Result<void> install_module(const PythonApi& api, const char* name, std::string_view source);
/// A borrowed attribute of a module's namespace.
Result<PyObject*> module_attribute(const PythonApi& api, const char* module, const char* attribute);
/// Calls a module function without arguments; "Python function `{}.{}` failed".
Result<void> call_module_function(const PythonApi& api, const char* module, const char* function);
/// Prints the pending exception with its traceback to `sys.stderr` and
/// clears it.
void display_and_clear_error(const PythonApi& api);

}  // namespace library
}  // namespace tarvick::python
