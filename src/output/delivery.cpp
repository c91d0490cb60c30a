/*
 * Settles a retained reply at most once: deliver and cancel both take the target out, so a later
 * call, the destructor's included, finds none and hands nothing over.
 */
#include "output/delivery.hpp"

#include "common/poison.hpp"

namespace tarvick::output {

ResponseDelivery::ResponseDelivery(DeliveryTarget target, std::optional<Response> reply)
    : target_(std::move(target)), reply_(std::move(reply)) {
  if (!target_.is_none() && !reply_) throw InvariantViolation("response delivery with a target must retain its reply");
  if (reply_ && !reply_->target.is_none()) throw InvariantViolation("a response can carry only one delivery target");
}

ResponseDelivery ResponseDelivery::retain(Response reply) {
  // Taken before the reply is moved, since the constructor throws when the retained reply still
  // carries a target.
  DeliveryTarget target = reply.target.take();
  return ResponseDelivery(std::move(target), std::optional<Response>(std::move(reply)));
}

ResponseDelivery::~ResponseDelivery() { deliver(); }

void ResponseDelivery::deliver() {
  DeliveryTarget target = target_.take();
  if (target.is_none()) return;
  std::optional<Response> reply = std::exchange(reply_, std::nullopt);
  // The dereference rests on the constructor's rule that a target comes with a reply.
  deliver_response(std::move(target), std::move(*reply));
}

void ResponseDelivery::cancel() {
  reply_.reset();
  DeliveryTarget target = target_.take();
  if (auto* channel = std::get_if<DeliveryTarget::Acknowledgment>(&target.value())) {
    (void)channel->sender.send(std::nullopt);
  }
}

}  // namespace tarvick::output
