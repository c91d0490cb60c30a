// What each attempt at making the sandbox binds, tells and refuses while a
// cell of another server moves paths between the check and the mount.

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sandbox/runner/mount_attempts.hpp"

namespace tarvick::sandbox::runner {
namespace {

const std::string kTop = "/w/.git";
const std::string kNested = "/w/a/.git";
const std::string kRoot = "/w";

struct Step {
  // What the attempt meets.
  std::set<std::string> moved_before;
  bool reached = true;
  std::vector<std::string> misplaced;
  std::set<std::string> moved_after;
  // What it decides.
  std::set<std::string> bound;
  bool again = false;
  std::vector<std::string> told;
  std::vector<std::string> refused;
};

struct AttemptCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const AttemptCase& c, std::ostream* out) { *out << c.name; }

class MountAttemptsTable : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(MountAttemptsTable, BindsTellsAndRefusesAsEachAttemptShows) {
  const AttemptCase& c = GetParam();
  const std::vector<AttemptPath> paths = {{kRoot, true}, {kTop, false}, {kNested, false}};
  MountAttempts attempts(paths);
  for (std::size_t n = 0; n < c.steps.size(); ++n) {
    const Step& step = c.steps[n];
    SCOPED_TRACE(testing::Message() << c.name << ", attempt " << n + 1);
    ASSERT_EQ(attempts.attempt(), static_cast<int>(n + 1));
    std::vector<bool> before;
    std::vector<bool> after;
    for (const AttemptPath& path : paths) {
      before.push_back(!step.moved_before.contains(path.path));
      after.push_back(!step.moved_before.contains(path.path) && !step.moved_after.contains(path.path));
    }
    std::vector<bool> bound = attempts.plan(before);
    std::set<std::string> bound_paths;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (bound[i]) bound_paths.insert(paths[i].path);
    }
    EXPECT_EQ(bound_paths, step.bound);
    MountAttempts::Verdict verdict = attempts.judge({step.reached, step.misplaced, after});
    EXPECT_EQ(verdict.again, step.again);
    EXPECT_EQ(verdict.told, step.told);
    EXPECT_EQ(verdict.refused, step.refused);
    // The last step of a case is the one that ends the attempts.
    EXPECT_EQ(verdict.again, n + 1 < c.steps.size());
  }
}

const std::set<std::string> kAll = {kRoot, kTop, kNested};

INSTANTIATE_TEST_SUITE_P(
    Table, MountAttemptsTable,
    ::testing::Values(
        AttemptCase{"steady", {Step{{}, true, {}, {}, kAll, false, {}, {}}}},
        // Moved before the first attempt and not in its way: left out and
        // told at once.
        AttemptCase{"moved_before_the_first_mount",
                    {Step{{kNested}, true, {}, {}, {kRoot, kTop}, false, {kNested}, {}}}},
        AttemptCase{"misplaced_once", {Step{{}, true, {kTop}, {}, kAll, true, {}, {}}, Step{{}, true, {}, {}, kAll}}},
        // A path that keeps moving is left to the last attempt's notices.
        AttemptCase{"misplaced_at_every_attempt",
                    {Step{{}, true, {kTop}, {}, kAll, true}, Step{{}, true, {kTop}, {}, kAll, true},
                     Step{{}, true, {}, {}, {kRoot, kNested}, false, {kTop}, {}}}},
        // What moves for the first time on the last attempt is told too.
        AttemptCase{"moves_first_on_the_last_attempt_before_the_mount",
                    {Step{{}, true, {kTop}, {}, kAll, true}, Step{{}, true, {kTop}, {}, kAll, true},
                     Step{{kNested}, true, {}, {}, {kRoot}, false, {kTop, kNested}, {}}}},
        AttemptCase{"misplaced_first_on_the_last_attempt",
                    {Step{{}, true, {kTop}, {}, kAll, true}, Step{{}, true, {kTop}, {}, kAll, true},
                     Step{{}, true, {kNested}, {}, {kRoot, kNested}, false, {kTop, kNested}, {}}}},
        AttemptCase{"moves_first_on_the_last_attempt_as_bubblewrap_ends",
                    {Step{{}, true, {kTop}, {}, kAll, true}, Step{{}, true, {kTop}, {}, kAll, true},
                     Step{{}, false, {}, {kNested}, {kRoot, kNested}, false, {kTop, kNested}, {}}}},
        // bubblewrap ends before its gate as a path moves: made again.
        AttemptCase{"bubblewrap_ends_as_a_path_moves",
                    {Step{{}, false, {}, {kNested}, kAll, true}, Step{{}, true, {}, {}, kAll}}},
        // It ends for a cause of its own: nothing to try again or tell.
        AttemptCase{"bubblewrap_ends_with_nothing_moved", {Step{{}, false, {}, {}, kAll}}},
        // A writable root is bound even when it moved, and made again.
        AttemptCase{"a_root_moves_once", {Step{{kRoot}, false, {}, {}, kAll, true}, Step{{}, true, {}, {}, kAll}}},
        AttemptCase{"a_root_misplaced_once", {Step{{}, true, {kRoot}, {}, kAll, true}, Step{{}, true, {}, {}, kAll}}},
        // One that never lands refuses the start, however often it moved.
        AttemptCase{"a_root_never_lands",
                    {Step{{}, true, {kRoot}, {}, kAll, true}, Step{{kRoot}, false, {}, {}, kAll, true},
                     Step{{}, true, {kRoot}, {}, kAll, false, {}, {kRoot}}}},
        AttemptCase{"a_root_moves_first_on_the_last_attempt",
                    {Step{{}, true, {kTop}, {}, kAll, true}, Step{{}, true, {kTop}, {}, kAll, true},
                     Step{{}, false, {}, {kRoot}, {kRoot, kNested}, false, {kTop}, {kRoot}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MountAttempts, OneAttemptAloneTellsAndRefusesAtOnce) {
  MountAttempts attempts({{kRoot, true}, {kTop, false}}, 1);
  EXPECT_EQ(attempts.plan({true, true}), (std::vector<bool>{true, true}));
  MountAttempts::Verdict verdict = attempts.judge({true, {kRoot, kTop}, {true, true}});
  EXPECT_FALSE(verdict.again);
  EXPECT_EQ(verdict.told, std::vector<std::string>{kTop});
  EXPECT_EQ(verdict.refused, std::vector<std::string>{kRoot});
}

}  // namespace
}  // namespace tarvick::sandbox::runner
