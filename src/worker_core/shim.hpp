#pragma once
/// The jump-safe layer: the few functions that sit between R and the rest of
/// the worker wherever R may long-jump (console reads, the REPL driver, the
/// run of ready input handlers, the graphics callbacks) and the SIGINT
/// handler. R's errors and interrupts pass through their frames, so these
/// functions keep nothing on their frames that needs clean-up, call nothing
/// that throws, and take R's own calling interface. Their process-wide
/// variables are filled once during start-up.

#include "r_api/r_headers.hpp"

namespace tarvick::worker_core {

using ConsoleReader = int (*)(const char* prompt, unsigned char* buffer, int length, int history);
using InterruptChecker = void (*)();
using PreStepHook = bool (*)();

/// The R entry points the REPL driver uses, resolved by name at start-up.
struct ReplSymbols {
  void (*repl_init)();
  int (*repl_do1)();
  Rboolean (*toplevel_exec)(void (*)(void*), void*);
  SEXP (*exec_with_cleanup)(SEXP (*)(void*), void*, void (*)(void*), void*);
  void (*preserve)(SEXP);
  void (*release)(SEXP);
  int* pp_stack_top;
  SEXP** pp_stack;
  SEXP nil;
};

/// What the graphics trampolines hand on to: the managed device's saved
/// callbacks, and the notices after them. Installed by plot capture.
struct GraphicsHooks {
  void (*(*saved_new_page)(pDevDesc))(const pGEcontext, pDevDesc);
  void (*(*saved_close)(pDevDesc))(pDevDesc);
  void (*page_started)(pDevDesc);
  void (*device_closed)(pDevDesc);
};

/// The SIGINT handler: sets R's pending flag, calls the Python hook when one
/// is set, writes one wake-up byte; keeps errno.
void shim_on_sigint(int signal_number);

/// How many SIGINTs the handler has taken (wrapping): a change across a
/// guarded call into R says an interrupt came meanwhile.
int shim_sigint_count();

/// Stores the four values and installs `shim_on_sigint` (empty mask,
/// SA_RESTART). The result of `sigaction`.
int shim_install_r_sigint(ConsoleReader reader, InterruptChecker checker, int* pending_flag, int wakeup_fd);

/// Sets the hook the SIGINT handler calls after R's pending flag (CPython's
/// `PyErr_SetInterrupt`) and installs the handler again without SA_RESTART,
/// so that SIGINT interrupts system calls. -1 when `sigaction` fails, else 0.
int shim_install_python_sigint(void (*hook)());

/// R's console read hook: asks the reader again after every interrupted
/// read, letting R act on a pending interrupt in between.
int shim_read_console(const char* prompt, unsigned char* buffer, int length, int history);

void shim_set_repl_symbols(const ReplSymbols& symbols);
void shim_set_graphics_hooks(const GraphicsHooks& hooks);

/// Runs R's DLL REPL over the console input until it ends. 0 when R jumped to
/// the top level (error, interrupt), else the last step's status: 1 after a
/// complete expression, 2 inside an incomplete one. Objects on R's
/// protection stack when it starts stay protected at the same height.
int shim_run_repl(PreStepHook hook);

/// Runs the R input handlers that are ready, without waiting. Returns 0.
int shim_run_input_handlers(Rboolean (*toplevel_exec)(void (*)(void*), void*), fd_set* (*check_activity)(int, int),
                            void (*run_handlers)(InputHandler*, fd_set*), InputHandler* handlers);

/// The callbacks put on managed devices: the device's own first, then the
/// graphics state's notice.
void shim_new_page(const pGEcontext context, pDevDesc device);
void shim_close_device(pDevDesc device);

}  // namespace tarvick::worker_core
