#pragma once
/// Deadlines from durations a caller chose. A caller may ask for any length
/// (a `timeout_ms` of 2^64 - 1, a grace of years): the deadline then
/// saturates at the clock's last instant instead of wrapping into the past.

#include <chrono>
#include <cstdint>
#include <limits>

namespace tarvick {

using SteadyTime = std::chrono::steady_clock::time_point;

/// `now + duration`, or the clock's last instant when that cannot be
/// represented. A negative duration gives `now`.
inline SteadyTime saturating_deadline(SteadyTime now, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return now;
  const auto room = SteadyTime::max() - now;
  if (duration >= room) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(duration);
}

/// A duration of `millis` milliseconds, saturating at the longest one the
/// steady clock can hold.
inline std::chrono::nanoseconds saturating_millis(std::uint64_t millis) {
  constexpr auto max_millis =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
  if (millis >= max_millis) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

/// `now + millis` milliseconds, saturating.
inline SteadyTime deadline_after_millis(std::uint64_t millis, SteadyTime now = std::chrono::steady_clock::now()) {
  return saturating_deadline(now, saturating_millis(millis));
}

}  // namespace tarvick
