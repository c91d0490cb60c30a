// Module-level C API operations shared by the runtime, the console services
// and the cells. The caller holds the GIL.

#include <fmt/format.h>

#include <string>

#include "python/library.hpp"

namespace tarvick::python::library {

// PyImport_AddModule returns the existing module when there is one, so a second install runs over
// the old namespace and keeps names the new source does not set. The module and its dictionary are
// borrowed; only the run's result is released.
Result<void> install_module(const PythonApi& api, const char* name, std::string_view source) {
  PyObject* module = api.PyImport_AddModule(name);
  if (module == nullptr) {
    api.PyErr_Print();
    return fail(fmt::format("failed to create Python module `{}`", name));
  }
  PyObject* namespace_dict = api.PyModule_GetDict(module);
  if (namespace_dict == nullptr) {
    api.PyErr_Print();
    return fail(fmt::format("failed to access Python module `{}`", name));
  }
  // The view need not end in NUL, which PyRun_StringFlags requires.
  const std::string text(source);
  // One dictionary serves as globals and locals, so top-level definitions become module attributes
  // and the module's functions can find one another.
  PyObject* result = api.PyRun_StringFlags(text.c_str(), kFileInput, namespace_dict, namespace_dict, nullptr);
  if (result == nullptr) {
    api.PyErr_Print();
    return fail(fmt::format("failed to install Python module `{}`", name));
  }
  api.Py_DecRef(result);
  return {};
}

Result<PyObject*> module_attribute(const PythonApi& api, const char* module, const char* attribute) {
  // An unknown module name is not caught here: PyImport_AddModule creates an empty module, and the
  // lookup below then finds no attribute.
  PyObject* found = api.PyImport_AddModule(module);
  PyObject* namespace_dict = found != nullptr ? api.PyModule_GetDict(found) : nullptr;
  if (namespace_dict == nullptr) {
    api.PyErr_Print();
    return fail(fmt::format("failed to access Python module `{}`", module));
  }
  PyObject* value = api.PyDict_GetItemString(namespace_dict, attribute);
  if (value == nullptr) {
    api.PyErr_Print();
    return fail(fmt::format("Python module `{}` is missing `{}`", module, attribute));
  }
  return value;
}

// The callable is borrowed and must not be released; the call's result is a new reference and is.
// An exception is shown and cleared, so none stays pending for the caller.
Result<void> call_module_function(const PythonApi& api, const char* module, const char* function) {
  auto callable = module_attribute(api, module, function);
  if (!callable) return std::unexpected(callable.error());
  PyObject* result = api.PyObject_CallNoArgs(*callable);
  if (result == nullptr) {
    display_and_clear_error(api);
    return fail(fmt::format("Python function `{}.{}` failed", module, function));
  }
  api.Py_DecRef(result);
  return {};
}

void display_and_clear_error(const PythonApi& api) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the pending exception and passes its three references to this function, which
  // releases them below. They may be null, which Py_DecRef accepts.
  api.PyErr_Fetch(&type, &value, &traceback);
  if (type != nullptr) {
    api.PyErr_NormalizeException(&type, &value, &traceback);
    // Unlike PyErr_Print, PyErr_Display does not end the process on SystemExit.
    if (type != nullptr && value != nullptr) api.PyErr_Display(type, value, traceback);
  }
  api.Py_DecRef(type);
  api.Py_DecRef(value);
  api.Py_DecRef(traceback);
  // Drops an error that displaying the first one may have raised.
  api.PyErr_Clear();
}

}  // namespace tarvick::python::library
