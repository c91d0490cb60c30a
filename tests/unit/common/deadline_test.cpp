/*
 * Checks that a deadline computed from a start instant and a length of time stays between that
 * start and the clock's last instant, whether the length is given in milliseconds or as a signed
 * duration.
 */
#include "common/deadline.hpp"

#include <gtest/gtest.h>

namespace tarvick {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, SaturatesInsteadOfWrapping) {
  const SteadyTime now = std::chrono::steady_clock::now();
  struct Case {
    std::uint64_t millis;
    bool saturates;
  };
  const Case cases[] = {
      {0, false},
      {1, false},
      {60000, false},
      {10'000'000'000'000ULL, true},  // 317 years: past the clock's last instant
      {9223372036854775807ULL, true},
      {18446744073709551615ULL, true},
  };
  for (const auto& c : cases) {
    const SteadyTime deadline = deadline_after_millis(c.millis, now);
    EXPECT_GE(deadline, now) << c.millis;
    if (c.saturates) {
      EXPECT_EQ(deadline, SteadyTime::max()) << c.millis;
    } else {
      // Compared only here: the largest count would turn into -1 as signed milliseconds.
      EXPECT_EQ(deadline - now, std::chrono::milliseconds(c.millis)) << c.millis;
    }
  }
}

TEST(Deadline, NegativeAndHugeDurations) {
  const SteadyTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_deadline(now, -5s), now);
  EXPECT_EQ(saturating_deadline(now, std::chrono::nanoseconds::max()), SteadyTime::max());
  // One nanosecond is left before the maximum, so adding two would overflow by one.
  EXPECT_EQ(saturating_deadline(SteadyTime::max() - 1ns, 2ns), SteadyTime::max());
}

}  // namespace
}  // namespace tarvick
