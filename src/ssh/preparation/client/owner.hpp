#pragma once
/// The owner of the server's SSH preparation session: the one thread that
/// pairs the client's requests, controls and shutdown with the host's
/// messages, keeps the session's deadline, and records a session that ends
/// badly so that nothing further reaches the host. Everything reaches it as
/// a `ClientEvent` on one queue; it never blocks on anything else. What it
/// asks the writer to send goes through a callback that never blocks.
///
/// Two limits keep a faulty host from holding the server: the pieces of one
/// chunked result may join to at most 64 MiB, and an interrupt forwarded to
/// the host waits at most 7 seconds for its acknowledgment (as a cancel
/// waits for its completion) before it is answered false and the session
/// ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/failure_latch.hpp"
#include "common/json/value.hpp"
#include "common/operation_control.hpp"
#include "ssh/preparation/messages.hpp"

namespace tarvick::ssh::preparation::client {

/// The most bytes the pieces of one chunked result may join to.
inline constexpr std::size_t kMaxJoinedResultBytes = std::size_t{64} * 1024 * 1024;
/// How long the owner waits for the host's greeting and discovery.
inline constexpr std::chrono::seconds kSetupTimeout{30};
/// How long a forwarded cancel or interrupt, or `Close`, waits for the host.
inline constexpr std::chrono::seconds kControlTimeout{7};
/// How long the end of the output may lag behind the exit of `ssh`.
inline constexpr std::chrono::seconds kExitedTimeout{1};

inline constexpr std::string_view kDeadlineExceeded = "SSH preparation setup or retirement deadline exceeded";
inline constexpr std::string_view kResultTooLarge = "SSH preparation result exceeds 64 MiB";

/// One request's stop and end, shared by the request, its control and the
/// owner.
struct PreparationControlState {
  /// The first stop that took effect on the host, under the "preparation
  /// control lock".
  mutable std::mutex stop_mutex;
  StopReason stop = StopReason::NotStopped;
  /// The request's `Completed` arrived with `confirmed` true.
  std::atomic<bool> settled{false};
  /// The request ended; controls do nothing afterwards.
  std::atomic<bool> finished{false};

  /// Sets the stop unless one was set already.
  void record_stop(ControlKind control);
  StopReason stop_reason() const;
};

/// One-shot replies: the waiter learns that the owner has gone when the
/// sender is dropped unanswered.
using RunReply = Channel<Result<json::Value>>::Sender;
using ControlReply = Channel<Result<bool>>::Sender;
using CloseReply = Channel<Result<void>>::Sender;

namespace event {
struct Run {
  RunReply reply;
  input::Run message;
  std::shared_ptr<PreparationControlState> state;
};
struct Control {
  std::uint64_t id = 0;
  ControlKind control = ControlKind::Interrupted;
  /// Present for an interrupt.
  std::optional<ControlReply> reply;
};
/// A decoded host message, or the reader's failure text.
struct Output {
  std::expected<preparation::Output, std::string> message;
};
struct WriterFailed {
  std::string text;
};
struct Exited {};
struct Close {
  CloseReply reply;
};
}  // namespace event

using ClientEvent =
    std::variant<event::Run, event::Control, event::Output, event::WriterFailed, event::Exited, event::Close>;
using EventSender = Channel<ClientEvent>::Sender;
using EventReceiver = Channel<ClientEvent>::Receiver;

/// The `OperationControl` of one request: it reaches the host's running
/// operation through the owner.
class SshPreparationControl final : public OperationControl {
 public:
  SshPreparationControl(EventSender events, std::shared_ptr<PreparationControlState> state, std::uint64_t id)
      : events_(std::move(events)), state_(std::move(state)), id_(id) {}

  /// Asks the host to cancel without waiting; nothing for a finished request.
  Result<void> cancel() override;
  /// Asks the host to interrupt and waits for its answer: false for a
  /// finished request, when the owner is gone, or when the host has not
  /// answered within the control deadline.
  Result<bool> interrupt() override;
  StopReason stop_reason() const override { return state_->stop_reason(); }
  bool was_stopped() const override { return state_->settled.load(); }

 private:
  EventSender events_;
  std::shared_ptr<PreparationControlState> state_;
  std::uint64_t id_;
};

SharedOperationControl new_control(EventSender events, std::shared_ptr<PreparationControlState> state,
                                   std::uint64_t id);

/// The owner's state and its handling of events, apart from the queue it
/// reads, so that every rule can be driven one event at a time.
class Owner {
 public:
  /// Queues a message for the writer; false when the writer has ended.
  using ToWriter = std::function<bool(Input)>;

  /// The discovery (request 0) is active from the start.
  Owner(ToWriter to_writer, std::shared_ptr<FailureLatch> state, RunReply discovery_reply,
        std::shared_ptr<PreparationControlState> discovery_state);

  /// Queues `Open` and arms the set-up deadline; false when the loop ended.
  bool start(input::Open open, SteadyTime now);
  /// Handles one event; false when the loop has ended.
  bool handle(ClientEvent event, SteadyTime now);
  /// The earliest instant at which `expire` must be called, if any.
  std::optional<SteadyTime> deadline() const;
  /// Called when the deadline has passed, or every sender has gone while one
  /// was armed: interrupts still unanswered are answered false, and the loop
  /// ends with the deadline's text.
  void expire();
  /// Every event sender has gone and no deadline was armed.
  void senders_gone() { end(deadline() ? std::string(kDeadlineExceeded) : "SSH preparation owner stopped"); }

  bool ended() const { return ended_; }
  /// A message of the host arrived: its side of the session had begun.
  bool heard_from_host() const { return heard_from_host_; }
  /// Why the loop ended; nothing for a clean end.
  const std::optional<std::string>& error() const { return error_; }

  /// What follows the loop: the failure is recorded in the session state,
  /// the active request and the waiting controls are answered, and every
  /// close waiter gets the outcome.
  void finish();

 private:
  struct Active {
    RunReply reply;
    std::optional<std::string> chunks;
    std::shared_ptr<PreparationControlState> state;
    std::uint64_t id = 0;
  };
  struct PendingControl {
    std::uint64_t id = 0;
    ControlKind control = ControlKind::Interrupted;
    std::optional<ControlReply> reply;
    /// When an interrupt's acknowledgment is due.
    std::optional<SteadyTime> due;
  };

  void end(std::string error);
  void end_cleanly();
  bool send(Input message);
  void on_run(event::Run run);
  void on_control(event::Control control, SteadyTime now);
  void on_close(event::Close close, SteadyTime now);
  void on_output(preparation::Output message);
  void on_completed(output::Completed completed);
  void on_controlled(output::Controlled controlled);

  ToWriter to_writer_;
  std::shared_ptr<FailureLatch> state_;
  std::optional<Active> active_;
  std::deque<PendingControl> pending_;
  std::vector<CloseReply> close_waiters_;
  bool greeted_ = false;
  bool heard_from_host_ = false;
  bool closing_ = false;
  std::optional<SteadyTime> deadline_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

/// The owner's loop over its event queue until the session ends, then its
/// `finish`.
void run_owner(Owner& owner, EventReceiver& events);

}  // namespace tarvick::ssh::preparation::client
