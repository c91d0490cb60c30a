// The poll of several descriptors bounded by a deadline.

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "common/poll.hpp"
#include "pipe_fixture.hpp"

namespace tarvick {
namespace {

using std::chrono::milliseconds;
using testing_support::Pipe;

TEST(PollUntil, TimeOutsAreWholeMillisecondsCappedAndZeroOncePassed) {
  const SteadyTime now = std::chrono::steady_clock::now();
  // No deadline becomes -1, which poll takes as waiting without limit.
  EXPECT_EQ(poll_timeout_millis(std::nullopt, now), -1);
  EXPECT_EQ(poll_timeout_millis(now - milliseconds(5), now), 0);
  EXPECT_EQ(poll_timeout_millis(now + std::chrono::microseconds(999), now), 0);
  // Fractions are cut off, so 2500 microseconds give 2.
  EXPECT_EQ(poll_timeout_millis(now + std::chrono::microseconds(2500), now), 2);
  // Thirty days are 2592000000 ms, more than the int poll takes can hold, so the largest int is
  // used.
  EXPECT_EQ(poll_timeout_millis(now + std::chrono::hours(24 * 30), now), 2147483647);
}

TEST(PollUntil, APassedDeadlineStillLooksOnce) {
  Pipe ready;
  ready.write("x");
  Pipe idle;
  const SteadyTime past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // poll ignores a negative descriptor and reports no events for it, yet the entry keeps its place
  // in the result.
  const PollEntry with_data[] = {{ready.read_end.get(), POLLIN}, {-1, POLLIN}};
  auto seen = poll_until(with_data, past);
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_NE((*seen)[0] & POLLIN, 0);
  EXPECT_EQ((*seen)[1], 0);

  // The same passed deadline is an error only when the one look finds nothing ready.
  const PollEntry without[] = {{idle.read_end.get(), POLLIN}};
  auto nothing = poll_until(without, past);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), "target operation deadline exceeded");
}

}  // namespace
}  // namespace tarvick
