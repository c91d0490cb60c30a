#pragma once
// Leaves a failure latch's lock poisoned, the way a holder that ended
// abnormally does, so that a test can show what its users say then.

#include "common/failure_latch.hpp"
#include "common/poison.hpp"

namespace tarvick {

struct FailureLatchPoisoner {
  static void poison(FailureLatch& latch) {
    try {
      auto guard = latch.mutex_.lock();
      throw InvariantViolation("a holder of the failure latch's lock ended abnormally");
    } catch (const InvariantViolation&) {
    }
  }
};

}  // namespace tarvick
