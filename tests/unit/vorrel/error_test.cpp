// The texts of the library's error values, and the line truncation of the
// R code and R backtrace they carry.

#include <gtest/gtest.h>

#include <string>

#include "r_session.hpp"
#include "vorrel/error.hpp"

namespace tarvick::vorrel::error {
namespace {

std::string lines(int count, bool final_line_feed) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    if (i != 1) out += '\n';
    out += "line " + std::to_string(i);
  }
  if (final_line_feed) out += '\n';
  return out;
}

// Leaves the condition class and the native backtrace unset. An empty trace stands for no R
// backtrace, and the rendered text then has no section for it.
EvaluationFailure failure(std::string message, std::optional<std::string> call, std::string trace) {
  return EvaluationFailure{std::move(message), std::move(call), std::nullopt, std::move(trace), std::nullopt};
}

struct TextCase {
  const char* name;
  // A factory and not a finished Error: the table is initialised before main, while the error, and
  // any backtrace captured for it, should come into being when the test runs.
  std::function<Error()> make;
  std::string expected;
};

// GoogleTest finds this function through the argument's namespace and prints the case name with
// it, where it would otherwise dump the bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The class needs no members, since the parameter alone describes a case.
class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, IsExact) { EXPECT_EQ(GetParam().make().text(), GetParam().expected); }

// The code in the first line of an evaluation error is cut after 50 lines and the R backtrace
// after 500, so 51 and 501 lines each lose one. The marker says "1 lines" even for a single line.
// Exactly 50 lines pass unchanged, including a final line feed, which then stands before the
// closing quote. A stack overflow renders as a fixed sentence, whatever message it carries.
const TextCase kTextCases[] = {
    {"HelpTopicWithPackage", [] { return Error(HelpTopicNotAvailable{"mean", "stats"}); },
     "Help topic 'mean' not available in package 'stats'"},
    {"HelpTopicWithoutPackage", [] { return Error(HelpTopicNotAvailable{"mean", std::nullopt}); },
     "Help topic 'mean' not available"},
    {"ParseFailed", [] { return Error(ParseFailed{"1 +", "Incomplete code"}); }, "Error parsing 1 +: Incomplete code"},
    {"EvaluationFailedMessageOnly", [] { return evaluation_failed(failure("boom", std::nullopt, "")); }, "boom"},
    {"EvaluationFailedWithCall", [] { return evaluation_failed(failure("boom", "stop(\"boom\")", "")); },
     "Error evaluating 'stop(\"boom\")': boom"},
    {"EvaluationFailedWithTrace", [] { return evaluation_failed(failure("boom", "f()", "1. f()")); },
     "Error evaluating 'f()': boom\n\nR backtrace:\n1. f()\n"},
    {"EvaluationFailedWithBacktrace",
     [] {
       // The helper leaves the backtrace unset, so it is filled in afterwards. A disabled
       // backtrace still gets its own section in the text.
       auto f = failure("boom", std::nullopt, "");
       f.backtrace = NativeBacktrace::disabled();
       return evaluation_failed(std::move(f));
     },
     "boom\n\nR thread backtrace:\ndisabled backtrace\n"},
    {"EvaluationFailedCallOf51Lines",
     [] { return evaluation_failed(failure("boom", lines(51, false), "")); },
     "Error evaluating '" + lines(50, false) + "\n... *Truncated 1 lines*': boom"},
    {"EvaluationFailedCallOf50Lines", [] { return evaluation_failed(failure("x", lines(50, false), "")); },
     "Error evaluating '" + lines(50, false) + "': x"},
    {"EvaluationFailedCallOf50LinesWithLineFeed",
     [] { return evaluation_failed(failure("x", lines(50, true), "")); },
     "Error evaluating '" + lines(50, true) + "': x"},
    {"EvaluationFailedTraceOf501Lines", [] { return evaluation_failed(failure("x", std::nullopt, lines(501, true))); },
     "x\n\nR backtrace:\n" + lines(500, false) + "\n... *Truncated 1 lines*\n"},
    {"UnexpectedLongjump", [] { return Error(UnexpectedLongjump{"Unexpected longjump", NativeBacktrace::disabled()}); },
     "Unexpected longjump\n\n\nR thread backtrace:\ndisabled backtrace\n"},
    {"UnexpectedLongjumpCapturedWhenSwitchedOff",
     [] { return Error(UnexpectedLongjump{"jump", NativeBacktrace::capture()}); },
     "jump\n\n\nR thread backtrace:\ndisabled backtrace\n"},
    {"CallsNotSupported", [] { return Error(CallsNotSupported{"f()"}); },
     "Evaluation of function calls not supported in this context: f()"},
    {"UnexpectedLength", [] { return Error(UnexpectedLength{2, 1}); }, "Unexpected vector length (expected 1; got 2)"},
    {"UnexpectedType", [] { return Error(UnexpectedType{REALSXP, {CHARSXP, STRSXP, SYMSXP}}); },
     "Unexpected vector type (expected char | character | symbol; got double)"},
    {"UnexpectedClassUnclassed", [] { return Error(UnexpectedClass{std::nullopt, "data.frame"}); },
     "Unexpected class for R object (expected data.frame; got _unclassed_)"},
    {"UnexpectedClass", [] { return Error(UnexpectedClass{std::vector<std::string>{"tbl_df", "tbl"}, "data.frame"}); },
     "Unexpected class for R object (expected data.frame; got tbl_df/tbl)"},
    {"ValueOutOfRange", [] { return Error(ValueOutOfRange{-5, 0, 10}); },
     "Value is out of range: value: -5 min: 0 max: 10"},
    {"InvalidUtf8Sequence", [] { return Error(InvalidUtf8{{3, 1}}); },
     "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 3"},
    {"InvalidUtf8Incomplete", [] { return Error(InvalidUtf8{{2, std::nullopt}}); },
     "Invalid UTF-8 in string: incomplete utf-8 byte sequence from index 2"},
    {"SyntaxError", [] { return Error(SyntaxError{"unexpected ')'"}); }, "Syntax error: unexpected ')'"},
    {"MissingValue", [] { return Error(MissingValue{}); }, "Missing value"},
    {"MissingColumn", [] { return Error(MissingColumn{"x"}); }, "Can't find column `x` in data frame"},
    {"MissingBinding", [] { return Error(MissingBinding{"x"}); }, "Can't find binding `x` in environment"},
    {"OutOfMemory", [] { return Error(OutOfMemory{1024}); },
     "Can't allocate object of size 1024 as the system is out of memory"},
    {"InspectPathFailed", [] { return Error(InspectPathFailed{{"a", "b", "c"}}); }, "Error inspecting path a / b / c"},
    {"StackOverflow", [] { return Error(StackOverflow{"anything at all", NativeBacktrace::disabled()}); },
     "C stack usage too close to the limit"},
    {"OtherFromMessage", [] { return other_from_message("100% done"); }, "100% done"},
    {"OtherFromJsonError", [] { return other_from_json_error("expected value at line 1 column 1"); },
     "expected value at line 1 column 1"},
};

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(AllVariants, ErrorText, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& param) { return param.param.name; });

