#include <string_view>

#include "python/bridge.hpp"
#include "python/runtime.hpp"
#include "r_api/r_api.hpp"
#include "r_environment/environment.hpp"
#include "sql/dbi_bridge.hpp"
#include "worker/cell.hpp"
#include "worker_core/console_input.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"
#include "worker/embedded_r.hpp"

namespace tarvick::worker::embedded_r {
namespace {

namespace wr = protocol;

/// What handling one message decided: go on, or end the loop.
struct Step {
  bool stop = false;
  Result<void> result;
};

Step go_on() { return Step{false, {}}; }
Step stop_with(Result<void> result) { return Step{true, std::move(result)}; }
Step stop_on_failure() {
  if (auto failure = worker_core::take_failure()) return stop_with(fail(std::move(*failure)));
  return go_on();
}

std::string_view nul_message(wr::Language language) {
  switch (language) {
    case wr::Language::R: return "Error: R source cannot contain NUL\n";
    case wr::Language::Python: return "SyntaxError: source code string cannot contain null bytes\n";
    case wr::Language::Sql: return "Error: SQL source cannot contain NUL\n";
  }
  return {};
}

using Stop = std::optional<wr::CellStop>;

/// The cell itself and its bracket: where it stopped (nothing when it ran
/// to its end), or the first error of the worker (not of the user's code).
Result<Stop> run_cell(EmbeddedWorker& worker, const wr::Evaluate& cell) {
  if (cell.source.find('\0') != std::string::npos) {
    worker_core::send_console_output(worker_core::Stream::Diagnostic, nul_message(cell.language));
    return Stop(wr::CellStop{});
  }
  if (auto began = begin_cell(worker, cell.language); !began) return std::unexpected(began.error());
  raise_held_interrupt();
  Result<Stop> ran;
  switch (cell.language) {
    case wr::Language::Python: {
      Result<std::optional<python::CellStop>> stop = python::evaluate_cell(worker.python, cell.source);
      if (!stop) {
        ran = std::unexpected(stop.error());
      } else if (*stop) {
        ran = Stop(wr::CellStop{(*stop)->end, (*stop)->failed});
      }
      break;
    }
    case wr::Language::Sql: {
      Result<r_bridge::SourceOutcome> outcome = sql::evaluate_cell(worker.sql, cell.source);
      // R has ended the line; the cell says why it stopped, as an R cell does.
      if (outcome && *outcome == r_bridge::SourceOutcome::Interrupted) {
        worker_core::send_console_output(worker_core::Stream::Diagnostic, kInterruptedNotice);
        // Ended in part: none of it counts as run.
        ran = Stop(wr::CellStop{});
      }
      if (!outcome) ran = std::unexpected(outcome.error());
      break;
    }
    case wr::Language::R: ran = evaluate_r_cell(cell.source); break;
  }
  // What the cell wrote through buffered streams belongs to it, before its
  // `completed`.
  python::library::flush_standard_streams();
  if (auto finished = finish_cell(worker, cell.language); !finished) return std::unexpected(finished.error());
  return ran;
}

/// One `evaluate`: `outcome` holds the first failure of the worker itself
/// (errors of the user's code are printed by R and do not count); a
/// recorded failure wins over it, and shutdown drops both.
Step evaluate(EmbeddedWorker& worker, const wr::Evaluate& cell) {
  // Interrupts from before the cell began to arrive were dropped by the
  // idle wait (wait_for_events); what is pending now came with the cell.
  hold_interrupts_for_cell();
  Result<void> outcome = service_events(worker);
  Stop stop;
  if (outcome && !worker_core::shutdown_requested.load()) {
    if (auto failure = worker_core::take_failure()) outcome = fail(std::move(*failure));
    if (outcome) {
      Result<Stop> ran = run_cell(worker, cell);
      if (ran) {
        stop = *ran;
      } else {
        outcome = std::unexpected(ran.error());
      }
    }
    if (auto requeued = worker_core::requeue_partial_line(); !requeued) outcome = requeued;
    if (outcome && !worker_core::shutdown_requested.load()) {
      if (auto failure = worker_core::take_failure()) {
        outcome = fail(std::move(*failure));
      } else {
        outcome = service_events(worker);
      }
    }
  }
  drop_held_interrupt();
  if (worker_core::shutdown_requested.load()) return stop_with({});
  if (auto failure = worker_core::take_failure()) return stop_with(fail(std::move(*failure)));
  if (!outcome) return stop_with(std::move(outcome));
  if (auto sent = worker_core::send_message(wr::WorkerMessage(wr::Completed{stop})); !sent) return stop_with(sent);
  return go_on();
}

/// The frame every preparation shares: pending events first, then the
/// preparation and its answer; a shutdown or a recorded failure of the
/// worker ends the loop on either side of it.
template <class Prepare>
Step run_preparation(EmbeddedWorker& worker, Prepare prepare) {
  if (auto serviced = service_events(worker); !serviced) return stop_with(serviced);
  if (worker_core::shutdown_requested.load()) return stop_with({});
  if (Step failed = stop_on_failure(); failed.stop) return failed;
  Result<wr::WorkerMessage> answer = prepare();
  if (worker_core::shutdown_requested.load()) return stop_with({});
  if (Step failed = stop_on_failure(); failed.stop) return failed;
  if (!answer) return stop_with(std::unexpected(answer.error()));
  if (auto sent = worker_core::send_message(*answer); !sent) return stop_with(sent);
  return go_on();
}

Step prepare_r(EmbeddedWorker& worker, const wr::PrepareR& request) {
  return run_preparation(worker, [&]() -> Result<wr::WorkerMessage> {
    Rboolean& suspended = r_api::R_interrupts_suspended();
    const Rboolean saved = suspended;
    suspended = TRUE;
    auto outcome = r_environment::prepare(worker.environment, request.library);
    suspended = saved;
    r_api::R_interrupts_pending() = 0;
    if (!outcome) return std::unexpected(outcome.error());
    if (const auto* prepared = outcome->get_if<r_environment::RPreparedOutcome>()) {
      return wr::WorkerMessage(wr::RPrepared{prepared->library});
    }
    return wr::WorkerMessage(wr::RPreparationFailed{outcome->get_if<r_environment::FailedOutcome>()->message});
  });
}

Step prepare_python(EmbeddedWorker& worker, const wr::PreparePython& request) {
  return run_preparation(worker, [&]() -> Result<wr::WorkerMessage> {
    auto outcome = python::prepare_python(worker.python, request.packages);
    if (!outcome) return std::unexpected(outcome.error());
    if (const auto* failed = outcome->get_if<r_environment::FailedOutcome>()) {
      return wr::WorkerMessage(wr::PythonPreparationFailed{failed->message});
    }
    return wr::WorkerMessage(wr::PythonPrepared{});
  });
}

Step handle(EmbeddedWorker& worker, const wr::ServerMessage& message) {
  if (const auto* cell = message.get_if<wr::Evaluate>()) return evaluate(worker, *cell);
  if (const auto* request = message.get_if<wr::PrepareR>()) return prepare_r(worker, *request);
  if (const auto* request = message.get_if<wr::PreparePython>()) return prepare_python(worker, *request);
  if (message.holds<wr::ShutdownWorker>()) return stop_with({});
  return stop_with(fail("worker received an unexpected resolver response"));
}

}  // namespace

Result<void> run_worker(EmbeddedWorker& worker) {
  for (;;) {
    if (worker_core::shutdown_requested.load()) return {};
    auto pending = worker_core::take_pending_message();
    if (!pending) return std::unexpected(pending.error());
    if (*pending) {
      if (Step step = handle(worker, **pending); step.stop) return std::move(step.result);
      continue;
    }
    auto state = worker_core::reader_state();
    if (!state) return std::unexpected(state.error());
    if (!state->buffered) {
      auto readable = wait_for_events(state->fd);
      if (!readable) return std::unexpected(readable.error());
      if (!*readable) {
        if (auto serviced = service_events(worker); !serviced) return serviced;
        if (auto failure = worker_core::take_failure()) return fail(std::move(*failure));
        continue;
      }
    }
    auto message = worker_core::read_server_message();
    if (!message) return std::unexpected(message.error());
    if (Step step = handle(worker, *message); step.stop) return std::move(step.result);
  }
}

}  // namespace tarvick::worker::embedded_r
