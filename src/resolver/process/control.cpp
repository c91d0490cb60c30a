/*
 * Turns stop requests into messages for the run loop, with an atomic state as the record of which
 * request came first. A handle moves the state away from running by compare-and-swap and then
 * sends, so the reason is in place before the receiver can see the message. When the send is
 * refused, the handle puts the state back, but only if it was the one that moved it.
 */
#include "resolver/process/control.hpp"

#include <stdexcept>

namespace tarvick::resolver::process {

namespace {

// True only when this call made the change. `from` is taken by value because a failed exchange
// overwrites it with the state it found.
bool swap_state(std::atomic<std::uint8_t>& state, std::uint8_t from, std::uint8_t to) {
  return state.compare_exchange_strong(from, to);
}

/// The handle: a sender of the control's channel and the shared state, never
/// the receiver, so it may outlive the resolution harmlessly.
class Handle final : public OperationControl {
 public:
  Handle(std::shared_ptr<ControlShared> shared, Channel<ControlMessage>::Sender sender)
      : shared_(std::move(shared)), sender_(std::move(sender)) {}

  Result<void> cancel() override {
    bool changed = swap_state(shared_->state, ControlShared::kRunning, ControlShared::kCancelled);
    // A cancel after an interrupt still sends its message, but the state stays interrupted and
    // there is then nothing to undo.
    if (!sender_.send(CancelMessage{}) && changed) {
      swap_state(shared_->state, ControlShared::kCancelled, ControlShared::kRunning);
    }
    return {};
  }

  Result<bool> interrupt() override {
    auto [reply_sender, reply_receiver] = Channel<InterruptReply>::create();
    bool claim = swap_state(shared_->state, ControlShared::kRunning, ControlShared::kInterrupted);
    // The claim travels along so that the run loop can undo it if the signal cannot be delivered.
    if (!sender_.send(InterruptMessage{std::move(reply_sender), claim})) {
      if (claim) swap_state(shared_->state, ControlShared::kInterrupted, ControlShared::kRunning);
      return false;
    }
    // Waits for the run loop's answer; only a reply that carries a failure is an error, a missing
    // one counts as true.
    auto reply = reply_receiver.receive();
    if (reply && reply->failure) return fail(std::move(*reply->failure));
    return true;
  }

  StopReason stop_reason() const override { return stop_reason_of(shared_->state.load()); }
  bool was_stopped() const override { return shared_->stopped.load(); }

 private:
  std::shared_ptr<ControlShared> shared_;
  Channel<ControlMessage>::Sender sender_;
};

}  // namespace

ResolverControl::ResolverControl() : shared_(std::make_shared<ControlShared>()) {
  auto [sender, receiver] = Channel<ControlMessage>::create();
  sender_ = std::move(sender);
  receiver_ = std::move(receiver);
}

SharedOperationControl ResolverControl::operation_control() const {
  return std::make_shared<Handle>(shared_, sender_);
}

StopReason ResolverControl::stop_reason() const { return stop_reason_of(shared_->state.load()); }

StopReason stop_reason_of(std::uint8_t state) {
  switch (state) {
    case ControlShared::kRunning:
      return StopReason::NotStopped;
    case ControlShared::kInterrupted:
      return StopReason::Interrupted;
    case ControlShared::kCancelled:
      return StopReason::Cancelled;
    default:
      throw std::logic_error("resolver control state is invalid");
  }
}

}  // namespace tarvick::resolver::process
