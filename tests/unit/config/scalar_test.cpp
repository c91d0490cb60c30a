// The plain scalar rules and the scalar conversion.

#include <gtest/gtest.h>

#include <string>

#include "common/json/writer.hpp"
#include "config/scalar.hpp"

namespace tarvick::config {
namespace {

// The rows carry no name, so the test framework numbers them. The assertions stream `text` to show
// which scalar failed.
struct Case {
  const char* text;
  const char* json;  // compact JSON of the converted value, or the error
  bool error = false;
};

class PlainScalar : public ::testing::TestWithParam<Case> {};

TEST_P(PlainScalar, ResolvesAndConverts) {
  const Case& c = GetParam();
  // Resolving the text has no failure of its own here: an error such as the one for .inf comes out
  // of the conversion.
  auto value = scalar_to_value(resolve_plain(c.text));
  if (c.error) {
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message(), c.json);
  } else {
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message();
    EXPECT_EQ(json::to_string(*value), c.json) << c.text;
  }
}

// Keywords match in three spellings, so nULL is a string, as are yes and on. Base prefixes must be
// lowercase: 0o17 is 8+7=15, but 0O17 is text. Leading zeros stay decimal, so 007 is 7. Integers
// beyond the signed 64-bit range become floats. Floats print with a fraction or exponent, which
// keeps 1000.0 distinct from an integer. 1e-400 underflows to 0.0, whereas 1e999 overflows and is
// an error.
INSTANTIATE_TEST_SUITE_P(
    Rules, PlainScalar,
    ::testing::Values(
        Case{"~", "null"}, Case{"null", "null"}, Case{"Null", "null"}, Case{"NULL", "null"}, Case{"nULL", "\"nULL\""},
        Case{"true", "true"}, Case{"True", "true"}, Case{"TRUE", "true"}, Case{"false", "false"},
        Case{"False", "false"}, Case{"FALSE", "false"}, Case{"yes", "\"yes\""}, Case{"no", "\"no\""},
        Case{"on", "\"on\""}, Case{"off", "\"off\""}, Case{"+5", "5"}, Case{"-5", "-5"}, Case{"007", "7"},
        Case{"0x10", "16"}, Case{"0o17", "15"}, Case{"0x1F", "31"}, Case{"0X1F", "\"0X1F\""},
        Case{"0O17", "\"0O17\""}, Case{"0x", "\"0x\""}, Case{"0xG", "\"0xG\""},
        Case{"9223372036854775807", "9223372036854775807"},
        Case{"-9223372036854775808", "-9223372036854775808"},
        Case{"12345678901234567890", "1.2345678901234567e19"}, Case{"1.5", "1.5"}, Case{"-0.0", "-0.0"},
        Case{"1e3", "1000.0"}, Case{".5", "0.5"}, Case{"1.", "1.0"}, Case{"1e-400", "0.0"},
        Case{"1e", "\"1e\""}, Case{"1_000", "\"1_000\""}, Case{"-", "\"-\""}, Case{"host:8080", "\"host:8080\""},
        Case{".inf", "non-finite numbers are unsupported", true},
        Case{"+.Inf", "non-finite numbers are unsupported", true},
        Case{"-.INF", "non-finite numbers are unsupported", true},
        Case{".nan", "non-finite numbers are unsupported", true},
        Case{".NaN", "non-finite numbers are unsupported", true},
        Case{"1e999", "non-finite numbers are unsupported", true}, Case{"inf", "\"inf\""}, Case{"nan", "\"nan\""},
        Case{"", "\"\""}));

}  // namespace
}  // namespace tarvick::config
