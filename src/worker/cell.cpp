#include "worker/cell.hpp"

#include <fmt/format.h>

#include "r_api/r_api.hpp"
#include "r_graphics/graphics.hpp"
#include "vorrel/exec.hpp"
#include "worker/console_hooks.hpp"
#include "worker/console_input.hpp"
#include "worker/core_senders.hpp"
#include "worker/core_slots.hpp"
#include "worker/r_symbols.hpp"
#include "worker/shim.hpp"

namespace tarvick::worker::embedded_r {
namespace {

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

}  // namespace

void discard_pending_interrupt() {
  if (r_api::R_interrupts_pending() == 0) return;
  const InterruptChecker checker = interrupt_checker();
  [[maybe_unused]] auto ignored = vorrel::exec::top_level_exec([checker] { checker(); });
}

Result<void> begin_cell(EmbeddedWorker& worker, worker_relay::Language language) {
  using worker_relay::Language;
  if (language == Language::Sql) {
    BUSY.store(true);
    core::SQL_CELL.store(true);
    return {};
  }
  if (auto began = graphics_step(&r_graphics::begin, worker.graphics); !began) return began;
  if (language == Language::Python) BUSY.store(true);
  core::SQL_CELL.store(false);
  return {};
}

Result<void> finish_cell(EmbeddedWorker& worker, worker_relay::Language language) {
  using worker_relay::Language;
  if (language != Language::R) BUSY.store(false);
  core::SQL_CELL.store(false);
  if (language == Language::Sql) return {};
  return graphics_step(&r_graphics::finish, worker.graphics);
}

Result<void> evaluate_r_cell(std::string source) {
  if (source.empty() || source.back() != '\n') source.push_back('\n');
  install_cell_source(std::move(source));
  const int status = shim_run_repl(&clear_busy);
  remove_cell_source();
  switch (status) {
    case 0:
    case 1:
      return {};
    case 2:
      core::send_console_output(core::Stream::Diagnostic, "Error: Incomplete code\n");
      return {};
    default:
      return fail(fmt::format("R worker received unexpected DLL REPL status {}", status));
  }
}

Result<void> service_events(EmbeddedWorker& worker) {
  if (auto began = graphics_step(&r_graphics::begin, worker.graphics); !began) return began;
  const EventHandlerTable& table = event_handlers();
  BUSY.store(true);
  shim_run_input_handlers(table.toplevel_exec, table.check_activity, table.run_handlers, r_api::R_InputHandlers());
  BUSY.store(false);
  if (auto requeued = input::requeue_partial_line(); !requeued) return requeued;
  if (auto finished = graphics_step(&r_graphics::finish, worker.graphics); !finished) return finished;
  return core::check_stdin_hangup();
}

Result<bool> wait_for_events(int fd) {
  const EventHandlerTable& table = event_handlers();
  const int r_wait = r_api::R_wait_usec();
  const int graphics_wait = *table.graphics_wait_usec;
  int usec = r_wait;
  if (graphics_wait > 0) usec = r_wait <= 0 ? graphics_wait : std::min(r_wait, graphics_wait);
  const int ready = shim_wait_for_input(table.toplevel_exec, table.add_handler, table.remove_handler,
                                        table.check_activity, &r_api::R_InputHandlers(), fd, usec);
  if (ready < 0) return fail("R event wait failed");
  return ready == 1;
}

}  // namespace tarvick::worker::embedded_r
