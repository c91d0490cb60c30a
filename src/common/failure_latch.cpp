/*
 * Each operation keeps its guard for the whole call and tests for poison before it touches the
 * text, so a poisoned latch is neither read nor changed.
 */
#include "common/failure_latch.hpp"

#include <utility>

namespace tarvick {

std::expected<std::optional<std::string>, FailureLatch::Poisoned> FailureLatch::text() const {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(Poisoned{});
  return text_;
}

std::expected<void, FailureLatch::Poisoned> FailureLatch::record(std::string text) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(Poisoned{});
  // A text that arrives later is dropped, yet the call still succeeds.
  if (!text_) text_ = std::move(text);
  return {};
}

std::expected<void, FailureLatch::Poisoned> FailureLatch::replace(std::string text) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(Poisoned{});
  text_ = std::move(text);
  return {};
}

}  // namespace tarvick
