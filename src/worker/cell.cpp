#include "worker/cell.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <vector>

#include "r_api/r_api.hpp"
#include "r_graphics/graphics.hpp"
#include "worker_core/console_hooks.hpp"
#include "worker_core/console_input.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"
#include "worker/r_symbols.hpp"
#include "worker_core/shim.hpp"

namespace tarvick::worker::embedded_r {
namespace {

// An interrupt that comes while a cell is delivered or set up is that cell's:
// the setup's own discards (around the graphics steps and R's input
// handlers) keep it here, and the cell raises it again once it runs.
bool holding_interrupts = false;
bool interrupt_held = false;

/// Runs a graphics bracket step with R's interrupts held, then drops an
/// interrupt that arrived meanwhile.
Result<void> graphics_step(Result<void> (*step)(const r_bridge::RBridge&), const r_bridge::RBridge& bridge) {
  Rboolean& suspended = r_api::R_interrupts_suspended();
  const Rboolean saved = suspended;
  suspended = TRUE;
  
  Result<void> result = step(bridge);

  suspended = saved;
  discard_pending_interrupt();
  return result;
}

/// Runs R's input handlers whose descriptors are ready, without waiting.
/// R's activity check acts on a pending interrupt with R's whole interrupt
/// handling, which outside a cell has no context to end in: the interrupt
/// is dropped first and SIGINT held until the handlers are done.
void run_ready_input_handlers() {
  const EventHandlerTable& table = event_handlers();
  sigset_t sigint;
  sigset_t previous;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint, &previous);
  discard_pending_interrupt();
  worker_core::shim_run_input_handlers(table.toplevel_exec, table.check_activity, table.run_handlers,
                                       r_api::R_InputHandlers());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void discard_pending_interrupt() {
  // Only the flag: R's interrupt handling would print, run the `interrupt`
  // and `error` options and pending warnings, and jump, all outside a cell.
  if (holding_interrupts && r_api::R_interrupts_pending() != 0) interrupt_held = true;
  r_api::R_interrupts_pending() = 0;
  worker_core::drain_interrupt_wakeup();
}

void hold_interrupts_for_cell() {
  holding_interrupts = true;
  interrupt_held = false;
  discard_pending_interrupt();
}

void raise_held_interrupt() {
  const bool raise = holding_interrupts && (interrupt_held || r_api::R_interrupts_pending() != 0);
  holding_interrupts = false;
  interrupt_held = false;
  // The handler does for the cell what the signal would have done had it
  // come now: R's flag, Python's, and the wakeup of a console read. A signal
  // sent to this thread is handled before pthread_kill returns.
  if (raise) pthread_kill(pthread_self(), SIGINT);
}

void drop_held_interrupt() {
  holding_interrupts = false;
  interrupt_held = false;
  discard_pending_interrupt();
}

Result<void> begin_cell(EmbeddedWorker& worker, protocol::Language language) {
  using protocol::Language;
  if (language == Language::Sql) {
    worker_core::busy.store(true);
    worker_core::sql_cell.store(true);
    worker_core::in_cell.store(true);
    return {};
  }
  if (auto began = graphics_step(&r_graphics::begin, worker.graphics); !began) return began;
  if (language == Language::Python) worker_core::busy.store(true);
  worker_core::sql_cell.store(false);
  worker_core::in_cell.store(true);
  return {};
}

Result<void> finish_cell(EmbeddedWorker& worker, protocol::Language language) {
  using protocol::Language;
  if (language != Language::R) worker_core::busy.store(false);
  worker_core::sql_cell.store(false);
  worker_core::in_cell.store(false);
  if (language == Language::Sql) return {};
  return graphics_step(&r_graphics::finish, worker.graphics);
}

Result<void> service_events(EmbeddedWorker& worker) {
  if (auto began = graphics_step(&r_graphics::begin, worker.graphics); !began) return began;
  worker_core::busy.store(true);
  run_ready_input_handlers();
  worker_core::busy.store(false);
  // Output of the handlers belongs to no cell: it goes out now.
  worker_core::flush_console_output(true);
  if (auto requeued = worker_core::requeue_partial_line(); !requeued) return requeued;
  if (auto finished = graphics_step(&r_graphics::finish, worker.graphics); !finished) return finished;
  return worker_core::check_stdin_hangup();
}

Result<bool> wait_for_events(int fd) {
  const EventHandlerTable& table = event_handlers();
  const int r_wait = r_api::R_wait_usec();
  const int graphics_wait = *table.graphics_wait_usec;
  int usec = r_wait;
  if (graphics_wait > 0) usec = r_wait <= 0 ? graphics_wait : std::min(r_wait, graphics_wait);
  // The worker's own poll rather than R's activity check: R's check puts
  // R's SIGINT handler in place around its wait, and an interrupt there
  // would run R's interrupt handling with no cell to end. R's standard
  // input handler (descriptor 0) is never R's to read.
  std::vector<pollfd> entries{{fd, POLLIN, 0}, {worker_core::interrupt_wakeup_fd(), POLLIN, 0}};
  for (InputHandler* handler = r_api::R_InputHandlers(); handler != nullptr; handler = handler->next) {
    if (handler->fileDescriptor > 0) entries.push_back(pollfd{handler->fileDescriptor, POLLIN, 0});
  }
  const int timeout_ms = usec > 0 ? (usec + 999) / 1000 : -1;
  if (::poll(entries.data(), entries.size(), timeout_ms) < 0) {
    // A signal: whatever it was, event servicing runs next.
    if (errno == EINTR) return false;
    return fail("R event wait failed");
  }
  // An interrupt that woke an idle worker was meant for what ran before; one
  // that comes as a message begins to arrive is that message's (the relay
  // signals only after it has started writing what came before the
  // interrupt), so it is kept.
  if (entries[1].revents != 0 && entries[0].revents == 0) discard_pending_interrupt();
  return entries[0].revents != 0;
}

}  // namespace tarvick::worker::embedded_r
