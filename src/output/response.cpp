/*
 * Makes sure that a reply dropped before it is written goes back to where it can be given again.
 * Each reply carries at most one target; moving a reply moves the target along, so only the last
 * holder delivers. The destructor takes the target out and passes the contents on as a target-less
 * reply, which the recovery slot stores or the waiting channel receives. Delivery to a slot takes
 * the output's lock, so a reply with such a target must not be dropped or overwritten while that
 * lock is held.
 */
#include "output/response.hpp"

#include "common/poison.hpp"
#include "output/merge.hpp"
#include "output/worker_output.hpp"

namespace tarvick::output {

DeliveryTarget DeliveryTarget::recovery_slot(std::shared_ptr<WorkerOutput> output) {
  DeliveryTarget target;
  target.value_ = RecoverySlot{std::move(output)};
  return target;
}

DeliveryTarget DeliveryTarget::acknowledgment(AcknowledgmentChannel::Sender sender) {
  DeliveryTarget target;
  target.value_ = Acknowledgment{std::move(sender)};
  return target;
}

// A plain variant move would leave the source holding the same kind of target with an empty
// pointer or sender. Putting `None` there keeps the source's destructor from delivering a second
// time.
DeliveryTarget::DeliveryTarget(DeliveryTarget&& other) noexcept
    : value_(std::exchange(other.value_, None{})) {}

DeliveryTarget& DeliveryTarget::operator=(DeliveryTarget&& other) noexcept {
  if (this != &other) value_ = std::exchange(other.value_, None{});
  return *this;
}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // `old` takes the overwritten reply along with its target and is destroyed at the end of this
    // block, so its delivery happens once the new contents are in place.
    Response old(std::move(*this));
    target = std::move(other.target);
    preview = std::move(other.preview);
    // Moving a preview empties its segments but leaves its plain counters, so the source is reset
    // to keep them from describing content it no longer has.
    other.preview = Preview{};
    is_error = other.is_error;
    recorded_calls = std::exchange(other.recorded_calls, {});
  }
  return *this;
}

Response::~Response() {
  if (target.is_none()) return;
  DeliveryTarget taken = target.take();
  // `handed` has no target, which `deliver_response` demands and which stops its own destructor
  // from delivering again.
  Response handed;
  handed.preview = std::move(preview);
  preview = Preview{};
  handed.is_error = is_error;
  handed.recorded_calls = std::move(recorded_calls);
  deliver_response(std::move(taken), std::move(handed));
}

void deliver_response(DeliveryTarget target, Response response) {
  if (!response.target.is_none()) throw InvariantViolation("a response can carry only one delivery target");
  if (auto* slot = std::get_if<DeliveryTarget::RecoverySlot>(&target.value())) {
    auto locked = slot->output->lock();
    auto& held = locked->recovery_slot;
    if (held) {
      // Two replies can be handed back before the next poll (two empty polls
      // dispatched side by side, both unwritten): keep both, older first.
      merge_on_new_line(*held, std::move(response));
    } else {
      held.emplace(std::move(response));
    }
  } else if (auto* channel = std::get_if<DeliveryTarget::Acknowledgment>(&target.value())) {
    // A receiver that is gone no longer waits for the reply: it is dropped.
    (void)channel->sender.send(std::optional<Response>(std::move(response)));
  }
}

bool is_visible(const Preview& preview) {
  if (preview.omitted_images != 0 || preview.omitted_notices != 0) return true;
  for (const PreviewSegment& segment : preview.segments) {
    if (!std::holds_alternative<IntervalCut>(segment)) return true;
  }
  return false;
}

}  // namespace tarvick::output
