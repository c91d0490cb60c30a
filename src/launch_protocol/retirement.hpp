#pragma once
/// The proof that a launch on a target retired: one flag, shared by the
/// launch stream reader that sees the target's own retirement report and the
/// target session that decides whether a replacement may start. The end of
/// the local `ssh` or owner process proves nothing; only a report read to the
/// end of its stream sets the flag.

#include <memory>
#include <mutex>

#include "common/error.hpp"

namespace tarvick::launch_protocol {

class TargetRetirement {
 public:
  /// Stores the report's `confirmed` under the "target retirement lock".
  void store(bool confirmed) {
    std::lock_guard lock(mutex_);
    confirmed_ = confirmed;
  }
  bool confirmed() const {
    std::lock_guard lock(mutex_);
    return confirmed_;
  }

 private:
  mutable std::mutex mutex_;
  bool confirmed_ = false;
};

/// Success once a confirmed report was stored, else "target retirement is
/// unconfirmed (transport exit is not a cleanup barrier)".
Result<void> check_retirement(const TargetRetirement& retirement);

}  // namespace tarvick::launch_protocol
