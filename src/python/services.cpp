/*
 * Connects the embedded interpreter to the worker's console through a small table of C methods.
 * Installation runs under the GIL: it finds further CPython entry points among the process's
 * symbols, records them with the installing thread and process in one static struct, adds the
 * methods to a module, runs the embedded hooks source there and hands CPython's interrupt setter
 * to the worker's SIGINT handler. Apart from the C stream flush, the methods share a prologue that
 * checks process and thread and decodes text, and they release the GIL while they send or wait.
 * The interpreter must be loaded and initialized before installation.
 */
#include "python/services.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "embedded/tarvick_python_sources.hpp"
#include "python/routine_support.hpp"
#include "r_api/r_api.hpp"
#include "vorrel/routines.hpp"
#include "worker_core/console_input.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/shim.hpp"

namespace tarvick::python {
namespace {

using library::PythonApi;

// CPython reads the method table through its own struct of this name, so the order and types of
// these fields must match its layout exactly.
struct PyMethodDef {
  const char* name;
  library::PyCFunction method;
  int flags;
  const char* doc;
};
using AddFunctions = int (*)(PyObject*, PyMethodDef*);
// These flags fix what a method receives as its second parameter: with `kMethO` the single
// argument itself, with `kMethVarargs` a tuple of the arguments.
constexpr int kMethVarargs = 0x0001;
constexpr int kMethO = 0x0008;

/// Written once by the first installation, before any method can run.
struct Services {
  PythonApi api;
  const char* (*as_utf8)(PyObject*, long*);
  void (*incref)(PyObject*);
  void (*set_none)(PyObject*);
  void (*set_string)(PyObject*, const char*);
  void (*set_interrupt)();
  PyObject* none;
  PyObject* runtime_error;
  PyObject* keyboard_interrupt;
  PyObject* eof_error;
  pthread_t main_thread;
  pid_t pid;
};

// Shared by every method without a lock of its own: it is written under the GIL and the methods
// are entered with the GIL held.
Services services{};
bool services_recorded = false;

// The error state is cleared first, so that a text read after a null result belongs to this
// lookup. On failure `slot` keeps its former value.
template <class T>
Result<void> resolve_global(void* scope, const char* name, T& slot) {
  ::dlerror();
  void* symbol = ::dlsym(scope, name);
  if (symbol == nullptr) {
    const char* error = ::dlerror();
    return fail(fmt::format("Python shared library `loaded Python` does not export {}: {}", name,
                            error != nullptr ? error : "symbol is null"));
  }
  slot = reinterpret_cast<T>(symbol);
  return {};
}

/// The further entry points, from the process's global symbol namespace
/// (the library was loaded with global visibility).
Result<AddFunctions> resolve_services(Services& into) {
  void* scope = ::dlopen(nullptr, RTLD_NOW | RTLD_GLOBAL);
  PyObject** runtime_error = nullptr;
  PyObject** keyboard_interrupt = nullptr;
  PyObject** eof_error = nullptr;
  AddFunctions add_functions = nullptr;
  Result<void> r = resolve_global(scope, "PyUnicode_AsUTF8AndSize", into.as_utf8);
  if (r) r = resolve_global(scope, "Py_IncRef", into.incref);
  if (r) r = resolve_global(scope, "PyErr_SetNone", into.set_none);
  if (r) r = resolve_global(scope, "PyErr_SetString", into.set_string);
  if (r) r = resolve_global(scope, "PyErr_SetInterrupt", into.set_interrupt);
  // `_Py_NoneStruct` is the None object itself, so the symbol's address is already the
  // `PyObject*`. The `PyExc_` symbols are variables that hold a pointer and need one more
  // dereference, done below once all lookups have succeeded.
  if (r) r = resolve_global(scope, "_Py_NoneStruct", into.none);
  if (r) r = resolve_global(scope, "PyExc_RuntimeError", runtime_error);
  if (r) r = resolve_global(scope, "PyExc_KeyboardInterrupt", keyboard_interrupt);
  if (r) r = resolve_global(scope, "PyExc_EOFError", eof_error);
  if (r) r = resolve_global(scope, "PyModule_AddFunctions", add_functions);
  // This only gives back the reference taken by `dlopen`; the resolved addresses stay valid as
  // long as the Python library remains loaded.
  if (scope != nullptr) ::dlclose(scope);
  if (!r) return std::unexpected(r.error());
  into.runtime_error = *runtime_error;
  into.keyboard_interrupt = *keyboard_interrupt;
  into.eof_error = *eof_error;
  return add_functions;
}

// A method's return value is owned by its caller, so None needs a new reference for each return.
PyObject* none() {
  services.incref(services.none);
  return services.none;
}

// Returns null, CPython's sign that an exception is set, so a method can return the result of this
// call directly.
PyObject* raise(PyObject* type, const char* message) {
  services.set_string(type, message);
  return nullptr;
}

/// The common prologue: right process and thread, and the argument's text.
bool on_main_thread() {
  // A forked child's thread keeps the `pthread_self` value it had in the parent, so the thread
  // comparison alone would accept it; the pid tells the two apart.
  return ::getpid() == services.pid && pthread_equal(pthread_self(), services.main_thread) != 0;
}

// Runs `body` behind the checks, with the GIL held. The text it gets points into the argument's
// own UTF-8 buffer, which lasts while the caller holds the argument, so it stays readable with the
// GIL released but must not be kept after the call. A C++ exception must not unwind into CPython's
// frames, hence the catch-all and `noexcept`.
template <class Body>
PyObject* method(PyObject* argument, bool needs_text, Body body) noexcept {
  if (!services_recorded) std::abort();  // methods exist only after installation
  if (!on_main_thread()) return raise(services.runtime_error, "console service requires the main worker thread");
  std::string_view text;
  if (needs_text) {
    long size = 0;
    const char* data = services.as_utf8(argument, &size);
    if (data == nullptr) {
      services.api.PyErr_Clear();
      return raise(services.runtime_error, "console service requires UTF-8 text");
    }
    text = std::string_view(data, static_cast<std::size_t>(size));
  }
  try {
    return body(text);
  } catch (...) {
    return raise(services.runtime_error, "console service failed internally");
  }
}

/// Runs `step` with the GIL released, so other Python threads go on while
/// the main thread waits for the sideband or for input.
template <class Step>
auto without_gil(Step step) {
  // `step` must not touch Python objects or the Python API. It has to return a value, because the
  // result is held while the GIL is taken back; callers with nothing to report return 0.
  void* thread_state = services.api.PyEval_SaveThread();
  auto result = step();
  services.api.PyEval_RestoreThread(thread_state);
  return result;
}

// Empty text sends no message and leaves the GIL alone, but still returns None like any other
// write.
PyObject* send(worker_core::Stream stream, std::string_view text) {
  if (!text.empty()) {
    without_gil([&] {
      worker_core::send_console_output(stream, text);
      return 0;
    });
  }
  return none();
}

/// Takes a pending R interrupt, when R may act on interrupts now.
bool take_r_interrupt() {
  // This is a reference to R's own flag, so writing zero consumes the interrupt and R will not act
  // on it a second time. While R has interrupts suspended the flag is left set for a later call.
  int& pending = r_api::R_interrupts_pending();
  if (pending == 0 || r_api::R_interrupts_suspended() != 0) return false;
  pending = 0;
  return true;
}

PyObject* write_method(PyObject*, PyObject* text) {
  return method(text, true, [](std::string_view bytes) { return send(worker_core::Stream::Output, bytes); });
}

PyObject* diagnostic_method(PyObject*, PyObject* text) {
  return method(text, true, [](std::string_view bytes) { return send(worker_core::Stream::Diagnostic, bytes); });
}

// The image has to arrive as a str, since it goes through the same UTF-8 step as console text; a
// bytes object is refused there.
PyObject* publish_plot_method(PyObject*, PyObject* image) {
  return method(image, true, [](std::string_view data) {
    without_gil([&] {
      worker_core::send_image(std::string(data));
      return 0;
    });
    return none();
  });
}

PyObject* readline_method(PyObject*, PyObject* prompt) {
  return method(prompt, true, [](std::string_view text) -> PyObject* {
    // The wait has four ends: a failure raises RuntimeError, a line becomes a str, a cancelled
    // read raises KeyboardInterrupt, and whatever remains is treated as end of input and raises
    // EOFError.
    auto line = without_gil([&] { return worker_core::read_line(text); });
    if (!line) return raise(services.runtime_error, line.error().message().c_str());
    if (const auto* read = std::get_if<worker_core::Line>(&*line)) {
      return services.api.PyUnicode_FromStringAndSize(read->text.data(), static_cast<long>(read->text.size()));
    }
    if (std::holds_alternative<worker_core::Cancelled>(*line)) {
      // The result is ignored because KeyboardInterrupt is raised either way. Clearing the flag
      // keeps the same interrupt from being reported again by the next `interrupt` call.
      take_r_interrupt();
      services.set_none(services.keyboard_interrupt);
      return nullptr;
    }
    services.set_none(services.eof_error);
    return nullptr;
  });
}

// A poll for Python code: returns None when nothing is pending and raises KeyboardInterrupt when
// an R interrupt was taken. The argument tuple is not looked at.
PyObject* interrupt_method(PyObject*, PyObject*) {
  return method(nullptr, false, [](std::string_view) -> PyObject* {
    if (!take_r_interrupt()) return none();
    services.set_none(services.keyboard_interrupt);
    return nullptr;
  });
}

/// Flushes C's standard output and error, whose buffers hold what C code
/// printed, so that it goes out before what Python writes next.
PyObject* flush_c_streams_method(PyObject*, PyObject*) {
  // Does not use the common prologue, so it also works from other threads and in a forked child.
  // The GIL is released because a flush can block on a full pipe.
  if (!services_recorded) std::abort();  // methods exist only after installation
  without_gil([] {
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
  });
  return none();
}

// Kept for the rest of the process: CPython holds on to the table.
PyMethodDef method_table[] = {
    {"write", &write_method, kMethO, nullptr},
    {"diagnostic", &diagnostic_method, kMethO, nullptr},
    {"readline", &readline_method, kMethO, nullptr},
    {"publish_plot", &publish_plot_method, kMethO, nullptr},
    {"interrupt", &interrupt_method, kMethVarargs, nullptr},
    {"flush_c_streams", &flush_c_streams_method, kMethVarargs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Symbols are resolved into a local copy first, so a failed lookup records nothing and a later
// call starts again from the beginning.
Result<void> install_with_gil(const PythonApi& api) {
  if (services_recorded) {
    if (auto called = library::call_module_function(api, "_tarvick_services", "install_interrupt"); !called) {
      return called;
    }
    return install_interrupt_hook(services.set_interrupt);
  }
  Services found{};
  found.api = api;
  auto add_functions = resolve_services(found);
  if (!add_functions) return std::unexpected(add_functions.error());
  found.main_thread = pthread_self();
  found.pid = ::getpid();
  // Must come before the table is added and the embedded source runs, because a method called
  // while the flag is unset aborts the process.
  services = found;
  services_recorded = true;

  const AddFunctions add = *add_functions;
  // Returns the existing module or creates an empty one, as a borrowed reference that must not be
  // released here.
  PyObject* module = api.PyImport_AddModule("_tarvick_services");
  if (module == nullptr || add(module, method_table) != 0) {
    library::display_and_clear_error(api);
    return fail("failed to install Python console callbacks");
  }
  if (auto installed = library::install_module(api, "_tarvick_services", tarvick_python_sources::services_py);
      !installed) {
    return installed;
  }
  return install_interrupt_hook(services.set_interrupt);
}

// Attaching comes first, because `install_services` asks for the API of a loaded library and
// refuses an interpreter that is not initialized.
SEXP install_services_routine(SEXP libpython) {
  return vorrel::exec::guard_call([libpython]() -> vorrel::Expected<SEXP> {
    auto path = string_argument(libpython);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto attached = library::attach_interpreter(*path); !attached) return routine_error(attached.error());
    if (auto installed = install_services(); !installed) return routine_error(installed.error());
    return r_api::R_NilValue;
  });
}

}  // namespace

// A nonzero return is reported with the text of `errno`, so no other call may come between the
// two.
Result<void> install_interrupt_hook(void (*set_interrupt)()) {
  if (worker_core::shim_install_python_sigint(set_interrupt) != 0) {
    return fail(fmt::format("failed to install Python interrupt handler: {}", os_error_text(errno)));
  }
  return {};
}

// Initialization is checked before the GIL is requested, since there is no GIL to take without a
// running interpreter. The scope object holds it until the installation returns.
Result<void> install_services() {
  auto api = library::loaded_api();
  if (!api) return std::unexpected(api.error());
  if (api->Py_IsInitialized() == 0) return fail("Python interpreter is not initialized");
  library::GilScope gil(*api);
  return install_with_gil(*api);
}

void add_services_routines() {
  add_routine("tarvick_install_python_services", &install_services_routine, 1);
}

}  // namespace tarvick::python
