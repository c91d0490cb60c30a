// The decisions a send makes from its arguments alone.

#include <gtest/gtest.h>

#include <limits>

#include "worker_client/send/arguments.hpp"

namespace tarvick::worker_client::send {
namespace {

using server::SendArguments;
using server::SendControl;

// Checks the pure decisions taken before a send touches a worker: whether the cell fields are
// acceptable, which path the call follows, which language the cell has, how long to wait and
// whether requirements are allowed. This helper fills the R, Python and SQL fields in that order
// and leaves the rest at their defaults, so a test varies only what it is about. Parameterized
// tables cover the cell and path decisions, and plain tests cover the others. A refusal is an
// optional message, and an absent one means the call may go on.
SendArguments with(std::optional<std::string> r, std::optional<std::string> python, std::optional<std::string> sql) {
  SendArguments a;
  a.r = std::move(r);
  a.python = std::move(python);
  a.sql = std::move(sql);
  return a;
}

// The language flags are positional, in the order R, Python, SQL, so true, false, true disables
// Python alone. Empty braces keep the defaults, under which the row with a single R cell must be
// accepted.
struct CellCheck {
  const char* name;
  SendArguments arguments;
  EnabledLanguages languages;
  std::optional<std::string> refusal;
};

class CellChecks : public ::testing::TestWithParam<CellCheck> {};

TEST_P(CellChecks, RefuseExactly) {
  EXPECT_EQ(check_cell_arguments(GetParam().arguments, GetParam().languages), GetParam().refusal);
}

const std::string kTwoCells = "only one of `r`, `python`, or `sql` may be supplied";

// The row's name becomes the test's name, so it must be unique within the table and use only
// letters, digits and underscores. The last row shows that a disabled language matters only when a
// cell uses it.
INSTANTIATE_TEST_SUITE_P(
    Table, CellChecks,
    ::testing::Values(
        CellCheck{"nothing", SendArguments{}, {}, std::nullopt},
        CellCheck{"one_cell", with("1", std::nullopt, std::nullopt), {}, std::nullopt},
        CellCheck{"r_and_python", with("1", "1", std::nullopt), {}, kTwoCells},
        CellCheck{"python_and_sql", with(std::nullopt, "1", "select 1"), {}, kTwoCells},
        CellCheck{"all_three", with("1", "1", "1"), {}, kTwoCells},
        // Two cells are refused before the language check.
        CellCheck{"two_cells_one_disabled", with("1", "1", std::nullopt), {true, false, true}, kTwoCells},
        CellCheck{"python_disabled", with(std::nullopt, "1", std::nullopt), {true, false, true},
                  "`python` cells are disabled by `TARVICK_LANGUAGES`"},
        CellCheck{"r_disabled", with("1", std::nullopt, std::nullopt), {false, true, true},
                  "`r` cells are disabled by `TARVICK_LANGUAGES`"},
        CellCheck{"sql_disabled", with(std::nullopt, std::nullopt, "select 1"), {true, true, false},
                  "`sql` cells are disabled by `TARVICK_LANGUAGES`"},
        CellCheck{"disabled_language_without_cell", SendArguments{}, {false, false, false}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* name;
  std::optional<SendControl> control;
  bool requirements;
  bool cell;
  SendPath path;
};

class Paths : public ::testing::TestWithParam<PathCase> {};

// The requirements set here have empty lists. The path depends on their presence alone; judging
// their contents is a separate check.
TEST_P(Paths, FollowTheDispatchTable) {
  SendArguments a;
  a.control = GetParam().control;
  if (GetParam().requirements) a.requirements = server::Requirements{};
  if (GetParam().cell) a.r = "1";
  EXPECT_EQ(choose_path(a), GetParam().path);
}

// A control outranks everything else: an interrupt with both requirements and a cell still takes
// the control path. Without one, requirements decide, and the cell then only separates the two
// requirement paths.
INSTANTIATE_TEST_SUITE_P(
    Table, Paths,
    ::testing::Values(PathCase{"cell", std::nullopt, false, true, SendPath::Plain},
                      PathCase{"nothing", std::nullopt, false, false, SendPath::Plain},
                      PathCase{"requirements_only", std::nullopt, true, false, SendPath::RequirementsOnly},
                      PathCase{"requirements_and_cell", std::nullopt, true, true, SendPath::RequirementsWithCell},
                      PathCase{"interrupt", SendControl::Interrupt, false, false, SendPath::Control},
                      PathCase{"interrupt_with_cell", SendControl::Interrupt, true, true, SendPath::Control},
                      PathCase{"restart", SendControl::Restart, false, false, SendPath::Control},
                      PathCase{"restart_with_requirements", SendControl::Restart, true, false, SendPath::Control}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendCell, TheFieldGivesTheLanguage) {
  SendArguments none;
  EXPECT_EQ(take_cell(none), std::nullopt);
  SendArguments python_call = with(std::nullopt, "x = 1", std::nullopt);
  std::optional<Cell> python = take_cell(python_call);
  // Stops the test here if no cell was returned, since the next lines dereference the optional.
  ASSERT_TRUE(python);
  EXPECT_EQ(python->language, protocol::Language::Python);
  EXPECT_EQ(python->source, "x = 1");
  SendArguments sql_call = with(std::nullopt, std::nullopt, "select 1");
  EXPECT_EQ(take_cell(sql_call)->language, protocol::Language::Sql);
  SendArguments r_call = with("1", std::nullopt, std::nullopt);
  EXPECT_EQ(take_cell(r_call)->language, protocol::Language::R);
}

// Milliseconds are multiplied by 1000000 to get nanoseconds, so 60000 becomes 60 seconds. A
// product that does not fit must become the longest duration, because a wrapped one could turn a
// very long wait into a short or negative one.
TEST(SendTimeout, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(send_timeout(0), std::chrono::nanoseconds::zero());
  EXPECT_EQ(send_timeout(60000), std::chrono::seconds(60));
  EXPECT_EQ(send_timeout(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
  // The smallest input that no longer fits: the division gives 9223372036854, and one more
  // millisecond passes the signed 64-bit limit in nanoseconds.
  EXPECT_EQ(send_timeout(std::numeric_limits<std::int64_t>::max() / 1000000 + 1), std::chrono::nanoseconds::max());
}

// Resolution is available in the first check, so the refusal can come only from the container
// target, whose label is repeated in the message.
TEST(RequirementChecks, ContainerTargetsRefuseRequirementsFirst) {
  SendArguments a;
  a.requirements = server::Requirements{.r = {"jsonlite"}};
  EXPECT_EQ(check_requirement_arguments(a, std::string("Docker"), requirements::Resolution::Available),
            "dynamic environment resolution is disabled for Docker targets; install packages in the image and start "
            "a new server session");
  // Without requirements nothing is checked.
  EXPECT_EQ(check_requirement_arguments(SendArguments{}, std::string("Docker"), requirements::Resolution::Unavailable),
            std::nullopt);
  EXPECT_EQ(check_requirement_arguments(SendArguments{}, std::nullopt, requirements::Resolution::Unavailable),
            std::nullopt);
  // Without a resolver the requirement rules refuse.
  EXPECT_NE(check_requirement_arguments(a, std::nullopt, requirements::Resolution::Unavailable), std::nullopt);
}

}  // namespace
}  // namespace tarvick::worker_client::send
