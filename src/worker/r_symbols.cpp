/*
 * Finds R functions and variables by name in the running process and casts the raw addresses to
 * typed pointers, kept in two file-level values and handed to the REPL shim. The resolver does
 * every lookup before it fills a table, so a missing symbol leaves them all untouched. Start-up
 * runs it once R is set up, and the accessors then read the result. The temporary directory
 * clean-up does its own lookup and needs none of this state.
 */
#include "worker/r_symbols.hpp"

#include <dlfcn.h>

#include <optional>
#include <string>

#include "r_api/r_api.hpp"

namespace tarvick::worker::embedded_r {
namespace {

std::optional<EventHandlerTable> handler_table;
worker_core::InterruptChecker checker = nullptr;

Result<void*> resolve(void* scope, const char* name) {
  // Clears an error left by an earlier call, so that the text read after a failed lookup belongs
  // to this one.
  dlerror();
  void* address = dlsym(scope, name);
  if (address == nullptr) {
    const char* why = dlerror();
    return fail(why != nullptr ? why : std::string(name) + ": undefined symbol");
  }
  return address;
}

}  // namespace

Result<void> resolve_r_symbols() {
  void* scope = dlopen(nullptr, RTLD_LAZY);
  if (scope == nullptr) return fail(dlerror());
  const char* names[] = {"R_ReplDLLinit",    "R_ReplDLLdo1",      "R_ToplevelExec",  "R_checkActivity",
                         "R_runHandlers",    "R_CheckUserInterrupt", "addInputHandler", "removeInputHandler",
                         "Rg_wait_usec",     "R_ExecWithCleanup", "R_PreserveObject", "R_ReleaseObject",
                         "R_PPStackTop",     "R_PPStack"};
  // Filled in the order of names; the casts below pick entries by position, so found[9] is
  // R_ExecWithCleanup. Inserting or reordering a name means renumbering them.
  void* found[std::size(names)];
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto address = resolve(scope, names[i]);
    if (!address) {
      dlclose(scope);
      return std::unexpected(address.error());
    }
    found[i] = *address;
  }
  dlclose(scope);

  auto toplevel = reinterpret_cast<Rboolean (*)(void (*)(void*), void*)>(found[2]);
  // Entries 12 and 13 are addresses of R variables, not functions, so reading through them gives
  // R's current values.
  worker_core::shim_set_repl_symbols(worker_core::ReplSymbols{
      reinterpret_cast<void (*)()>(found[0]), reinterpret_cast<int (*)()>(found[1]), toplevel,
      reinterpret_cast<SEXP (*)(SEXP (*)(void*), void*, void (*)(void*), void*)>(found[9]),
      reinterpret_cast<void (*)(SEXP)>(found[10]), reinterpret_cast<void (*)(SEXP)>(found[11]),
      static_cast<int*>(found[12]), static_cast<SEXP**>(found[13]), r_api::R_NilValue});
  if (handler_table) return fail("R event handlers were already initialized");
  handler_table = EventHandlerTable{toplevel,
                                    reinterpret_cast<fd_set* (*)(int, int)>(found[3]),
                                    reinterpret_cast<void (*)(InputHandler*, fd_set*)>(found[4]),
                                    reinterpret_cast<InputHandler* (*)(InputHandler*, int, InputHandlerProc, int)>(found[6]),
                                    reinterpret_cast<int (*)(InputHandler**, InputHandler*)>(found[7]),
                                    static_cast<int*>(found[8])};
  if (checker != nullptr) return fail("R interrupt checker was already initialized");
  checker = reinterpret_cast<worker_core::InterruptChecker>(found[5]);
  return {};
}

// Dereferences the optional unchecked: a call before the table is filled is undefined behaviour,
// while interrupt_checker would return null.
const EventHandlerTable& event_handlers() { return *handler_table; }
worker_core::InterruptChecker interrupt_checker() { return checker; }

void clean_temp_dir() {
  // Looked up here rather than with the tables above, so that a start-up
  // that failed before them still removes the directory R made.
  void* address = dlsym(RTLD_DEFAULT, "R_CleanTempDir");
  if (address != nullptr) reinterpret_cast<void (*)()>(address)();
}

}  // namespace tarvick::worker::embedded_r
