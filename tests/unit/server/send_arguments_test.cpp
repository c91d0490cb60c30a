// Reading the `send` arguments: accepted forms, and the exact failure texts.

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.hpp"
#include "server/send_arguments.hpp"

namespace tarvick::server {
namespace {

// Turns JSON text into SendArguments through json::parse and read_send_arguments, then checks
// either the exact refusal or the decoded fields. Text that does not parse as JSON counts as a
// mistake in the test, not as a refusal. The refusals run as a table through one parameterized
// test, while two plain tests cover the defaults and the accepted spellings. The wording matters
// to the letter because the request handler passes it on to the client inside an error result.
std::expected<SendArguments, std::string> read(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return read_send_arguments(&*value);
}

// `arguments` is the whole JSON text. `message` is the reader's complete text, without the "failed
// to deserialize parameters: " that the request handler's answer puts in front.
struct RefusedCase {
  std::string arguments;
  std::string message;
};

// Adds nothing to the base; it only ties the table's row type to the test.
class RefusedArguments : public ::testing::TestWithParam<RefusedCase> {};

// The ASSERT comes first because reading error() is only valid on a failed result.
TEST_P(RefusedArguments, FailWithTheReadersText) {
  auto read_back = read(GetParam().arguments);
  ASSERT_FALSE(read_back.has_value()) << GetParam().arguments;
  EXPECT_EQ(read_back.error(), GetParam().message);
}

// Names are case-sensitive, and a repeated field is refused even when its first value was null, so
// the parser has to keep both members. `requirements` may be an object or an array of up to three
// lists. Array items are read in order: in [[],[1],[],[]] the bad item is met before the length
// is, while [[],[],[],[1]] fails on its length because the fourth list is never read. Null is
// refused for `timeout_ms` and for a single requirements list.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedArguments,
    ::testing::Values(
        RefusedCase{R"({"bogus":1})",
                    "unknown field `bogus`, expected one of `r`, `python`, `sql`, `control`, `requirements`, "
                    "`stdin`, `timeout_ms`"},
        RefusedCase{R"({"r":"1","R":"2"})",
                    "unknown field `R`, expected one of `r`, `python`, `sql`, `control`, `requirements`, `stdin`, "
                    "`timeout_ms`"},
        RefusedCase{R"({"r":null,"r":"1"})", "duplicate field `r`"},
        RefusedCase{R"({"control":"Interrupt"})", "unknown variant `Interrupt`, expected `interrupt` or `restart`"},
        RefusedCase{R"({"control":{"stop":null}})", "unknown variant `stop`, expected `interrupt` or `restart`"},
        RefusedCase{R"({"control":{"restart":1}})", "invalid type: integer `1`, expected unit"},
        RefusedCase{R"({"control":{"restart":{}}})", "invalid type: map, expected unit"},
        RefusedCase{R"({"control":{}})", "invalid value: map, expected map with a single key"},
        RefusedCase{R"({"control":true})", "invalid type: boolean `true`, expected string or map"},
        RefusedCase{R"({"timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
        RefusedCase{R"({"timeout_ms":null})", "invalid type: unit value, expected u64"},
        RefusedCase{R"({"timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
        RefusedCase{R"({"timeout_ms":"5"})", "invalid type: string \"5\", expected u64"},
        RefusedCase{R"({"requirements":[[],[],[],[]]})", "invalid length 4, expected fewer elements in array"},
        RefusedCase{R"({"requirements":[[],[1],[],[]]})", "invalid type: integer `1`, expected a string"},
        RefusedCase{R"({"requirements":[[],[],[],[1]]})", "invalid length 4, expected fewer elements in array"},
        RefusedCase{R"({"requirements":[null]})", "invalid type: unit value, expected a sequence"},
        RefusedCase{R"({"requirements":{"r":[null]}})", "invalid type: unit value, expected a string"},
        RefusedCase{R"({"requirements":{"python":null}})", "invalid type: unit value, expected a sequence"},
        RefusedCase{R"({"requirements":{"R":[]}})", "unknown field `R`, expected one of `duckdb`, `r`, `python`"},
        RefusedCase{R"({"requirements":{"r":[],"r":[]}})", "duplicate field `r`"},
        RefusedCase{R"({"requirements":"dplyr"})", "invalid type: string \"dplyr\", expected struct Requirements"},
        RefusedCase{R"({"r":5})", "invalid type: integer `5`, expected a string"},
        RefusedCase{R"([])", "invalid type: sequence, expected struct SendArguments"},
        RefusedCase{R"({"stdin":["x"]})", "invalid type: sequence, expected a string"}));

// A null pointer stands for a request without arguments and reads like an empty object. Both equal
// a default SendArguments, so the 60000 checked last is also the timeout a caller gets by leaving
// it out.
TEST(SendArguments, EmptyObjectAndMissingArgumentsAreThePoll) {
  SendArguments poll;
  EXPECT_EQ(read("{}"), poll);
  EXPECT_EQ(read_send_arguments(nullptr), poll);
  EXPECT_EQ(poll.timeout_ms, 60000u);
}

TEST(SendArguments, AcceptedForms) {
  // The fields come in another order than in the schema, which must not matter.
  auto full = read(R"({"timeout_ms":0,"stdin":"","sql":"select 1","control":{"restart":null},)"
                   R"("requirements":[[],["dplyr"]],"python":null})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->timeout_ms, 0u);
  // An empty string counts as given, unlike the explicit null for `python`, which reads as absent.
  EXPECT_EQ(full->stdin_text, std::optional<std::string>(""));
  EXPECT_EQ(full->sql, std::optional<std::string>("select 1"));
  EXPECT_FALSE(full->python.has_value());
  // The form {"restart":null} means the same as the plain string "restart".
  EXPECT_EQ(full->control, std::optional(SendControl::Restart));
  ASSERT_TRUE(full->requirements.has_value());
  // Lists in the array form go by position, and the second is the one for `r`. The array may be
  // shorter than three, which leaves the remaining list empty.
  EXPECT_EQ(full->requirements->r, std::vector<std::string>{"dplyr"});
  EXPECT_TRUE(full->requirements->duckdb.empty() && full->requirements->python.empty());

  // 18446744073709551615 is 2^64 - 1, the top of the accepted range. It would not survive a detour
  // through a double, which rounds it up to 2^64, or through a signed 64-bit integer.
  auto largest = read(R"({"timeout_ms":18446744073709551615,"control":"interrupt","r":""})");
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->timeout_ms, 18446744073709551615u);
  EXPECT_EQ(largest->control, std::optional(SendControl::Interrupt));
  EXPECT_EQ(largest->r, std::optional<std::string>(""));
}

}  // namespace
}  // namespace tarvick::server
