// Reading `PreparationOutcome` in its R and Python forms.

#include <gtest/gtest.h>

#include "r_environment/environment.hpp"

namespace tarvick::r_environment {
namespace {

// One text is run through both readers, since the same words can be valid for one language and
// refused for the other. The name becomes part of the generated test's name, so it may hold only
// letters and digits.
struct OutcomeCase {
  const char* name;
  const char* text;
  const char* r;       // "prepared:<library>", "failed:<message>" or "error:<text>"
  const char* python;  // "prepared", "failed:<message>" or "error:<text>"
};

// Flattens the three possible results into one string, so that a table row can state the whole
// expectation. The R form also carries the library path.
std::string describe_r(std::string_view text) {
  auto outcome = read_r_outcome(text);
  if (!outcome) return "error:" + outcome.error();
  if (const auto* p = outcome->get_if<RPreparedOutcome>()) return "prepared:" + p->library;
  return "failed:" + outcome->get_if<FailedOutcome>()->message;
}

std::string describe_python(std::string_view text) {
  auto outcome = read_python_outcome(text);
  if (!outcome) return "error:" + outcome.error();
  // The Python form of `prepared` has no fields, so there is nothing to add after the word.
  if (outcome->holds<PythonPreparedOutcome>()) return "prepared";
  return "failed:" + outcome->get_if<FailedOutcome>()->message;
}

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, ReadsBothForms) {
  EXPECT_EQ(describe_r(GetParam().text), GetParam().r);
  EXPECT_EQ(describe_python(GetParam().text), GetParam().python);
}

// An R text with a library is refused by the Python reader as an unknown field, while the bare tag
// is refused by the R reader for want of the library. The tag may stand after other keys. A
// missing tag is reported where the object ends: `{"message":"m"}` is 15 characters long, hence
// column 15.
INSTANTIATE_TEST_SUITE_P(
    Texts, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"PreparedObject", R"({"kind":"prepared","library":"/l"})", "prepared:/l", "error:unknown field `library`, there are no fields"},
        OutcomeCase{"PreparedKeysInAnyOrder", R"({"library":"/l","kind":"prepared"})", "prepared:/l", "error:unknown field `library`, there are no fields"},
        OutcomeCase{"OnlyTheTag", R"({"kind":"prepared"})", "error:missing field `library`", "prepared"},
        OutcomeCase{"FailedArray", R"(["failed","boom"])", "failed:boom", "failed:boom"},
        OutcomeCase{"FailedObject", R"({"kind":"failed","message":"m"})", "failed:m", "failed:m"},
        OutcomeCase{"MissingTag", R"({"message":"m"})", "error:missing field `kind` at line 1 column 15",
                    "error:missing field `kind` at line 1 column 15"}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(OutcomeErrorTest, OtherValuesAndVariantsAreRefused) {
  // These checks look for a fragment only, so text around it, such as a position, may change
  // freely.
  EXPECT_NE(describe_r(R"({"kind":"done"})").find("unknown variant `done`, expected `prepared` or `failed`"),
            std::string::npos);
  EXPECT_NE(describe_r("7").find("expected internally tagged enum PreparationOutcome"), std::string::npos);
  // A repeated tag is an error even though both values are known variants; neither the first nor
  // the last wins.
  EXPECT_NE(describe_r(R"({"kind":"prepared","kind":"failed","message":"m"})").find("duplicate field `kind`"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvick::r_environment
