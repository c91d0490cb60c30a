// What git itself takes for a repository: its test of a git directory, how
// it reads a `.git` file, and where a `commondir` leads. Each row was
// checked against the host's git 2.39 (`git rev-parse --git-dir`).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git_layout.hpp"
#include "other_user.hpp"
#include "sandbox/git_protection/git_repository.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

namespace fs = std::filesystem;

TEST(GitFileTarget, ReadsTheGitdirLineAsGitDoes) {
  struct Row {
    std::string text;
    std::optional<std::string> expected;
  };
  for (const Row& row : {
           Row{"gitdir: /srv/store\n", "/srv/store"},
           Row{"gitdir: ../.gitstore", "../.gitstore"},
           Row{"gitdir: .gitstore\r\n\n", ".gitstore"},
           Row{"gitdir:  spaced name", " spaced name"},
           // Git reads the path as a C string, after dropping the whole
           // file's trailing line ends.
           Row{std::string("gitdir: ../store\0garbage\n", 25), "../store"},
           Row{std::string("gitdir: \0x\n", 11), ""},
           Row{"gitdir: ../store" + std::string(5000, '\n'), "../store"},
           Row{"gitdir: ", std::nullopt},
           Row{"gitdir: \n", std::nullopt},
           Row{"gitdir:/srv/store", std::nullopt},
           Row{"GITDIR: /srv/store", std::nullopt},
           Row{" gitdir: /srv/store", std::nullopt},
           Row{"", std::nullopt},
           Row{"ref: refs/heads/main\n", std::nullopt},
       }) {
    EXPECT_EQ(git_file_target(row.text), row.expected) << row.text;
  }
}

class GitRules : public ::testing::Test, public testing_support::GitLayout {
 public:  // The rows' makers reach it.
  GitVerdict::Kind test(const std::string& name) { return test_git_directory(at(name)).kind; }
};

TEST_F(GitRules, AGitDirectoryIsWhatGitsOwnTestAccepts) {
  struct Row {
    const char* why;
    std::function<void(GitRules&, const std::string&)> make;
    GitVerdict::Kind expected;
  };
  auto with_head = [](std::string head) {
    return [head](GitRules& self, const std::string& name) { self.git_directory(name, head); };
  };
  std::vector<Row> rows = {
      {"a branch", with_head("ref: refs/heads/main\n"), GitVerdict::Yes},
      {"blanks of any kind after ref:", with_head("ref: \t\n refs/x"), GitVerdict::Yes},
      {"no blank after ref:", with_head("ref:refs/heads/x"), GitVerdict::Yes},
      {"an object, anything after it", with_head(std::string(40, 'a') + "garbage"), GitVerdict::Yes},
      {"an object in capitals", with_head(std::string(40, 'F')), GitVerdict::Yes},
      {"a ref outside refs/", with_head("ref: foo\n"), GitVerdict::No},
      {"39 digits", with_head(std::string(39, 'a')), GitVerdict::No},
      {"blanks past what git reads", with_head(std::string(300, ' ') + "ref: refs/x"), GitVerdict::No},
      {"no HEAD",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         fs::remove(self.at(name + "/HEAD"));
       },
       GitVerdict::No},
      {"a HEAD link into refs/",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         fs::remove(self.at(name + "/HEAD"));
         fs::create_symlink("refs/heads/x", self.at(name + "/HEAD"));
       },
       GitVerdict::Yes},
      {"a HEAD link elsewhere",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         fs::remove(self.at(name + "/HEAD"));
         fs::create_symlink("../elsewhere", self.at(name + "/HEAD"));
       },
       GitVerdict::No},
      {"a HEAD directory",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         fs::remove(self.at(name + "/HEAD"));
         fs::create_directory(self.at(name + "/HEAD"));
       },
       GitVerdict::No},
      // Git would read whatever a writer put into it: taken as valid, and
      // never waited on.
      {"a HEAD FIFO",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         fs::remove(self.at(name + "/HEAD"));
         ASSERT_EQ(::mkfifo(self.at(name + "/HEAD").c_str(), 0600), 0);
       },
       GitVerdict::Yes},
      {"objects an executable file",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         fs::remove(self.at(name + "/objects"));
         self.file(name + "/objects", "");
         fs::permissions(self.at(name + "/objects"), fs::perms::owner_all);
       },
       GitVerdict::Yes},
      {"no refs",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         fs::remove(self.at(name + "/refs"));
       },
       GitVerdict::No},
      {"objects and refs in the common directory",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name + "-common");
         self.file(name + "/HEAD", "ref: refs/heads/x\n");
         self.file(name + "/commondir", "../" + name + "-common\n");
       },
       GitVerdict::Yes},
      {"a common directory without refs",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         fs::create_directory(self.at(name + "-common"));
         self.file(name + "/commondir", "../" + name + "-common\n");
       },
       GitVerdict::No},
      {"an empty commondir",
       [](GitRules& self, const std::string& name) {
         self.git_directory(name);
         self.file(name + "/commondir", "");
       },
       GitVerdict::No},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string name = "d" + std::to_string(i);
    rows[i].make(*this, name);
    GitVerdict verdict = test_git_directory(at(name));
    EXPECT_EQ(verdict.kind, rows[i].expected) << rows[i].why;
    if (verdict.kind == GitVerdict::Yes) EXPECT_EQ(verdict.git_directory, at(name)) << rows[i].why;
  }
}

