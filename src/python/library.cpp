/*
 * Holds the process's single CPython library: loading it, resolving its entry points and tracking
 * who owns the interpreter. The state sits in one record behind one mutex, and initialising or
 * attaching first goes through the same locked load, which refuses a second, different library.
 * When own initialisation succeeds, the calling thread is left with the GIL; finishing gives it up
 * and keeps the thread state, and the release at exit takes it back. Other code works from a copy
 * of the function table, so its Python calls do not run under the mutex.
 */
#include "python/library.hpp"

#include <dlfcn.h>
#include <signal.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "common/io_error.hpp"
#include "common/utf8.hpp"

namespace tarvick::python::library {
namespace {

// Own initialisation moves NotInitialized to Owned, finish_initialization moves that to
// OwnedReleased, and release_at_exit moves it back to Owned. NotInitialized becomes External once
// an interpreter started elsewhere is seen running; External is never left again.
enum class Ownership { NotInitialized, Owned, OwnedReleased, External };

struct Loaded {
  std::filesystem::path path;
  void* handle;
  PythonApi api;
  Ownership ownership;
  // Null until finish_initialization stores what PyEval_SaveThread returned. It is the state to
  // restore only while ownership is OwnedReleased.
  void* thread_state = nullptr;
};

/// What own initialisation was given. CPython keeps the wide strings for as
/// long as it runs, so they live here for the rest of the process.
struct Configuration {
  std::string program_name;
  std::string home;
  std::wstring wide_program_name;
  std::wstring wide_home;
};

struct State {
  std::optional<Loaded> library;
  // Stays null unless this process initialised CPython itself, so an interpreter started elsewhere
  // has no configuration to compare a later request with.
  std::unique_ptr<Configuration> configuration;
  bool runtime_installed = false;
};

std::mutex state_mutex;
State state;

constexpr const char* kFinalized = "the Python interpreter this process initialized has been finalized";

// F is deduced from the table's field, so the cast takes whatever signature PythonApi declares.
// Nothing checks that against the library: a wrong declaration compiles and fails only when
// called.
template <class F>
Result<void> resolve_into(void* handle, const std::filesystem::path& path, const char* name, F& slot) {
  auto symbol = resolve_symbol(handle, path, name);
  if (!symbol) return std::unexpected(symbol.error());
  slot = reinterpret_cast<F>(*symbol);
  return {};
}

Result<void> resolve_table(void* handle, const std::filesystem::path& path, PythonApi& api) {
// The field name doubles as the exported symbol name, so a field must be spelled exactly as
// CPython exports it. A new entry point needs both a field in PythonApi and a line here; without
// the line its pointer stays null.
#define TARVICK_PY_ENTRY(name) \
  if (auto r = resolve_into(handle, path, #name, api.name); !r) return r;
  TARVICK_PY_ENTRY(Py_IsInitialized)
  TARVICK_PY_ENTRY(Py_SetProgramName)
  TARVICK_PY_ENTRY(Py_SetPythonHome)
  TARVICK_PY_ENTRY(Py_InitializeEx)
  TARVICK_PY_ENTRY(PySys_SetArgv)
  TARVICK_PY_ENTRY(PyOS_setsig)
  TARVICK_PY_ENTRY(PyEval_SaveThread)
  TARVICK_PY_ENTRY(PyEval_RestoreThread)
  TARVICK_PY_ENTRY(PyGILState_Ensure)
  TARVICK_PY_ENTRY(PyGILState_Release)
  TARVICK_PY_ENTRY(PyImport_AddModule)
  TARVICK_PY_ENTRY(PyModule_GetDict)
  TARVICK_PY_ENTRY(PyDict_New)
  TARVICK_PY_ENTRY(PyDict_GetItemString)
  TARVICK_PY_ENTRY(PyRun_StringFlags)
  TARVICK_PY_ENTRY(PyObject_CallNoArgs)
  TARVICK_PY_ENTRY(PyObject_CallFunctionObjArgs)
  TARVICK_PY_ENTRY(PyUnicode_FromStringAndSize)
  TARVICK_PY_ENTRY(PyLong_AsLong)
  TARVICK_PY_ENTRY(Py_DecRef)
  TARVICK_PY_ENTRY(PyErr_Fetch)
  TARVICK_PY_ENTRY(PyErr_NormalizeException)
  TARVICK_PY_ENTRY(PyErr_Display)
  TARVICK_PY_ENTRY(PyErr_Clear)
  TARVICK_PY_ENTRY(PyErr_Print)
#undef TARVICK_PY_ENTRY
  return {};
}

/// Canonicalises the path and loads the library under the lock, or checks
/// that the loaded one is the same file. The loaded library on success.
Result<Loaded*> load_locked(std::string_view library_path) {
  std::error_code ec;
  // Resolving symlinks here lets two different links to one file pass as the same library below.
  // It also requires the file to exist, even when the library is already loaded.
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(library_path), ec);
  if (ec) {
    return fail(fmt::format("failed to resolve Python shared library `{}`: {}", library_path, os_error_text(ec.value())));
  }
  if (state.library) {
    if (auto same = require_same_library(state.library->path, canonical); !same) return std::unexpected(same.error());
    return &*state.library;
  }
  auto loaded = load_library(canonical);
  if (!loaded) return std::unexpected(loaded.error());
  // Asked right after loading: an interpreter that already runs at this point was started by
  // somebody else, since own initialisation needs this record first.
  const Ownership ownership = loaded->api.Py_IsInitialized() != 0 ? Ownership::External : Ownership::NotInitialized;
  state.library = Loaded{canonical, loaded->handle, loaded->api, ownership};
  return &*state.library;
}

bool owned(Ownership ownership) { return ownership == Ownership::Owned || ownership == Ownership::OwnedReleased; }

// Called with the state lock held and no interpreter running. Both strings are converted before
// CPython is touched, so text that is not valid leaves the interpreter unstarted and ownership at
// NotInitialized.
Result<bool> own_initialization(Loaded& library, std::string_view program_name, std::string_view home) {
  // On the heap because CPython keeps the pointers passed below: moving the unique_ptr into the
  // state leaves the wide strings at the same addresses.
  auto configuration = std::make_unique<Configuration>();
  configuration->program_name = program_name;
  configuration->home = home;
  auto wide_program = to_wide_string(program_name, "program name");
  if (!wide_program) return std::unexpected(wide_program.error());
  auto wide_home = to_wide_string(home, "home");
  if (!wide_home) return std::unexpected(wide_home.error());
  configuration->wide_program_name = std::move(*wide_program);
  configuration->wide_home = std::move(*wide_home);

  const PythonApi& api = library.api;
  // The program name and home must be set before Py_InitializeEx, which uses them to work out the
  // module search path.
  api.Py_SetProgramName(configuration->wide_program_name.c_str());
  api.Py_SetPythonHome(configuration->wide_home.c_str());
  // No signal handlers of CPython's own: SIGINT belongs to the worker.
  api.Py_InitializeEx(0);
  if (api.Py_IsInitialized() == 0) return fail("CPython initialization did not complete");
  // Gives Python a sys.argv with the program name as its one element.
  wchar_t* argv[] = {configuration->wide_program_name.data()};
  api.PySys_SetArgv(1, argv);
  // Initialising without signal handlers also skips CPython's usual ignoring of SIGPIPE. Setting
  // it here makes a write to a closed pipe return an error instead of ending the process.
  api.PyOS_setsig(SIGPIPE, SIG_IGN);
  state.configuration = std::move(configuration);
  library.ownership = Ownership::Owned;
  return true;
}

}  // namespace

// The first dlerror call discards an older message, so the text reported below belongs to this
// lookup. A null address counts as a failure even when dlerror has nothing to say.
Result<void*> resolve_symbol(void* handle, const std::filesystem::path& path, const char* name) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    const char* error = ::dlerror();
    return fail(fmt::format("Python shared library `{}` does not export {}: {}", path.string(), name,
                            error != nullptr ? error : "symbol is null"));
  }
  return symbol;
}

