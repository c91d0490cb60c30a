// The rules a call's requirements and the worker's automatic R requests pass,
// in their fixed order, with their exact messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_client/requirements/requirements.hpp"

namespace {

using namespace tarvick::worker_client::requirements;
using tarvick::server::SendArguments;
using tarvick::server::SendControl;

// Table-driven checks of three validators, each returning an optional refusal message. A row pairs
// an input with the entire text expected back, so a changed word fails just as a changed decision
// does. Rows with several faults at once show which rule wins. text() folds an absent refusal into
// a plain string, so accepted and refused rows share one column and one comparison. The send table
// reuses the list messages to show when the list rules are reached.
const std::string kNone = "";
const std::string kUnavailable = "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick";
// Turned off by the user, installing a resolver would change nothing: what
// was asked for is named instead.
const std::string kTurnedOff =
    "dynamic environment resolution is turned off (TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION is not 1), so "
    "`requirements` are not prepared: r: dplyr, tidyr; duckdb: httpfs; install them where the worker runs";
// The clause listing what was asked for drops out when all three lists are empty. In the longer
// message above only the empty Python list is skipped, and the remaining lists are joined by a
// semicolon.
const std::string kTurnedOffNothingNamed =
    "dynamic environment resolution is turned off (TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION is not 1), so "
    "`requirements` are not prepared; install them where the worker runs";
// Expected when there is neither a cell nor a control and stdin has text. A present but empty
// stdin goes on to the list rules instead.
const std::string kStdinRefused =
    "requirements-only `send` performs standalone preparation and cannot also queue stdin";
const std::string kInterruptNeedsCell = "`requirements` with `control = \"interrupt\"` requires a code cell";
const std::string kAtLeastOne =
    "at least one of `requirements.r`, `requirements.python`, or `requirements.duckdb` is required";
const std::string kDuckdbCount = "`requirements.duckdb` accepts at most 64 extensions";
const std::string kDuckdbLength = "DuckDB extension names must be at most 64 ASCII characters";
const std::string kDuckdbSyntax =
    "DuckDB extension names must start with a lowercase ASCII letter and contain only lowercase ASCII letters, "
    "digits, and underscores";
const std::string kRCount = "`requirements.r` accepts at most 64 requirements";
const std::string kREmpty = "R requirement strings must not be empty";
const std::string kRLines = "R requirement strings must not contain NUL or line breaks";
const std::string kPythonCount = "`requirements.python` accepts at most 64 requirements";

// Echoes the entry unchanged, so a row with several bad entries also proves which one is reported:
// numpy, ../x, -e y must name ../x.
std::string python_refused(const std::string& entry) {
  return "Python requirement `" + entry +
         "` is not accepted: host-side managed resolution accepts named package requirements only";
}

// Repeats one name, which shows that the limits count entries, duplicates included: 64 copies of
// fts pass and 65 are refused.
std::vector<std::string> names(std::size_t count, const std::string& name = "fts") {
  return std::vector<std::string>(count, name);
}

std::string text(const std::optional<std::string>& message) { return message.value_or(""); }

// The lists in a row are positional: R, then Python, then DuckDB. A name in the wrong braces is
// judged by another list's rules.
struct ListCase {
  const char* label;
  Requirements requirements;
  std::string message;
};

// For DuckDB the count is checked first, then length across the whole list, then spelling: fts,
// Upper and a name of 65 letters report the length although Upper comes earlier. For R, blank
// entries are looked for across the whole list before line breaks, so an entry ending in a line
// feed followed by a blank one reports the blank.
TEST(RequirementLists, RulesApplyInOrderWithTheirMessages) {
  // The NUL row gives the length 6 explicitly, because a string built from the bare literal would
  // end at dp and lose the byte under test.
  const std::vector<ListCase> cases = {
      {"one of each passes", {{"dplyr"}, {"polars>=1"}, {"fts"}}, kNone},
      {"all empty", {}, kAtLeastOne},
      {"64 duckdb names pass", {{}, {}, names(64)}, kNone},
      {"65 valid duckdb names count first", {{}, {}, names(65)}, kDuckdbCount},
      {"65 names and an empty list elsewhere", {{}, {}, names(65, "Bad")}, kDuckdbCount},
      {"long name before uppercase name", {{}, {}, {"fts", "Upper", std::string(65, 'a')}}, kDuckdbLength},
      {"64-letter name passes", {{}, {}, {std::string(64, 'a')}}, kNone},
      {"spatial and one letter pass", {{}, {}, {"spatial", "x", "a_1"}}, kNone},
      {"uppercase letter", {{}, {}, {"Fts"}}, kDuckdbSyntax},
      {"starts with a digit", {{}, {}, {"1fts"}}, kDuckdbSyntax},
      {"starts with an underscore", {{}, {}, {"_fts"}}, kDuckdbSyntax},
      {"hyphen", {{}, {}, {"full-text"}}, kDuckdbSyntax},
      {"empty name", {{}, {}, {""}}, kDuckdbSyntax},
      {"64 R entries pass", {names(64, "x"), {}, {}}, kNone},
      {"65 R entries", {names(65, "x"), {}, {}}, kRCount},
      {"three spaces", {{"   "}, {}, {}}, kREmpty},
      {"unicode blanks only", {{"\u00a0\u3000"}, {}, {}}, kREmpty},
      {"empty entry checked before a later line break", {{"a\n", " "}, {}, {}}, kREmpty},
      {"line feed at the end", {{"dplyr\n"}, {}, {}}, kRLines},
      {"carriage return", {{"dp\rlyr"}, {}, {}}, kRLines},
      {"NUL byte", {{std::string("dp\0lyr", 6)}, {}, {}}, kRLines},
      {"padded name passes unchanged", {{" dplyr "}, {}, {}}, kNone},
      {"ir references pass", {{"tidyverse/dplyr@v1.1.0", "local::.", "url::https://x/y.tar.gz"}, {}, {}}, kNone},
      {"option-like R entry", {{"dplyr", "--help"}, {}, {}},
       "R requirement `--help` is not accepted: R requirement strings must not start with \"-\""},
      {"64 Python entries pass", {{}, names(64, "numpy"), {}}, kNone},
      {"65 Python entries", {{}, names(65, "numpy"), {}}, kPythonCount},
      {"named Python entries pass",
       {{}, {"polars>=1", "scikit-learn", "matplotlib; python_version >= '3.10'", "requests[socks]"}, {}},
       kNone},
      {"direct URL reference", {{}, {"pkg @ https://example.org/pkg.whl"}, {}},
       python_refused("pkg @ https://example.org/pkg.whl")},
      {"relative path", {{}, {"./src/pkg"}, {}}, python_refused("./src/pkg")},
      {"editable requirement", {{}, {"-e ."}, {}}, python_refused("-e .")},
      {"first refused Python entry is named", {{}, {"numpy", "../x", "-e y"}, {}}, python_refused("../x")},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(text(validate_requirements(c.requirements)), c.message) << c.label;
  }
}

// The optional fields keep absent apart from empty, since a missing stdin and an empty one are
// separate inputs. has_code only decides whether an R cell is set.
struct SendCase {
  const char* label;
  bool has_code;
  std::optional<SendControl> control;
  std::optional<std::string_view> stdin_text;
  bool with_requirements;
  Resolution resolution;
  Requirements requirements;
  std::string message;
};

// A call without requirements passes at once. Otherwise the resolution state comes first, then the
// refusals for stdin without a cell and for an interrupt without a cell, and the lists last. With
// an interrupt and a cell the lists are not judged here, so the invalid ones pass this check.
TEST(SendRequirements, CallShapeIsCheckedBeforeTheLists) {
  // Its count and length are fine and only the capital letter is wrong, so the spelling message
  // appears exactly in the rows where the lists are examined.
  const Requirements invalid{{}, {}, {"Bad"}};
  const Requirements valid{{"dplyr"}, {}, {}};
  const std::vector<SendCase> cases = {
      {"no requirements passes even without resolution", true, std::nullopt, std::nullopt, false,
       Resolution::Unavailable, {}, kNone},
      {"no resolver", true, std::nullopt, std::nullopt, true, Resolution::Unavailable, invalid, kUnavailable},
      {"resolution turned off", true, std::nullopt, std::nullopt, true, Resolution::TurnedOff,
       Requirements{{"dplyr", "tidyr"}, {}, {"httpfs"}}, kTurnedOff},
      {"resolution turned off, nothing named", false, std::nullopt, std::nullopt, true, Resolution::TurnedOff,
       {}, kTurnedOffNothingNamed},
      {"requirements only with stdin, lists invalid", false, std::nullopt, "x", true, Resolution::Available, invalid,
       kStdinRefused},
      {"requirements only with empty stdin is validated", false, std::nullopt, "", true, Resolution::Available, invalid,
       kDuckdbSyntax},
      {"requirements only, all lists empty", false, std::nullopt, std::nullopt, true, Resolution::Available, {},
       kAtLeastOne},
      {"interrupt without a cell", false, SendControl::Interrupt, std::nullopt, true, Resolution::Available, valid,
       kInterruptNeedsCell},
      {"interrupt with a cell defers the lists", true, SendControl::Interrupt, std::nullopt, true,
       Resolution::Available, invalid, kNone},
      {"restart without a cell may carry stdin", false, SendControl::Restart, "input", true, Resolution::Available,
       valid, kNone},
      {"restart without a cell validates", false, SendControl::Restart, std::nullopt, true, Resolution::Available,
       invalid, kDuckdbSyntax},
      {"cell without control validates", true, std::nullopt, std::nullopt, true, Resolution::Available, invalid,
       kDuckdbSyntax},
  };
  for (const SendCase& c : cases) {
    SendArguments call;
    if (c.has_code) call.r = "1";
    call.control = c.control;
    if (c.stdin_text) call.stdin_text = std::string(*c.stdin_text);
    // Set even when the lists are empty: present but empty requirements must be refused, while
    // absent ones pass.
    if (c.with_requirements) call.requirements = c.requirements;
    EXPECT_EQ(text(check_send_requirements(call, c.resolution)), c.message) << c.label;
  }
}

// Unlike the R requirement strings of a send, these must be bare package names, so a leading dot,
// a trailing dot or an underscore is refused. An empty name gets the same message as a misspelt
// one, and an empty list has its own.
TEST(AutomaticRPackages, NamesFollowRPackageRules) {
  auto refused = [](const std::string& name) {
    return "automatic R package name `" + name +
           "` is not accepted: names must start with an ASCII letter, end with an ASCII letter or digit, and "
           "contain only ASCII letters, digits, and dots";
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"data.table", "sf", "R6"}, kNone},
      {{}, "automatic R package resolution requires at least one package"},
      {names(65, "sf"), "automatic R package resolution accepts at most 64 packages"},
      {names(64, "sf"), kNone},
      {{"sf", ".hidden"}, refused(".hidden")},
      {{"pkg."}, refused("pkg.")},
      {{"my_pkg"}, refused("my_pkg")},
      {{"2pkg"}, refused("2pkg")},
      {{""}, refused("")},
  };
  // Rows carry no label; a failed comparison prints both messages, which identify the row.
  for (const auto& [list, message] : cases) EXPECT_EQ(text(validate_automatic_r_packages(list)), message);
}

}  // namespace
