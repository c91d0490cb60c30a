#pragma once
/// The deciding part of `tarvick ssh-prepare`, the host end of the SSH
/// preparation session: the loop state that takes the client's messages,
/// the registrations of resolver children and the completions of operations
/// one event at a time, and says what goes to the writer and to the
/// executor. Operations run one at a time; a control applies only to the
/// running one (and, the first of them, to every child it starts later);
/// `Close` or any failure makes the session end once the running operation
/// has completed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/operation_control.hpp"
#include "ssh/preparation/messages.hpp"

namespace tarvick::ssh::preparation::host {

inline constexpr std::string_view kUnexpectedRequest = "unexpected SSH preparation request";

namespace event {
struct Input {
  preparation::Input message;
};
struct InputFailed {
  std::string text;
};
/// A resolver started a child: its control, and the acknowledgment the
/// resolver waits for before it goes on.
struct HandleRegistered {
  SharedOperationControl control;
  Channel<bool>::Sender acknowledgment;
};
struct OperationCompleted {
  output::Completed completed;
};
struct OutputFailed {
  std::string text;
};
}  // namespace event

using HostEvent = std::variant<event::Input, event::InputFailed, event::HandleRegistered, event::OperationCompleted,
                               event::OutputFailed>;

/// The messages the writer sends for one queued message: a `Completed`
/// whose result text is longer than one piece goes as `ResultChunk` pieces of
/// that text and then the `Completed` without its result; anything else as
/// it is.
std::vector<Output> messages_to_write(Output message);

/// `Interrupted` interrupts (whether the child took it); `Cancelled` cancels
/// (true once asked).
Result<bool> apply_control(OperationControl& control, ControlKind kind);

class HostLoop {
 public:
  /// Queues a message for the writer.
  using ToWriter = std::function<void(Output)>;
  /// Queues an operation for the executor; false when the executor has ended.
  using ToExecutor = std::function<bool(std::uint64_t, Operation)>;

  HostLoop(ToWriter to_writer, ToExecutor to_executor)
      : to_writer_(std::move(to_writer)), to_executor_(std::move(to_executor)) {}

  void handle(HostEvent event);
  /// The loop ends when the session is closing and nothing runs.
  bool finished() const { return closing_ && !active_; }
  /// Why the session failed; nothing when it did not.
  const std::optional<std::string>& final_error() const { return final_error_; }
  /// Whether the session may end with `Closed`: no failure, every
  /// completion confirmed.
  bool clean() const { return !final_error_ && all_confirmed_; }

 private:
  void on_input(preparation::Input message);
  void failure(std::string text);
  void cancel_current();

  ToWriter to_writer_;
  ToExecutor to_executor_;
  bool active_ = true;  // the discovery runs as request 0 from the start
  std::uint64_t active_id_ = 0;
  std::uint64_t last_id_ = 0;
  bool closing_ = false;
  std::optional<ControlKind> pending_control_;
  SharedOperationControl current_handle_;
  bool all_confirmed_ = true;
  std::optional<std::string> final_error_;
};

}  // namespace tarvick::ssh::preparation::host