struct TruncateCase {
  std::string text;
  std::size_t limit;
  std::string expected;
};

TEST(TruncateLines, CountsLinesAsTextEditorsDo) {
  // Text within the limit comes back unchanged, its final line feed included. Once something is
  // cut, the kept lines are joined by plain line feeds: "a\r\nb\r\nc\r\n" with limit 1 keeps "a"
  // without its carriage return and reports 3 - 1 = 2 lines. Three line feeds are three empty
  // lines; two are kept, which leaves one line feed between them and one before the marker.
  const TruncateCase cases[] = {
      {"", 1, ""},
      {"a\nb\n", 2, "a\nb\n"},
      {"a\nb\nc", 2, "a\nb\n... *Truncated 1 lines*"},
      {"a\r\nb\r\nc\r\n", 1, "a\n... *Truncated 2 lines*"},
      {"\n\n\n", 2, "\n\n... *Truncated 1 lines*"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_lines(c.text, c.limit), c.expected) << c.text;
}

TEST(ErrorValues, WriteTextStopsWhenTheSinkFails) {
  Error error = other_from_message("text");
  std::string written;
  // The pieces are collected instead of compared one by one, so the test does not depend on how
  // the text is divided among the calls.
  EXPECT_TRUE(error.write_text([&](std::string_view piece) {
    written += piece;
    return true;
  }));
  EXPECT_EQ(written, "text");
  // A sink that returns false reports a failed write, and write_text passes that on as its own
  // result.
  EXPECT_FALSE(error.write_text([](std::string_view) { return false; }));
}

// The indices count from 0 in the order in which the variant lists its alternatives. Inserting or
// moving an alternative ahead of one of these shifts its number and fails the test.
TEST(ErrorValues, VariantNumbersFollowTheFixedOrder) {
  EXPECT_EQ(Error(HelpTopicNotAvailable{}).value().index(), 0u);
  EXPECT_EQ(evaluation_failed({}).value().index(), 2u);
  EXPECT_EQ(Error(MissingValue{}).value().index(), 11u);
  EXPECT_EQ(other_from_message("x").value().index(), 17u);
}

}  // namespace
}  // namespace tarvick::vorrel::error
