#pragma once
/// Ties a written reply to the transport's write of it: after a successful
/// write the retained copy is let go; after a failed write, or when the
/// delivery is dropped unsettled, the copy goes back to its target.

#include <optional>

#include "output/response.hpp"

namespace tarvick::output {

class ResponseDelivery {
 public:
  /// A reply with a target needs its retained copy; without one it is a
  /// broken invariant.
  ResponseDelivery(DeliveryTarget target, std::optional<Response> reply);
  /// Retains a reply, moving its target into the delivery.
  static ResponseDelivery retain(Response reply);

  ResponseDelivery(ResponseDelivery&&) noexcept = default;
  ResponseDelivery& operator=(ResponseDelivery&&) = delete;
  /// An unsettled delivery hands its reply back, as `deliver` does.
  ~ResponseDelivery();

  /// The write failed: the retained reply goes to its target.
  void deliver();
  /// The write succeeded: the retained reply is let go; a waiting evaluation
  /// is told with an empty acknowledgment.
  void cancel();

  const DeliveryTarget& target() const { return target_; }

 private:
  DeliveryTarget target_;
  std::optional<Response> reply_;
};

}  // namespace tarvick::output
