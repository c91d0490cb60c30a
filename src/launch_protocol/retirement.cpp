/*
 * Fails the retirement check alike for a report never stored and for one stored as unconfirmed.
 */
#include "launch_protocol/retirement.hpp"

namespace tarvick::launch_protocol {

Result<void> check_retirement(const TargetRetirement& retirement) {
  if (retirement.confirmed()) return {};
  return fail("target retirement is unconfirmed (transport exit is not a cleanup barrier)");
}

}  // namespace tarvick::launch_protocol
