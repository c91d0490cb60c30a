#pragma once
// A pipe pair for tests, closed at the end of the test.

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace tarvick::testing_support
