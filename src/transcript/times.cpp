/*
 * Turns a nanosecond UTC instant into text for timestamps and for directory names. Both formatters
 * split it into a date and a time of day, then print zero-padded fields, largest unit first, so
 * four-digit years sort as text in time order.
 */
#include "transcript/times.hpp"

#include <fmt/format.h>

namespace tarvick::transcript {

namespace {

struct Parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> time;
};

Parts split(Instant at) {
  // Floor rounds towards the earlier day, so the time of day is never negative: one nanosecond
  // before 1970 gives 1969-12-31 and 23:59:59.999999999.
  auto day = std::chrono::floor<std::chrono::days>(at);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss<std::chrono::nanoseconds>(at - day)};
}

}  // namespace

Instant system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(Instant at) {
  Parts p = split(at);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()), p.time.hours().count(),
                     p.time.minutes().count(), p.time.seconds().count(), p.time.subseconds().count());
}

std::string format_run_id(Instant at, std::uint64_t process_id) {
  Parts p = split(at);
  // Ten digits is a minimum width: 42 becomes 0000000042, and a longer id is not cut.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z-{:010}", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()), p.time.hours().count(),
                     p.time.minutes().count(), p.time.seconds().count(), p.time.subseconds().count(), process_id);
}

}  // namespace tarvick::transcript
