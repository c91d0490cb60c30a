#pragma once
/// Deadlines computed from a number a caller gave: they saturate at the
/// clock's latest instant instead of overflowing into the past.

#include <chrono>
#include <cstdint>

namespace tarvick {

/// `now` plus `millis` milliseconds, or the clock's latest instant when that
/// lies beyond it.
template <class Clock = std::chrono::steady_clock>
typename Clock::time_point deadline_after(typename Clock::time_point now, std::uint64_t millis) {
  using std::chrono::milliseconds;
  const auto latest = Clock::time_point::max();
  if (now >= latest) return latest;
  const auto room = std::chrono::duration_cast<milliseconds>(latest - now).count();
  if (room <= 0 || millis >= static_cast<std::uint64_t>(room)) return latest;
  return now + milliseconds(static_cast<milliseconds::rep>(millis));
}

}  // namespace tarvick
