/*
 * Turns a retirement's state into a result that stays an error until removal is confirmed.
 */
#include "target_launch/retirement.hpp"

namespace tarvick::target_launch {

Result<void> check_retirement(const TargetRetirement& retirement) {
  if (retirement.confirmed()) return {};
  return fail("target retirement is unconfirmed (transport exit is not a cleanup barrier)");
}

}  // namespace tarvick::target_launch