TEST_F(GitRules, AGitEntryIsReadAsGitsDiscoveryReadsIt) {
  git_directory("store.git");
  struct Row {
    const char* why;
    std::string text;
    GitVerdict::Kind expected;
    const char* leads_to = "store.git";
  };
  for (const Row& row : {
           Row{"a relative gitdir", "gitdir: ../store.git\n", GitVerdict::Yes},
           Row{"a NUL after the path", std::string("gitdir: ../store.git\0garbage\n", 29), GitVerdict::Yes},
           Row{"padded past 4 KiB with line ends", "gitdir: ../store.git" + std::string(5000, '\n'), GitVerdict::Yes},
           Row{"exactly 1 MiB", "gitdir: ../store.git" + std::string((1u << 20) - 20, '\n'), GitVerdict::Yes},
           Row{"over 1 MiB", "gitdir: ../store.git" + std::string((1u << 20) - 19, '\n'), GitVerdict::No},
           Row{"a missing target", "gitdir: ../missing\n", GitVerdict::No},
           Row{"not the line git reads", "gitdir:../store.git\n", GitVerdict::No},
       }) {
    fs::remove_all(at("w"));
    file("w/.git", row.text);
    GitVerdict verdict = read_git_entry(at("w/.git"));
    EXPECT_EQ(verdict.kind, row.expected) << row.why;
    if (row.expected == GitVerdict::Yes) EXPECT_EQ(verdict.git_directory, at(row.leads_to)) << row.why;
  }

  // An empty path names the entry's own directory: the working tree is the
  // git directory.
  fs::remove_all(at("w"));
  git_directory("w");
  file("w/.git", std::string("gitdir: \0x\n", 11));
  EXPECT_EQ(read_git_entry(at("w/.git")).git_directory, at("w"));

  // A link to a `.git` file is read from the link's own directory.
  file("elsewhere/real", "gitdir: ../store.git\n");
  fs::create_directory(at("linked"));
  fs::create_symlink("../elsewhere/real", at("linked/.git"));
  EXPECT_EQ(read_git_entry(at("linked/.git")).git_directory, at("store.git"));
  // A link to a git directory, and a `.git` directory.
  fs::create_directory(at("linked-dir"));
  fs::create_directory_symlink("../store.git", at("linked-dir/.git"));
  EXPECT_EQ(read_git_entry(at("linked-dir/.git")).git_directory, at("store.git"));
  git_directory("plain/.git");
  EXPECT_EQ(read_git_entry(at("plain/.git")).git_directory, at("plain/.git"));
  // A FIFO is nothing git reads, and is not waited on.
  fs::create_directory(at("fifo"));
  ASSERT_EQ(::mkfifo(at("fifo/.git").c_str(), 0600), 0);
  EXPECT_EQ(read_git_entry(at("fifo/.git")).kind, GitVerdict::No);
  EXPECT_EQ(read_git_entry(at("absent/.git")).kind, GitVerdict::No);
  // A loop of links is nothing git reads, and is told.
  fs::create_directory(at("loop"));
  fs::create_symlink(".git", at("loop/.git"));
  GitVerdict loop = read_git_entry(at("loop/.git"));
  EXPECT_EQ(loop.kind, GitVerdict::Unreadable);
  EXPECT_EQ(loop.error, ELOOP);
}

