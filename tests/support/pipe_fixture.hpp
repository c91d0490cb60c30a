#pragma once
// A pipe pair for tests, closed at the end of the test, and a way to make
// what is written to a pipe arrive in reads of its own.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

#include "common/fd.hpp"

namespace tarvick::testing_support {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }

  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

/// Shrinks the pipe behind `write_fd` to one buffer (a page); call it before
/// anything is written. Such a pipe polls writable only while it is empty,
/// so `wait_until_taken` can tell when the reader has taken every byte.
inline bool hold_one_buffer(int write_fd) {
  return ::fcntl(write_fd, F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE))) >= 0;
}

/// Waits until the reader of a pipe of one buffer (`hold_one_buffer`) has
/// taken everything written to it, at most `limit`: what is written after
/// that comes to the reader in a read of its own. False at the deadline.
inline bool wait_until_taken(int write_fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{write_fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return (entry.revents & POLLOUT) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace tarvick::testing_support
