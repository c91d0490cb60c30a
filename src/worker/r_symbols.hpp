#pragma once
/// R entry points the worker resolves by name in its own process (they are
/// not in the R API table): filled once by start-up, read without locks on
/// R's thread afterwards.

#include "common/error.hpp"
#include "r_api/r_headers.hpp"
#include "worker_core/shim.hpp"

namespace tarvick::worker::embedded_r {

struct EventHandlerTable {
  Rboolean (*toplevel_exec)(void (*)(void*), void*);
  fd_set* (*check_activity)(int, int);
  void (*run_handlers)(InputHandler*, fd_set*);
  InputHandler* (*add_handler)(InputHandler*, int, InputHandlerProc, int);
  int (*remove_handler)(InputHandler**, InputHandler*);
  int* graphics_wait_usec;  ///< R's `Rg_wait_usec`
};

/// Resolves the symbols in the running process and fills the REPL symbol
/// table, the event-handler table and the interrupt checker; each table can
/// be filled once ("R event handlers were already initialized", "R interrupt
/// checker was already initialized"); a missing symbol fails with the
/// loader's text.
Result<void> resolve_r_symbols();

/// The tables; only after `resolve_r_symbols` succeeded.
const EventHandlerTable& event_handlers();
worker_core::InterruptChecker interrupt_checker();

/// Removes R's session temporary directory (R's own `R_CleanTempDir`), for
/// the worker's exit paths; does nothing when R was never loaded.
void clean_temp_dir();

}  // namespace tarvick::worker::embedded_r
