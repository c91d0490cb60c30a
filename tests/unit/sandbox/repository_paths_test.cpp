// The git repositories a run keeps read-only inside its writable paths: how
// a `.git` file is read, and what the bounded search finds.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/runner/repository_paths.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::runner {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirectory;

TEST(GitFileTarget, ReadsTheGitdirLineAsGitDoes) {
  struct Row {
    const char* text;
    std::optional<std::string> expected;
  };
  for (const Row& row : {
           Row{"gitdir: /srv/store\n", "/srv/store"},
           Row{"gitdir: ../.gitstore", "../.gitstore"},
           Row{"gitdir: .gitstore\r\n\n", ".gitstore"},
           Row{"gitdir:  spaced name", " spaced name"},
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
  EXPECT_EQ(git_file_target(std::string_view("gitdir: /a\0/b", 14)), std::nullopt);
}

/// Repositories laid out in a scratch directory, searched as a run does.
class FoundRepositories : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(at("w")); }

  std::string at(const std::string& name) const { return scratch_.path() + "/" + name; }

  /// A git directory at `name`: what a host git recognises.
  void git_directory(const std::string& name) {
    fs::create_directories(at(name + "/hooks"));
    std::ofstream(at(name + "/HEAD")) << "ref: refs/heads/main\n";
  }
  void file(const std::string& name, const std::string& text) { std::ofstream(at(name)) << text; }

  std::vector<std::string> found(std::vector<PathAccess> paths, const SearchBounds& bounds = {},
                                 const std::string& workspace = "w") {
    RunnerConfig config;
    config.workspace = at(workspace);
    for (PathAccess& entry : paths) entry.path = at(entry.path);
    config.paths = std::move(paths);
    std::vector<std::string> result = repository_paths(config, bounds);
    // Relative to the scratch directory, in a stable order.
    for (std::string& path : result) path = path.substr(scratch_.path().size() + 1);
    std::sort(result.begin(), result.end());
    return result;
  }

  ScratchDirectory scratch_;
};

TEST_F(FoundRepositories, EachRepositoryInsideAWritablePathIsFound) {
  git_directory("w/.git");
  git_directory("w/vendor/lib/.git");
  git_directory("w/a/b/c/d/.git");
  git_directory("other/.git");
  git_directory("other/sub/.git");
  // Inside a repository's own directory nothing more is looked for.
  git_directory("w/.git/modules/m");
  fs::create_directories(at("w/.git/modules/m/.git"));
  EXPECT_EQ(found({{"w", true}, {"other", true}}), (std::vector<std::string>{"other/.git", "other/sub/.git", "w/.git",
                                                                             "w/a/b/c/d/.git", "w/vendor/lib/.git"}));
  EXPECT_EQ(found({{"w", false}, {"other", true}}), (std::vector<std::string>{"other/.git", "other/sub/.git"}));
  // An explicit writable entry lifts the protection of that path only.
  EXPECT_EQ(found({{"w", true}, {"w/vendor/lib/.git", true}}), (std::vector<std::string>{"w/.git", "w/a/b/c/d/.git"}));
}

