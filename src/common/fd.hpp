#pragma once
/// An owned file descriptor, closed when its owner goes.

#include <string_view>
#include <utility>

#include "common/io_error.hpp"

namespace tarvick {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// Both ends of a new pipe.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

/// A new pipe with both ends close-on-exec.
IoResult<Pipe> make_pipe();

/// Whether `fd` is a pipe or a socket: a stream whose other end can be
/// seen to close.
IoResult<bool> is_pipe_or_socket(int fd);

/// Adds O_NONBLOCK to the descriptor's file status flags.
IoResult<void> set_nonblocking(int fd);

/// Writes what the non-blocking `fd` takes of `bytes` now, retrying
/// interrupted writes; how many bytes went out. It stops at a full
/// descriptor and at any failure, which the caller's own writer meets again.
std::size_t write_available(int fd, std::string_view bytes);

/// Writes all of `bytes` to `fd`, retrying interrupted writes; a full
/// non-blocking descriptor is waited on.
IoResult<void> write_fully(int fd, std::string_view bytes);

}  // namespace tarvick
