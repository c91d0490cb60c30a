#pragma once
// A sideband pair over two pipes, for the tests of the sideband and of the
// relay threads that read and write it.

#include <gtest/gtest.h>

#include <utility>

#include "pipe_fixture.hpp"
#include "sideband/sideband.hpp"

namespace tarvick::testing_support {

/// A sideband pair over two pipes: `ours` reads what `peer_write` writes and
/// writes what `peer_read` reads.
struct Channel {
  Pipe inbound;
  Pipe outbound;
  sideband::WorkerSideband ours;
  Channel() : ours(make()) {}
  sideband::WorkerSideband make() {
    auto s = sideband::WorkerSideband::from_descriptors(std::move(inbound.read_end), std::move(outbound.write_end));
    EXPECT_TRUE(s);
    return std::move(*s);
  }
};

}  // namespace tarvick::testing_support
