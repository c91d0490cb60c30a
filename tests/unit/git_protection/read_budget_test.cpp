// The one reader of the files the git protection's search reads: how far it
// reads each file, and how one budget bounds them all.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "git_layout.hpp"
#include "sandbox/git_protection/read_budget.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

namespace fs = std::filesystem;

class BoundedReads : public ::testing::Test, protected testing_support::GitLayout {};

// Each row reads one file of a megabyte, sparse after its text, from a
// fresh budget of 4,096 bytes, then a file of `after` bytes: whether that
// still fits shows what the first read spent.
TEST_F(BoundedReads, AReadStopsWhereWhatFollowsCannotCount) {
  struct Row {
    const char* why;
    std::string text;
    std::size_t limit;
    ReadStops stops;
    std::optional<std::string> read;
    bool cut;
    std::size_t after;
    bool after_fits;
  };
  const std::string nul(1, '\0');
  for (const Row& row : {
           Row{"another prefix: as many bytes as the prefix",
               "junk",
               4096,
               {"gitdir: ", false},
               "junk" + nul + nul + nul + nul,
               true,
               4088,
               true},
           Row{"another prefix, and not one byte more",
               "junk",
               4096,
               {"gitdir: ", false},
               "junk" + nul + nul + nul + nul,
               true,
               4089,
               false},
           // Read in steps of 512 until the step that holds the NUL.
           Row{"the prefix, then up to the NUL",
               "gitdir: abc",
               4096,
               {"gitdir: ", true},
               "gitdir: abc" + std::string(509, '\0'),
               true,
               4096 - 520,
               true},
           Row{"the prefix, then up to the NUL, and not one byte more",
               "gitdir: abc",
               4096,
               {"gitdir: ", true},
               "gitdir: abc" + std::string(509, '\0'),
               true,
               4096 - 519,
               false},
           Row{"no stop: up to the bound", "abc", 100, {}, "abc" + std::string(97, '\0'), true, 3996, true},
       }) {
    file("f", row.text);
    fs::resize_file(at("f"), std::uintmax_t{1} << 20);
    file("after", std::string(row.after, 'a'));
    ReadBudget budget(4096);
    FileText text = budget.read(at("f"), row.limit, row.stops);
    EXPECT_EQ(text.text, row.read) << row.why;
    EXPECT_EQ(text.cut, row.cut) << row.why;
    EXPECT_FALSE(text.spent) << row.why;
    FileText after = budget.read(at("after"), 1 << 20);
    EXPECT_EQ(after.spent, !row.after_fits) << row.why;
    EXPECT_EQ(budget.spent(), !row.after_fits) << row.why;
  }
}

TEST_F(BoundedReads, OnceSpentTheBudgetReadsNothingMore) {
  file("small", "ref: refs/heads/main\n");
  file("exact", std::string(100, 'x'));
  file("larger", std::string(101, 'x'));
  // A file of exactly what is left is read whole.
  ReadBudget budget(100);
  FileText exact = budget.read(at("exact"), 1 << 20);
  EXPECT_EQ(exact.text, std::string(100, 'x'));
  EXPECT_FALSE(exact.cut);
  EXPECT_FALSE(budget.spent());
  EXPECT_EQ(budget.used(), 100u);
  EXPECT_EQ(budget.spent_on(), "");
  // Nothing is left: a file that holds anything spends it, also read
  // step by step towards a stop.
  FileText next = budget.read(at("small"), 1 << 20, {"ref: ", true});
  EXPECT_TRUE(next.spent);
  EXPECT_EQ(next.text, std::nullopt);
  EXPECT_TRUE(budget.spent());
  EXPECT_EQ(budget.spent_on(), at("small"));

  // One byte past what is left spends it, and every read after that too,
  // however small.
  ReadBudget other(100);
  EXPECT_TRUE(other.read(at("larger"), 1 << 20).spent);
  FileText small = other.read(at("small"), 1 << 20);
  EXPECT_TRUE(small.spent);
  EXPECT_EQ(small.text, std::nullopt);
  // The file that ran out of it is named, not the last one refused.
  EXPECT_EQ(other.spent_on(), at("larger"));

  // What is not a regular file, or is missing, costs nothing and is told
  // apart from a spent budget.
  ReadBudget fresh(100);
  fs::create_directory(at("dir"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  for (const char* name : {"dir", "fifo"}) {
    FileText none = fresh.read(at(name), 1 << 20);
    EXPECT_EQ(none.text, std::nullopt) << name;
    EXPECT_EQ(none.error, 0) << name;
    EXPECT_FALSE(none.spent) << name;
  }
  FileText missing = fresh.read(at("missing"), 1 << 20);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_FALSE(missing.spent);
  EXPECT_EQ(fresh.read(at("exact"), 1 << 20).text, std::string(100, 'x'));
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
