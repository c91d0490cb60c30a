#pragma once
/// Waiting on a descriptor that another thread can cancel: the waiter polls
/// its data descriptor together with a cancellation descriptor, and whoever
/// wants it to stop closes the write end of the cancellation pipe. And the
/// poll of several descriptors bounded by a deadline.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"

namespace tarvick {

struct PollReadiness {
  bool ready = false;      ///< the polled descriptor reported any event (hang-up and error included)
  bool cancelled = false;  ///< the cancellation descriptor reported any event
};

/// Polls `fd` for `events` and `cancel_fd` (or nothing when it is -1) for
/// input, without a time limit; an interrupted poll is repeated.
IoResult<PollReadiness> poll_with_cancel(int fd, short events, int cancel_fd);

/// The longest wait one poll call can express, in milliseconds.
inline constexpr std::int64_t kMaxPollMillis = 2147483647;

/// A descriptor and the events asked for (POLLIN, POLLOUT, or 0 for hang-up
/// and errors only); a descriptor of -1 is ignored by the poll.
struct PollEntry {
  int fd = -1;
  short events = 0;
};

/// The time-out of one poll for `deadline` seen at `now`: -1 without a
/// deadline, else the whole milliseconds left (0 once it passed), capped at
/// kMaxPollMillis.
int poll_timeout_millis(std::optional<SteadyTime> deadline, SteadyTime now);

/// Polls the entries until one reports an event and returns every entry's
/// result events in entry order. A deadline that passed still polls once
/// with no wait. Fails with "target operation deadline exceeded" when the
/// deadline passes with nothing ready; an interrupted poll is repeated with
/// the time left.
Result<std::vector<short>> poll_until(std::span<const PollEntry> entries, std::optional<SteadyTime> deadline);

}  // namespace tarvick
