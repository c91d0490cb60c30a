/*
 * Waits on descriptors through the system poll, starting again when a signal interrupts it. One
 * wait has no time limit and watches a cancellation descriptor; the other works out its time-out
 * afresh from a fixed deadline before each try, so interruptions do not lengthen it.
 */
#include "common/poll.hpp"

#include <cerrno>
#include <poll.h>

#include <algorithm>
#include <string>

namespace tarvick {

IoResult<PollReadiness> poll_with_cancel(int fd, short events, int cancel_fd) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(entries, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    return PollReadiness{entries[0].revents != 0, entries[1].revents != 0};
  }
}

int poll_timeout_millis(std::optional<SteadyTime> deadline, SteadyTime now) {
  if (!deadline) return -1;
  // Must come before the subtraction: a negative time-out would make poll wait without limit.
  if (*deadline <= now) return 0;
  // The cast drops fractions, so 2.7 ms left gives 2.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::min<std::int64_t>(left, kMaxPollMillis));
}

Result<std::vector<short>> poll_until(std::span<const PollEntry> entries, std::optional<SteadyTime> deadline) {
  std::vector<pollfd> records;
  records.reserve(entries.size());
  for (const PollEntry& entry : entries) records.push_back(pollfd{entry.fd, entry.events, 0});
  for (;;) {
    const int timeout = poll_timeout_millis(deadline, std::chrono::steady_clock::now());
    const int n = ::poll(records.data(), records.size(), timeout);
    if (n > 0) {
      std::vector<short> results;
      results.reserve(records.size());
      for (const pollfd& record : records) results.push_back(record.revents);
      return results;
    }
    // Needs a deadline to get here, since a time-out of -1 does not expire.
    if (n == 0) return fail(std::string("target operation deadline exceeded"));
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

}  // namespace tarvick