// Where a `.git` leads to no repository, git tests the directory holding it
// as a bare one, unless it is a file git refuses: then git stops there.
// Each row was run with the host's git 2.39 in a bare-shaped directory
// (`git -C dir rev-parse --absolute-git-dir` names the directory, or fails).
TEST_F(GitRules, GitFallsBackToTheBareTestWhereItsGitLeadsToNone) {
  struct Row {
    const char* why;
    std::function<void(GitRules&, const std::string&)> make;
    GitVerdict::Kind expected;
    bool falls_back;
  };
  auto git_file = [](std::string text) {
    return
        [text](GitRules& self, const std::string& dot_git) { self.file(dot_git.substr(self.root().size() + 1), text); };
  };
  std::vector<Row> rows = {
      {"no .git", [](GitRules&, const std::string&) {}, GitVerdict::No, true},
      {"a link to nothing", [](GitRules&, const std::string& dot_git) { fs::create_symlink("nothing", dot_git); },
       GitVerdict::No, true},
      {"an empty directory (another sandbox's placeholder)",
       [](GitRules&, const std::string& dot_git) { fs::create_directory(dot_git); }, GitVerdict::No, true},
      {"a directory whose common directory is a link to nothing",
       [](GitRules& self, const std::string& dot_git) {
         std::string name = dot_git.substr(self.root().size() + 1);
         self.git_directory(name);
         fs::create_symlink("nothing", dot_git + "-common");
         self.file(name + "/commondir", "../.git-common\n");
       },
       GitVerdict::No, true},
      {"a FIFO", [](GitRules&, const std::string& dot_git) { ASSERT_EQ(::mkfifo(dot_git.c_str(), 0600), 0); },
       GitVerdict::No, true},
      {"a loop of links", [](GitRules&, const std::string& dot_git) { fs::create_symlink(".git", dot_git); },
       GitVerdict::Unreadable, true},
      {"a git directory",
       [](GitRules& self, const std::string& dot_git) { self.git_directory(dot_git.substr(self.root().size() + 1)); },
       GitVerdict::Yes, false},
      {"a file git refuses", git_file("junk\n"), GitVerdict::No, false},
      {"a file naming nothing", git_file("gitdir: nothing\n"), GitVerdict::No, false},
      {"a file too large", git_file("gitdir: x" + std::string((1u << 20), '\n')), GitVerdict::No, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string name = "t" + std::to_string(i);
    git_directory(name);
    rows[i].make(*this, at(name + "/.git"));
    GitVerdict verdict = read_git_entry(at(name + "/.git"));
    EXPECT_EQ(verdict.kind, rows[i].expected) << rows[i].why;
    EXPECT_EQ(verdict.falls_back, rows[i].falls_back) << rows[i].why;
  }
}

// Where the test reads less than git (a bound on what it reads, a read
// error), the path counts as a repository: never as none.
TEST_F(GitRules, WhereTheTestReadsLessThanGitItTakesTheSafeSide) {
  git_directory("common");
  struct Row {
    const char* why;
    std::string commondir;
    GitVerdict::Kind expected;
    std::optional<std::string> common;
  };
  std::string common = at("common");
  for (const Row& row : {
           // Git drops the line ends, and resolves "." parts without a
           // length limit: both checked with git 2.39.
           Row{"padded past PATH_MAX with line ends", "../common" + std::string(5000, '\n'), GitVerdict::Yes, common},
           Row{"padded with \"/.\" past PATH_MAX",
               "../common" +
                   [] {
                     std::string dots;
                     for (int i = 0; i < 3000; ++i) dots += "/.";
                     return dots;
                   }(),
               GitVerdict::Yes, common},
           // Past the bound the test cannot tell what git resolves: the
           // git directory itself stands for it.
           Row{"past the bound, naming what cannot be read", std::string(5000, 'x'), GitVerdict::Yes, ""},
           // A NUL within the bound ends the path whatever follows.
           Row{"a NUL, then a long tail", "../missing" + std::string(1, '\0') + std::string(5000, 'x'), GitVerdict::No,
               std::nullopt},
           Row{"within the bound, naming nothing", "../missing\n", GitVerdict::No, std::nullopt},
       }) {
    fs::remove_all(at("g"));
    file("g/HEAD", "ref: refs/heads/main\n");
    file("g/commondir", row.commondir);
    GitVerdict verdict = test_git_directory(at("g"));
    EXPECT_EQ(verdict.kind, row.expected) << row.why;
    std::optional<std::string> expected = row.common;
    if (expected && expected->empty()) expected = at("g");
    EXPECT_EQ(common_directory(at("g")), expected) << row.why;
  }

  // A `.git` file is read within a bound: past it, what was read decides
  // (git could open no longer path), and a file of a megabyte costs no
  // more than that.
  git_directory("store.git");
  file("w/.git", "gitdir: ../store.git" + std::string((1u << 20) - 21, '\n') + "x");
  GitVerdict padded = read_git_entry(at("w/.git"));
  EXPECT_EQ(padded.kind, GitVerdict::Yes);
  EXPECT_EQ(padded.git_directory, at("store.git"));

  // What this process may not read, git run by another user may: a
  // `commondir`, or a common directory it may not search.
  git_directory("locked");
  file("locked/commondir", "../common\n");
  ASSERT_EQ(::chmod(at("locked/commondir").c_str(), 0), 0);
  git_directory("shut");
  ASSERT_EQ(::chmod(at("shut/refs").c_str(), 0), 0);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  auto seen = testing_support::as_other_user([&] {
    std::string text;
    for (const char* name : {"locked", "shut"}) {
      GitVerdict verdict = test_git_directory(at(name));
      text += std::string(name) + " " + std::to_string(verdict.kind) + " " + verdict.where.substr(root().size()) + "\n";
    }
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "locked 2 /locked/commondir\nshut 2 /shut/refs\n") << *seen;
}

TEST_F(GitRules, CommonDirectoryFollowsCommondirAsGitDoes) {
  git_directory("main/.git");
  fs::create_directories(at("main/.git/worktrees/tree"));
  file("main/.git/worktrees/tree/commondir", "../..\n");
  EXPECT_EQ(common_directory(at("main/.git/worktrees/tree")), at("main/.git"));
  EXPECT_EQ(common_directory(at("main/.git")), at("main/.git"));
  file("abs/commondir", std::string(at("main/.git")) + std::string("\0tail\r\n", 7));
  EXPECT_EQ(common_directory(at("abs")), at("main/.git"));
  file("nowhere/commondir", "../missing\n");
  EXPECT_EQ(common_directory(at("nowhere")), std::nullopt);
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
