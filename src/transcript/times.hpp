#pragma once
/// The session record's clock and its two written forms of an instant.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvick::transcript {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

/// Where the recorder reads the time; the system clock unless a test
/// supplies its own.
using Clock = std::function<Instant()>;

Instant system_now();

/// RFC 3339 in UTC with exactly nine fraction digits: 2026-01-31T08:09:10.123456789Z.
std::string format_rfc3339(Instant at);

/// A session directory's name: the instant as 20260131T080910.123456789Z,
/// "-", and the process id padded with zeros to ten digits.
std::string format_run_id(Instant at, std::uint64_t process_id);

}  // namespace tarvick::transcript