TEST_F(FoundRepositories, TheGitDirectoryAFileOrLinkNamesIsFoundWhereItIsWritable) {
  git_directory("w/.gitstore");
  file("w/.git", "gitdir: .gitstore\n");
  // A submodule's file names its git directory relative to itself.
  git_directory("w/.gitstore/modules/sub");
  fs::create_directory(at("w/sub"));
  file("w/sub/.git", "gitdir: ../.gitstore/modules/sub\n");
  // A worktree's git directory names the main one's as its common directory.
  git_directory("w/main/.git");
  git_directory("w/main/.git/worktrees/tree");
  file("w/main/.git/worktrees/tree/commondir", "../..\n");
  fs::create_directory(at("w/wt"));
  file("w/wt/.git", "gitdir: " + at("w/main/.git/worktrees/tree") + "\n");
  git_directory("stores/tree-store");
  file("stores/tree-store/commondir", (at("w/common") + "\n").c_str());
  git_directory("w/common");
  fs::create_directory(at("w/tree"));
  file("w/tree/.git", "gitdir: " + at("stores/tree-store") + "\n");
  // A link named `.git`, and a git directory reached through a link.
  git_directory("w/linked-store");
  fs::create_directory(at("w/linked"));
  fs::create_directory_symlink("../linked-store", at("w/linked/.git"));
  git_directory("w/real-store");
  fs::create_directory_symlink("real-store", at("w/store-link"));
  fs::create_directory(at("w/through"));
  file("w/through/.git", "gitdir: ../store-link\n");

  std::vector<std::string> expected = {"w/.git",       "w/.gitstore", "w/common",       "w/linked-store", "w/main/.git",
                                       "w/real-store", "w/sub/.git",  "w/through/.git", "w/tree/.git",    "w/wt/.git"};
  EXPECT_EQ(found({{"w", true}}), expected);
  // The store outside is not writable; the common directory it names is.
  expected.insert(expected.begin(), "stores/tree-store");
  EXPECT_EQ(found({{"w", true}, {"stores", true}}), expected);
}

TEST_F(FoundRepositories, AReadOnlyWorkspaceStillProtectsTheGitDirectoryItNames) {
  git_directory("store/repo");
  file("w/.git", "gitdir: ../store/repo\n");
  EXPECT_EQ(found({{"store", true}}), std::vector<std::string>{"store/repo"});
}

TEST_F(FoundRepositories, WhatDoesNotNameAGitDirectoryAddsNothing) {
  fs::create_directories(at("w/src"));
  fs::create_directories(at("w/empty"));
  git_directory("w/dir-file");
  for (const auto& [where, text] : std::vector<std::pair<std::string, std::string>>{
           {"a", "gitdir: ../src\n"},          // no HEAD: not a git directory
           {"b", "gitdir: ../missing\n"},      // nothing there
           {"c", "gitdir:../dir-file\n"},      // not the line git reads
           {"d", "gitdir: ../dir-file/HEAD"},  // a file
           {"e", "gitdir: " + std::string(5000, 'x')},
       }) {
    fs::create_directory(at("w/" + where));
    file("w/" + where + "/.git", text);
  }
  fs::create_directory(at("w/f"));
  fs::create_directory_symlink("../missing", at("w/f/.git"));
  fs::create_directory(at("w/g"));
  ASSERT_EQ(::mkfifo(at("w/g/.git").c_str(), 0600), 0);
  // A commondir that names something else than a git directory.
  git_directory("w/h/.git");
  file("w/h/.git/commondir", "../../src\n");
  EXPECT_EQ(found({{"w", true}}),
            (std::vector<std::string>{"w/a/.git", "w/b/.git", "w/c/.git", "w/d/.git", "w/e/.git", "w/h/.git"}));
}

TEST_F(FoundRepositories, TheSearchKeepsToItsBoundsAndDoesNotFollowLinks) {
  git_directory("w/one/two/three/.git");
  git_directory("elsewhere/.git");
  fs::create_directory_symlink(at("elsewhere"), at("w/link"));
  EXPECT_EQ(found({{"w", true}}), std::vector<std::string>{"w/one/two/three/.git"});
  EXPECT_EQ(found({{"w", true}}, {.depth = 3}), std::vector<std::string>{"w/one/two/three/.git"});
  EXPECT_EQ(found({{"w", true}}, {.depth = 2}), std::vector<std::string>{});

  // Shallower first: the entry bound cuts off what lies deeper.
  git_directory("x/.git");
  for (int i = 0; i < 50; ++i) git_directory("x/big/" + std::to_string(i) + "/.git");
  EXPECT_EQ(found({{"x", true}}).size(), 51u);
  EXPECT_EQ(found({{"x", true}}, {.depth = 8, .entries = 2}), std::vector<std::string>{"x/.git"});
  EXPECT_EQ(found({{"x", true}}, {.depth = 8, .entries = 101}).size(), 50u);
  EXPECT_EQ(found({{"x", true}}, {.depth = 8, .entries = 102}).size(), 51u);
}

}  // namespace
}  // namespace tarvick::sandbox::runner
