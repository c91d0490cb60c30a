#pragma once
/// The control of one resolution: every outside tool the resolution runs is
/// stopped through it. Interrupts and cancels come from other threads (the
/// worker's lifecycle, the start-up watcher, the SSH host) as messages on the
/// control's channel; the run loop of the child in flight acts on them. The
/// state tells afterwards why the resolution stopped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/channel.hpp"
#include "common/operation_control.hpp"

namespace tarvick::resolver::process {

/// The answer to an interrupt: nothing when SIGINT was delivered.
struct InterruptReply {
  std::optional<std::string> failure;
};

struct CancelMessage {};
struct InterruptMessage {
  Channel<InterruptReply>::Sender reply;
  /// This interrupt moved the state from running to interrupted.
  bool claim = false;
};
/// The child of the given run has terminated (its observer has the outcome).
struct ExitedMessage {
  std::uint64_t run = 0;
};
using ControlMessage = std::variant<CancelMessage, InterruptMessage, ExitedMessage>;

/// What the control and its handles share.
struct ControlShared {
  static constexpr std::uint8_t kRunning = 0;
  static constexpr std::uint8_t kInterrupted = 1;
  static constexpr std::uint8_t kCancelled = 2;
  std::atomic<std::uint8_t> state{kRunning};
  std::atomic<bool> stopped{false};
};

class ResolverControl {
 public:
  ResolverControl();
  /// Closes the channel: requests made after the resolution ended are refused.
  ~ResolverControl() = default;
  ResolverControl(const ResolverControl&) = delete;
  ResolverControl& operator=(const ResolverControl&) = delete;

  /// A new shared handle for whoever may have to stop the resolution.
  SharedOperationControl operation_control() const;

  StopReason stop_reason() const;
  bool was_stopped() const { return shared_->stopped.load(); }

  // For the runner.
  ControlShared& shared() { return *shared_; }
  const Channel<ControlMessage>::Sender& sender() const { return sender_; }
  Channel<ControlMessage>::Receiver& receiver() { return receiver_; }
  /// A number for the next child run, so a late exit notice of an earlier
  /// child is told apart.
  std::uint64_t next_run() { return ++runs_; }
  /// True the first time only: the control's handle is registered with the
  /// resolution once, however many children it stops.
  bool take_registration() { return !std::exchange(registered_, true); }

 private:
  std::shared_ptr<ControlShared> shared_;
  Channel<ControlMessage>::Sender sender_;
  Channel<ControlMessage>::Receiver receiver_;
  std::uint64_t runs_ = 0;
  bool registered_ = false;
};

/// The stop reason of a state value; an impossible value is a broken
/// invariant.
StopReason stop_reason_of(std::uint8_t state);

}  // namespace tarvick::resolver::process
