// Parsing R text and evaluating it.

#include <gtest/gtest.h>

#include "r_session.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/parse.hpp"
#include "vorrel/utils.hpp"

namespace tarvick::vorrel {
namespace {

using testing::eval_global;

// Deparsing turns the option into text whatever its type, so an unset option reads as "NULL" and
// can be compared like the other settings.
std::string keep_parse_data() {
  RValueHandle value = eval_global("deparse(getOption('keep.parse.data'))");
  auto text = object::to_string(std::move(value));
  return text ? *text : "<error>";
}

// A successful outer result says only that the parser ran. Whether the text was complete, cut
// short or wrong is told by the variant inside, so both layers are checked.
TEST(ParseText, ClassifiesCompleteIncompleteAndWrongText) {
  auto complete = parse::parse_text("x <- 1; y <- 2");
  ASSERT_TRUE(complete);
  ASSERT_TRUE(std::holds_alternative<parse::Complete>(*complete));
  // The semicolon separates two expressions, and the parser returns them as one vector of length
  // 2.
  EXPECT_EQ(r_api::Rf_xlength(std::get<parse::Complete>(*complete).expressions.sexp()), 2);

  auto incomplete = parse::parse_text("1 +");
  ASSERT_TRUE(incomplete);
  EXPECT_TRUE(std::holds_alternative<parse::Incomplete>(*incomplete));

  auto wrong = parse::parse_text("1)");
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(std::holds_alternative<parse::SyntaxError>(*wrong));
  EXPECT_NE(std::get<parse::SyntaxError>(*wrong).message.find("unexpected ')'"), std::string::npos)
      << std::get<parse::SyntaxError>(*wrong).message;
}

// For evaluation, incomplete and wrong text are both plain errors, unlike in parse_text, where
// they are alternatives of a success.
TEST(EvalText, ReportsParseFailures) {
  auto incomplete = parse::eval_text("1 +");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().text(), "Error parsing 1 +: Incomplete code");

  auto wrong = parse::eval_text("1)");
  ASSERT_FALSE(wrong);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(wrong.error().text().rfind("Syntax error: ", 0), 0u);
  EXPECT_NE(wrong.error().text().find("unexpected ')'"), std::string::npos);
}

// Both settings are tried because code that reset the option to a fixed value would pass with one
// of them by chance. The calls cover each parse outcome and an evaluation that fails after
// parsing.
TEST(ParseText, LeavesKeepParseDataAsItWas) {
  for (const char* setting : {"options(keep.parse.data = FALSE)", "options(keep.parse.data = TRUE)"}) {
    eval_global(setting);
    const std::string before = keep_parse_data();
    (void)parse::parse_text("1");
    (void)parse::parse_text("1 +");
    (void)parse::parse_text("1)");
    (void)parse::eval_text("stop('x')");
    EXPECT_EQ(keep_parse_data(), before) << setting;
  }
}

TEST(EvalText, EvaluatesInOrderAndReturnsTheLastValue) {
  struct Case {
    const char* code;
    const char* expected;  // deparsed value
  };
  // Text without an expression gives NULL. The CRLF case must parse as an ordinary line break,
  // while the lone carriage return counts as a character, giving 3 for a, CR and b.
  const Case cases[] = {
      {"", "NULL"},
      {"# only a comment\n", "NULL"},
      {"1; 2", "2"},
      {"paste('a',\r\n'b')", "\"a b\""},
      {"nchar('a\rb')", "3L"},  // a lone carriage return reaches R
  };
  for (const auto& c : cases) {
    auto value = parse::eval_text(c.code);
    ASSERT_TRUE(value) << c.code << ": " << value.error().text();
    r_api::Rf_defineVar(r_api::Rf_install("vorrel_test_value"), value->sexp(), r_api::R_GlobalEnv);
    // Deparsing checks the type along with the value: a double 2 reads "2", while the integer
    // count reads "3L".
    EXPECT_EQ(testing::eval_string("deparse(vorrel_test_value)"), c.expected) << c.code;
  }
}

TEST(ParseEval, EvaluatesEveryExpressionInTheGivenEnvironment) {
  // The second expression needs the binding made by the first, so the result 1 + 1 = 2 depends on
  // both running in order and in the same environment.
  auto value = parse::parse_eval("vorrel_test_a <- 1; vorrel_test_a + 1", exec::standard_envs().global);
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(r_api::REAL_ELT(value->sexp(), 0), 2.0);
  // The base environment is locked against new bindings.
  EXPECT_FALSE(parse::eval_text("vorrel_test_b <- 1"));
}

TEST(EvalText, StopsAtTheFirstFailure) {
  // The flag is set beforehand so that the final read finds a value even though the assignment
  // after stop must not run.
  eval_global("vorrel_test_reached <- FALSE");
  auto value = parse::parse_eval("stop('first'); vorrel_test_reached <- TRUE", exec::standard_envs().global);
  ASSERT_FALSE(value);
  // The failure keeps R's condition message apart from the rendered error text, so it can be
  // compared exactly.
  EXPECT_EQ(value.error().as<error::EvaluationFailed>().failure->message, "first");
  EXPECT_FALSE(testing::eval_bool("vorrel_test_reached"));
}

TEST(LocalOption, RestoresThePreviousValue) {
  eval_global("options(vorrel.test.option = 'before')");
  {
    RValueHandle during = object::from_str("during").value();
    // The option guard is declared after the value's handle and so is destroyed first, restoring
    // the old setting while the new value is still protected.
    LocalOption option = utils::local_option("vorrel.test.option", during.sexp());
    EXPECT_EQ(testing::eval_string("getOption('vorrel.test.option')"), "during");
  }
  EXPECT_EQ(testing::eval_string("getOption('vorrel.test.option')"), "before");
}

TEST(CheckType, AcceptsListedTypesOnly) {
  RValueHandle number = eval_global("1");
  // An R literal 1 is a double, so it matches the second listed type; one match in the list is
  // enough.
  EXPECT_TRUE(utils::check_type(number.sexp(), {INTSXP, REALSXP}));
  auto refused = utils::check_type(number.sexp(), {STRSXP});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unexpected vector type (expected character; got double)");
}

}  // namespace
}  // namespace tarvick::vorrel
