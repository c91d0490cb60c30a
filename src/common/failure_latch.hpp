#pragma once
/// `FailureLatch`: the text that says a session is broken for good. The
/// first text recorded stays: a later `record` is dropped, so every user of
/// the session keeps seeing the failure that broke it. Nothing clears it.
///
/// Any thread may read or record at any time; the lock is held only to copy
/// the text in or out. A holder that ended abnormally leaves the lock
/// poisoned, and the latch then reports `Poisoned` instead of a record it
/// cannot vouch for.

#include <expected>
#include <optional>
#include <string>

#include "common/poison.hpp"

namespace tarvick {

class FailureLatch {
 public:
  /// The lock was left poisoned: nothing was read or recorded.
  struct Poisoned {};

  /// A copy of the recorded text; none while the session is usable.
  [[nodiscard]] std::expected<std::optional<std::string>, Poisoned> text() const;

  /// Records `text` unless a text is recorded already, which then stays.
  [[nodiscard]] std::expected<void, Poisoned> record(std::string text);

  /// Records `text` in place of whatever was recorded before: for a failure
  /// that is to be the one told from then on.
  [[nodiscard]] std::expected<void, Poisoned> replace(std::string text);

 private:
  /// Tests leave the lock poisoned the way a holder that ended abnormally
  /// does.
  friend struct FailureLatchPoisoner;

  mutable PoisonableMutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace tarvick
