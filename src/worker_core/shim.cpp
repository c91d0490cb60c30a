#include "worker_core/shim.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvick::worker_core {
namespace {

// Written once at start-up; read by R callbacks and the signal handler.
ConsoleReader console_reader = nullptr;
InterruptChecker interrupt_checker = nullptr;
int* volatile pending_flag_address = nullptr;
volatile int wakeup_write_fd = -1;
// CPython's PyErr_SetInterrupt once Python's console services are in place.
void (*volatile python_hook)() = nullptr;
// Every SIGINT handled, so that code R may jump out of can tell afterwards
// whether an interrupt ended it (R clears its pending flag when it acts).
volatile sig_atomic_t sigint_count = 0;
ReplSymbols repl{};
GraphicsHooks graphics{};

struct ReplState {
  PreStepHook hook;
  SEXP* saved;
  int height;
  int preserved;
  int last_status;
};

void restore_entries(ReplState* state) {
  if (state->height > 0) std::memcpy(*repl.pp_stack, state->saved, sizeof(SEXP) * static_cast<std::size_t>(state->height));
}

void restore_protection(ReplState* state) {
  restore_entries(state);
  *repl.pp_stack_top = state->height;
}

// Only the entries: R protects the body's result around this clean-up and
// restores the stack height itself when it jumps.
void repl_cleanup(void* data) { restore_entries(static_cast<ReplState*>(data)); }

SEXP repl_steps(void* data) {
  auto* state = static_cast<ReplState*>(data);
  for (;;) {
    state->hook();
    if (*pending_flag_address != 0) interrupt_checker();
    const int status = repl.repl_do1();
    restore_protection(state);
    if (*pending_flag_address != 0) interrupt_checker();
    if (status < 0) return repl.nil;
    state->last_status = status;
  }
}

void repl_body(void* data) {
  auto* state = static_cast<ReplState*>(data);
  const int height = *repl.pp_stack_top;
  if (height > 0) {
    state->saved = static_cast<SEXP*>(std::malloc(sizeof(SEXP) * static_cast<std::size_t>(height)));
    if (state->saved == nullptr) std::abort();
    std::memcpy(state->saved, *repl.pp_stack, sizeof(SEXP) * static_cast<std::size_t>(height));
  }
  state->height = height;
  for (int i = 0; i < height; ++i) {
    repl.preserve(state->saved[i]);
    state->preserved = i + 1;
  }
  repl.exec_with_cleanup(&repl_steps, data, &repl_cleanup, data);
}

int install_handler() {
  struct sigaction action{};
  action.sa_handler = &shim_on_sigint;
  sigemptyset(&action.sa_mask);
  // With Python running, SIGINT must interrupt blocking calls so that
  // Python sees it inside `time.sleep` and the like.
  action.sa_flags = python_hook == nullptr ? SA_RESTART : 0;
  return sigaction(SIGINT, &action, nullptr);
}

struct HandlerRunState {
  fd_set* (*check_activity)(int, int);
  void (*run_handlers)(InputHandler*, fd_set*);
  InputHandler* handlers;
};

void run_handlers_body(void* data) {
  auto* state = static_cast<HandlerRunState*>(data);
  fd_set* ready = state->check_activity(0, 1);
  state->run_handlers(state->handlers, ready);
}

}  // namespace

void shim_on_sigint(int) {
  const int saved_errno = errno;
  int* pending = pending_flag_address;
  sigint_count = sigint_count + 1;
  if (pending != nullptr) *pending = 1;
  if (void (*hook)() = python_hook; hook != nullptr) hook();
  const int fd = wakeup_write_fd;
  if (fd >= 0) {
    const char byte = '1';
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

int shim_sigint_count() { return static_cast<int>(sigint_count); }

int shim_install_r_sigint(ConsoleReader reader, InterruptChecker checker, int* pending_flag, int wakeup_fd) {
  console_reader = reader;
  interrupt_checker = checker;
  pending_flag_address = pending_flag;
  wakeup_write_fd = wakeup_fd;
  return install_handler();
}

int shim_install_python_sigint(void (*hook)()) {
  python_hook = hook;
  // Without SA_RESTART, SIGINT interrupts system calls (what the deprecated
  // `siginterrupt(SIGINT, 1)` would set).
  return install_handler() != 0 ? -1 : 0;
}

int shim_read_console(const char* prompt, unsigned char* buffer, int length, int history) {
  for (;;) {
    const int result = console_reader(prompt, buffer, length, history);
    if (result >= 0) return result;
    if (*pending_flag_address != 0) interrupt_checker();
  }
}

void shim_set_repl_symbols(const ReplSymbols& symbols) { repl = symbols; }
void shim_set_graphics_hooks(const GraphicsHooks& hooks) { graphics = hooks; }

int shim_run_repl(PreStepHook hook) {
  repl.repl_init();
  ReplState state{hook, nullptr, 0, 0, 1};
  const Rboolean completed = repl.toplevel_exec(&repl_body, &state);
  for (int i = 0; i < state.preserved; ++i) repl.release(state.saved[i]);
  std::free(state.saved);
  return completed ? state.last_status : 0;
}

int shim_run_input_handlers(Rboolean (*toplevel_exec)(void (*)(void*), void*), fd_set* (*check_activity)(int, int),
                            void (*run_handlers)(InputHandler*, fd_set*), InputHandler* handlers) {
  HandlerRunState state{check_activity, run_handlers, handlers};
  toplevel_exec(&run_handlers_body, &state);
  return 0;
}

void shim_new_page(const pGEcontext context, pDevDesc device) {
  graphics.saved_new_page(device)(context, device);
  graphics.page_started(device);
}

void shim_close_device(pDevDesc device) {
  graphics.saved_close(device)(device);
  graphics.device_closed(device);
}

}  // namespace tarvick::worker_core