Result<LoadedHandle> load_library(const std::filesystem::path& canonical) {
  // RTLD_GLOBAL exposes the library's symbols to extension modules loaded later, which commonly
  // expect to find the C API that way. RTLD_NOW makes unresolved functions fail here rather than
  // at their first call.
  void* handle = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return fail(fmt::format("failed to load Python shared library `{}`: {}", canonical.string(),
                            error != nullptr ? error : "unknown error"));
  }
  PythonApi api{};
  // One missing entry point rejects the whole library and drops this handle, so a table that gets
  // out has every listed slot filled.
  if (auto resolved = resolve_table(handle, canonical, api); !resolved) {
    ::dlclose(handle);
    return std::unexpected(resolved.error());
  }
  return LoadedHandle{handle, api};
}

Result<void> require_same_library(const std::filesystem::path& loaded, const std::filesystem::path& requested) {
  // Compares path text only, so "/a/./b.so" equals "/a/b.so", but a symlink and its target differ.
  // load_locked passes canonical paths for that reason.
  if (loaded.lexically_normal() == requested.lexically_normal()) return {};
  return fail(fmt::format("Python shared library is already loaded from `{}` and cannot switch to `{}`",
                          loaded.string(), requested.string()));
}

Result<std::wstring> to_wide_string(std::string_view text, std::string_view label) {
  // The result is handed to CPython as a NUL-terminated string, where an embedded NUL would
  // silently cut it short.
  if (text.find('\0') != std::string_view::npos) return fail(fmt::format("Python {} contains NUL", label));
  std::wstring wide;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      wide.push_back(static_cast<wchar_t>(lead));
      ++at;
      continue;
    }
    const std::size_t length = utf8::valid_sequence_length(text.substr(at));
    if (length == 0) return fail(fmt::format("Python {} is not UTF-8", label));
    // The mask strips the length bits from the lead byte, then each further byte adds six bits.
    // For C3 A9 the length is 2, the mask 0x1F and the start value 3; (3 << 6) | 0x29 gives 0xE9,
    // "é".
    char32_t point = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    wide.push_back(static_cast<wchar_t>(point));
    at += length;
  }
  return wide;
}

