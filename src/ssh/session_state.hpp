#pragma once
/// `SshSessionState`: the lock-guarded record shared by the users of one SSH
/// target session. A holder that ends abnormally (throws) while it holds the
/// lock poisons it, and every later use fails with "SSH session lock
/// poisoned".

#include "common/error.hpp"
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/poison.hpp"

namespace tarvick::ssh {

class SshSessionState {
 public:
  struct Fields {
    /// "SSH target '{host}' retirement is unconfirmed; this session cannot
    /// start a replacement", recorded when confirming the retirement of the
    /// previous session failed.
    std::optional<std::string> unconfirmed_retirement;
  };

  /// Runs `fn(Fields&)` under the lock and returns its result; fails with
  /// "SSH session lock poisoned" when an earlier holder ended abnormally.
  template <class Fn>
  auto with_lock(Fn&& fn) const -> Result<std::invoke_result_t<Fn, Fields&>> {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail("SSH session lock poisoned");
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, Fields&>>) {
      fn(fields_);
      return {};
    } else {
      return fn(fields_);
    }
  }

  /// Records the unconfirmed retirement of the session on `host`.
  Result<void> record_unconfirmed_retirement(std::string_view host);

 private:
  mutable PoisonableMutex mutex_;
  mutable Fields fields_;
};

/// The message of an unconfirmed retirement on `host`.
std::string unconfirmed_retirement_message(std::string_view host);

}  // namespace tarvick::ssh
