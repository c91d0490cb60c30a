#pragma once
/// Waiting on a descriptor that another thread can cancel: the waiter polls
/// its data descriptor together with a cancellation descriptor, and whoever
/// wants it to stop closes the write end of the cancellation pipe.

#include <expected>

#include "common/io_error.hpp"

namespace tarvick {

struct PollReadiness {
  bool ready = false;      ///< the polled descriptor reported any event (hang-up and error included)
  bool cancelled = false;  ///< the cancellation descriptor reported any event
};

/// Polls `fd` for `events` and `cancel_fd` (or nothing when it is -1) for
/// input, without a time limit; an interrupted poll is repeated.
IoResult<PollReadiness> poll_with_cancel(int fd, short events, int cancel_fd);

}  // namespace tarvick