Result<bool> initialize_interpreter(std::string_view library_path, std::string_view program_name,
                                    std::string_view home) {
  std::lock_guard lock(state_mutex);
  auto loaded = load_locked(library_path);
  if (!loaded) return std::unexpected(loaded.error());
  Loaded& library = **loaded;
  if (library.api.Py_IsInitialized() != 0) {
    // The library was loaded while nothing ran and own initialisation never completed, so somebody
    // else has started the interpreter since.
    if (library.ownership == Ownership::NotInitialized) library.ownership = Ownership::External;
    // A running interpreter cannot take a new program name or home, so a repeated request must
    // match the first one exactly. With an external interpreter the arguments are ignored.
    if (state.configuration &&
        (state.configuration->program_name != program_name || state.configuration->home != home)) {
      return fail("Python interpreter is already initialized with different configuration");
    }
    return owned(library.ownership);
  }
  // No interpreter runs here. Only a library that has never had one may start it; the other states
  // mean it ran and was finalised, and it is not started again.
  switch (library.ownership) {
    case Ownership::NotInitialized: return own_initialization(library, program_name, home);
    case Ownership::External: return fail("externally owned Python interpreter was finalized");
    default: return fail(kFinalized);
  }
}

Result<bool> attach_interpreter(std::string_view library_path) {
  std::lock_guard lock(state_mutex);
  auto loaded = load_locked(library_path);
  if (!loaded) return std::unexpected(loaded.error());
  Loaded& library = **loaded;
  if (library.api.Py_IsInitialized() == 0) return fail("cannot attach to Python before it is initialized");
  if (library.ownership == Ownership::NotInitialized) library.ownership = Ownership::External;
  return owned(library.ownership);
}

Result<void> finish_initialization() {
  std::lock_guard lock(state_mutex);
  if (!state.library) return fail("Python shared library is not loaded");
  Loaded& library = *state.library;
  switch (library.ownership) {
    case Ownership::NotInitialized: return fail("Python interpreter is not initialized");
    // Nothing to give up: the GIL is not ours to release, or it was released before. A repeated
    // call therefore does not save the thread state twice.
    case Ownership::External:
    case Ownership::OwnedReleased: return {};
    case Ownership::Owned: break;
  }
  if (library.api.Py_IsInitialized() == 0) return fail(kFinalized);
  // Releases the GIL and detaches the calling thread's state. From here on, code needing Python
  // takes the GIL through GilScope.
  void* thread_state = library.api.PyEval_SaveThread();
  if (thread_state == nullptr) return fail("CPython did not return its initial thread state");
  library.thread_state = thread_state;
  library.ownership = Ownership::OwnedReleased;
  return {};
}

Result<void> release_at_exit() {
  void (*restore)(void*) = nullptr;
  void* thread_state = nullptr;
  {
    std::lock_guard lock(state_mutex);
    if (!state.library || state.library->ownership != Ownership::OwnedReleased ||
        state.library->api.Py_IsInitialized() == 0) {
      return {};
    }
    // Changed under the lock and before the restore, so a second call returns early instead of
    // restoring the same thread state again.
    state.library->ownership = Ownership::Owned;
    restore = state.library->api.PyEval_RestoreThread;
    thread_state = state.library->thread_state;
  }
  // Runs outside the lock because it can block until another thread gives up the GIL. If that
  // thread were waiting for the state lock, holding it here would deadlock.
  restore(thread_state);
  return {};
}

Result<PythonApi> loaded_api() {
  std::lock_guard lock(state_mutex);
  if (!state.library) return fail("Python shared library is not loaded");
  return state.library->api;
}

Result<bool> runtime_installed() {
  std::lock_guard lock(state_mutex);
  if (!state.library) return fail("Python shared library is not loaded");
  return state.runtime_installed;
}

Result<void> mark_runtime_installed() {
  std::lock_guard lock(state_mutex);
  if (!state.library) return fail("Python shared library is not loaded");
  state.runtime_installed = true;
  return {};
}

}  // namespace tarvick::python::library
