/*
 * Draws 200 tokens, checks that each is 32 lower-case hex digits, and collects them in a set,
 * whose size falls below 200 if one repeats.
 */
#include "common/random_token.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tarvick {
namespace {

TEST(RandomToken, ThirtyTwoLowerCaseHexDigitsThatDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto token = random_token();
    ASSERT_TRUE(token) << token.error().message();
    ASSERT_EQ(token->size(), 32u) << *token;
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tarvick
