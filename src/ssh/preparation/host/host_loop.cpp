/*
 * Takes one event at a time and turns it into loop state, messages for the writer and operations
 * for the executor. Client messages go through on_input; failures, child registrations and
 * completions are dealt with in handle itself. No lock guards the state, so events must be handed
 * in one after another. Closing sets a flag and cancels the current child; the loop is finished
 * once the running operation's completion has cleared active_.
 */
#include "ssh/preparation/host/host_loop.hpp"

#include <utility>

namespace tarvick::ssh::preparation::host {

std::vector<Output> messages_to_write(Output message) {
  std::vector<Output> messages;
  auto* completed = std::get_if<output::Completed>(&message);
  if (completed == nullptr || !completed->result) {
    messages.push_back(std::move(message));
    return messages;
  }
  std::vector<std::string> pieces = split_result_text(write_result(*completed->result));
  if (pieces.empty()) {
    messages.push_back(std::move(message));
    return messages;
  }
  for (auto& piece : pieces) messages.push_back(output::ResultChunk{completed->id, std::move(piece)});
  // The pieces go out first; the Completed that follows has no result, which write_output writes
  // as null, but keeps its control and confirmed fields.
  completed->result.reset();
  messages.push_back(std::move(message));
  return messages;
}

Result<bool> apply_control(OperationControl& control, ControlKind kind) {
  if (kind == ControlKind::Interrupted) return control.interrupt();
  if (auto cancelled = control.cancel(); !cancelled) return std::unexpected(std::move(cancelled.error()));
  return true;
}

void HostLoop::cancel_current() {
  // The cancel's own failure changes nothing: the session ends either way.
  if (current_handle_) (void)current_handle_->cancel();
}

void HostLoop::failure(std::string text) {
  final_error_ = std::move(text);
  closing_ = true;
  cancel_current();
}

void HostLoop::handle(HostEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Input>) {
          on_input(std::move(e.message));
        } else if constexpr (std::is_same_v<E, event::InputFailed> || std::is_same_v<E, event::OutputFailed>) {
          failure(std::move(e.text));
        } else if constexpr (std::is_same_v<E, event::HandleRegistered>) {
          e.acknowledgment.send(true);
          // Closing outranks a pending control: a child registered late is cancelled even if the
          // client had asked to interrupt.
          if (closing_) {
            (void)e.control->cancel();
          } else if (pending_control_) {
            (void)apply_control(*e.control, *pending_control_);
          }
          current_handle_ = std::move(e.control);
        } else {
          // The operation is over, so its handle goes first; otherwise failure() below would
          // cancel a child of a finished run.
          current_handle_.reset();
          const bool confirmed = e.completed.confirmed;
          to_writer_(std::move(e.completed));
          if (confirmed && all_confirmed_) {
            active_ = false;
          } else {
            failure("remote preparation retirement is unconfirmed");
            active_ = false;
            all_confirmed_ = false;
          }
        }
      },
      event);
}

void HostLoop::on_input(preparation::Input message) {
  std::visit(
      [&](auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, input::Open>) {
          failure(std::string(kUnexpectedRequest));
        } else if constexpr (std::is_same_v<M, input::Run>) {
          // Ids must rise strictly and the discovery holds 0: the first Run needs at least 1, and
          // after 5 another 5 or a 4 fails the session.
          if (active_ || closing_ || m.id <= last_id_) return failure(std::string(kUnexpectedRequest));
          if (!to_executor_(m.id, std::move(m.operation))) {
            failure("remote preparation executor stopped");
            active_ = false;
            return;
          }
          active_ = true;
          active_id_ = last_id_ = m.id;
          pending_control_.reset();
        } else if constexpr (std::is_same_v<M, input::Control>) {
          // A control can cross with the completion of its operation, so a stale id is answered
          // with false and does not fail the session.
          if (!active_ || m.id != active_id_) return to_writer_(output::Controlled{m.id, ControlResult(false)});
          if (!pending_control_) pending_control_ = m.control;
          // No child is registered yet: true means accepted, and the stored control is applied
          // when one registers.
          if (!current_handle_) return to_writer_(output::Controlled{m.id, ControlResult(true)});
          auto applied = apply_control(*current_handle_, m.control);
          to_writer_(output::Controlled{
              m.id, applied ? ControlResult(true) : ControlResult(std::unexpect, applied.error().message())});
        } else {
          closing_ = true;
          cancel_current();
        }
      },
      message);
}

}  // namespace tarvick::ssh::preparation::host
