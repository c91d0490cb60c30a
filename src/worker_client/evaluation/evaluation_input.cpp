// Standard input for the cell and the worker's requests for it.

#include <fmt/format.h>

#include <utility>

#include "common/json/writer.hpp"
#include "worker_client/evaluation/evaluation.hpp"

namespace tarvick::worker_client::evaluation {

Result<void> write_stdin(Evaluation& evaluation, std::string data) {
  if (data.empty()) return {};
  auto guard = evaluation.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
  EvaluationState& state = evaluation.state;
  // The worker gets time to read what it was given before the waiting send
  // reports that it still waits.
  if (state.input_request) {
    state.input_request = Clock::now() + kInputSettleTime;
    // The worker reads through the first line feed, so this completes its
    // line: it will say so, however busy the machine keeps it.
    if (data.find('\n') != std::string::npos) state.input_line_sent = true;
  }
  if (!state.stdin_sender) {
    state.pending_stdin += data;
    return {};
  }
  return state.stdin_sender(std::move(data));
}

Result<void> attach_stdin_sender(Evaluation& evaluation, StdinSender sender) {
  auto guard = evaluation.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
  EvaluationState& state = evaluation.state;
  if (state.stdin_sender) return fail("worker stdin was already attached to this evaluation");
  if (!state.pending_stdin.empty()) {
    Result<void> sent = sender(std::exchange(state.pending_stdin, std::string()));
    if (!sent) return sent;
  }
  state.stdin_sender = std::move(sender);
  return {};
}

Result<void> inherit_input_request(Evaluation& evaluation) {
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
    EvaluationState& state = evaluation.state;
    if (state.input_request) return fail("worker evaluation already has an outstanding input request");
    // Stdin given with the cell may answer the request; without any, the
    // waiting send can report at once.
    Clock::time_point now = Clock::now();
    state.input_request = state.pending_stdin.empty() ? now : now + kInputSettleTime;
    state.input_line_sent = state.pending_stdin.find('\n') != std::string::npos;
  }
  evaluation.changed.notify_all();
  return {};
}

Result<void> record_input_requested(Evaluation& evaluation, std::string_view prompt) {
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
    EvaluationState& state = evaluation.state;
    if (state.input_request) return fail("worker requested new input before receiving prior input");
    std::string quoted;
    json::StringSink sink{quoted};
    json::write_string(sink, prompt);
    output::append_generated_line(*evaluation.output, fmt::format("input requested: {}", quoted));
    state.input_request = Clock::now() + kInputSettleTime;
    state.input_line_sent = false;
  }
  evaluation.changed.notify_all();
  return {};
}

Result<void> record_input_received(Evaluation& evaluation) {
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
    if (!evaluation.state.input_request) return fail("worker reported received input without requesting it");
    evaluation.state.input_request.reset();
    evaluation.state.input_line_sent = false;
  }
  evaluation.changed.notify_all();
  return {};
}

Result<void> ensure_no_input_request(Evaluation& evaluation) {
  auto guard = evaluation.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
  if (evaluation.state.input_request) return fail("worker completed with an outstanding input request");
  return {};
}

}  // namespace tarvick::worker_client::evaluation
