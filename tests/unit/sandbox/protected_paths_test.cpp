// The workspace paths that stay read-only inside a writable root: which ones
// a configuration must cover, and how a run holds them on the host.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/runner/protected_paths.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::runner {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirectory;

// Checks which paths inside writable roots need protection and how a run holds them on the host.
// protected_paths gives the four fixed names under the workspace, repository_paths searches for
// git directories, and git_file_target reads the line by which a `.git` file names a directory
// elsewhere. ProtectedPaths::prepare takes lists of paths and holds them until release or the end
// of the object's life, with an empty directory made for a fixed name that is absent. The fixtures
// work on real files in a scratch directory.
TEST(ProtectedPathsOf, EachWritablePathAboveTheWorkspaceProtectsItsFourNames) {
  const std::vector<std::string> all = {"/w/.git", "/w/.agents", "/w/.codex", "/w/.claude"};
  struct Row {
    const char* why;
    std::vector<PathAccess> paths;
    std::vector<std::string> expected;
    const char* workspace = "/w";
  };
  // A writable path counts when it is the workspace or above it, by whole components after
  // normalising: `/x/../w/./` is /w, while /wx merely begins with the same letters. Only a
  // writable entry for exactly a protected path lifts it, so /w/.agents/scratch lifts nothing.
  for (const Row& row : {
           Row{"the workspace itself", {{"/w", true}}, all},
           Row{"the workspace, written lexically", {{"/x/../w/./", true}}, all},
           Row{"the file system root", {{"/", true}}, all},
           Row{"a parent of the workspace", {{"/w", true}}, {"/w/p/.git", "/w/p/.agents", "/w/p/.codex", "/w/p/.claude"},
               "/w/p"},
           Row{"only read access", {{"/w", false}}, {}},
           Row{"a sibling that shares the prefix", {{"/wx", true}}, {}},
           Row{"only a path inside the workspace", {{"/w/out", true}}, {}},
           Row{"a path inside a protected one", {{"/w", true}, {"/w/.agents/scratch", true}}, all},
           Row{"an explicit writable entry lifts one", {{"/w", true}, {"/w/.git", true}},
               {"/w/.agents", "/w/.codex", "/w/.claude"}},
           Row{"an explicit read entry does not", {{"/w", true}, {"/w/.claude", false}}, all},
       }) {
    RunnerConfig config;
    config.workspace = row.workspace;
    config.paths = row.paths;
    EXPECT_EQ(protected_paths(config), row.expected) << row.why;
  }
}

class HeldPaths : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return scratch_.path() + "/" + name; }
  // symlink_status looks at the name itself, so a link whose target is gone still counts as
  // existing, and the overload with an error code does not throw.
  bool exists(const std::string& name) const {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(at(name), ignored));
  }

  ScratchDirectory scratch_;
};

TEST_F(HeldPaths, AnAbsentPathGetsAPlaceholderThatGoesWithTheRun) {
  fs::create_directory(at(".git"));
  std::ofstream(at(".git/HEAD")) << "ref: refs/heads/main\n";
  {
    auto held = ProtectedPaths::prepare({at(".git"), at(".codex")});
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->paths(), (std::vector<std::string>{at(".git"), at(".codex")}));
    EXPECT_TRUE(fs::is_directory(at(".codex")));
    EXPECT_TRUE(fs::is_empty(at(".codex")));
  }
  EXPECT_FALSE(exists(".codex"));
  EXPECT_TRUE(fs::exists(at(".git/HEAD")));
}

TEST_F(HeldPaths, APlaceholderFilledFromOutsideStays) {
  auto held = ProtectedPaths::prepare({at(".agents")});
  ASSERT_TRUE(held.has_value()) << held.error().message();
  // The server records its sessions there while the sandbox runs.
  fs::create_directories(at(".agents/tarvick/sessions"));
  // Release removes a placeholder only while it is empty, so what was written in the meantime is
  // not lost.
  held->release();
  EXPECT_TRUE(fs::is_directory(at(".agents/tarvick/sessions")));
}

TEST_F(HeldPaths, APlaceholderAnotherRunStillBindsStaysForIt) {
  auto first = ProtectedPaths::prepare({at(".claude")});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = ProtectedPaths::prepare({at(".claude")});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The first run made the directory and finds it empty, but that is not enough to remove it while
  // the second holds it.
  first->release();
  EXPECT_TRUE(fs::is_directory(at(".claude")));
  second->release();
  // The second run found it and did not make it; it is left, empty.
  EXPECT_TRUE(fs::is_directory(at(".claude")));
}

TEST_F(HeldPaths, AFileIsBoundAsItIs) {
  std::ofstream(at(".git")) << "gitdir: /elsewhere\n";
  {
    auto held = ProtectedPaths::prepare({at(".git")});
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->paths(), std::vector<std::string>{at(".git")});
  }
  EXPECT_TRUE(fs::is_regular_file(at(".git")));
}

TEST_F(HeldPaths, LinksAreRefusedAndNothingIsCreated) {
  fs::create_directories(at("real/p"));
  fs::create_directory(at("elsewhere"));
  fs::create_directory_symlink(at("elsewhere"), at(".claude"));
  fs::create_directory_symlink(at("real"), at("link"));

  auto final_link = ProtectedPaths::prepare({at(".claude")});
  ASSERT_FALSE(final_link.has_value());
  EXPECT_EQ(final_link.error().message(), "protected path '" + at(".claude") + "' is a symbolic link");

  // The error names the link on the way as well as the path asked for. The refusal has to come
  // before anything is made, or the placeholder would appear in real/p.
  auto through_link = ProtectedPaths::prepare({at("link/p/.git")});
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().message(),
            "protected path '" + at("link/p/.git") + "' passes through the symbolic link '" + at("link") + "'");
  EXPECT_FALSE(exists("real/p/.git"));
}

TEST_F(HeldPaths, APathTheLauncherCannotCreateIsLeftOut) {
  if (::geteuid() == 0) {
    // Root writes anywhere but on a read-only file system; the refusal by
    // permission is for ordinary users only. A missing parent shows the
    // other refusal: a system error.
    auto missing = ProtectedPaths::prepare({at("absent/.git")});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "cannot protect '" + at("absent/.git") + "': No such file or directory (os error 2)");
    return;
  }
  fs::create_directory(at("locked"));
  // Read and execute permission let the launcher look the name up but not create an entry.
  fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  auto held = ProtectedPaths::prepare({at("locked/.git")});
  // Put back before the assertions, since a failing ASSERT returns from the test and would leave
  // the directory locked.
  fs::permissions(at("locked"), fs::perms::owner_all);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(held->paths().empty());
}

TEST(GitFileTarget, ReadsTheGitdirLineAsGitDoes) {
  struct Row {
    const char* text;
    std::optional<std::string> expected;
  };
  // The text must start with `gitdir: ` exactly, in lower case and with a space; the rest is the
  // name, so a second space is kept. Newlines and carriage returns at the end are dropped, and if
  // nothing remains there is no target.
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
  // The explicit length takes in the NUL; a plain C string would end at /a and look like a good
  // path.
  EXPECT_EQ(git_file_target(std::string_view("gitdir: /a\0/b", 14)), std::nullopt);
}

/// Repositories laid out in a scratch directory, searched as a run does.
class FoundRepositories : public HeldPaths {
 protected:
  void SetUp() override { fs::create_directory(at("w")); }

  /// A git directory at `name`: what a host git recognises.
  void git_directory(const std::string& name) {
    // Making hooks also makes the git directory and its parents. HEAD matters to the search: a
    // directory without it is not taken for a git directory.
    fs::create_directories(at(name + "/hooks"));
    std::ofstream(at(name + "/HEAD")) << "ref: refs/heads/main\n";
  }
  void file(const std::string& name, const std::string& text) { std::ofstream(at(name)) << text; }

  // Takes paths relative to the scratch directory and gives the results back the same way. The
  // workspace is set apart from `paths` and is not writable unless it is listed there too.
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
  // From w/sub this leads to w/.gitstore/modules/sub, which is not expected by itself because it
  // lies inside w/.gitstore, which is.
  file("w/sub/.git", "gitdir: ../.gitstore/modules/sub\n");
  // A worktree's git directory names the main one's as its common directory.
  git_directory("w/main/.git");
  git_directory("w/main/.git/worktrees/tree");
  // Two levels up from w/main/.git/worktrees/tree is w/main/.git.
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
  // The target is relative to the link's own directory, so it means w/linked-store. That store is
  // expected below; the link itself is not.
  fs::create_directory_symlink("../linked-store", at("w/linked/.git"));
  git_directory("w/real-store");
  fs::create_directory_symlink("real-store", at("w/store-link"));
  fs::create_directory(at("w/through"));
  // The name leads through a link, and the directory it reaches, w/real-store, is what gets
  // reported.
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
  // The workspace w is not among the paths, yet its `.git` file is read: `../store/repo` from w is
  // store/repo, which is writable. w/.git itself is not reported, since no writable path covers
  // it.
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
  // Opening a pipe that has no writer can block, so the search has to pass it by without waiting
  // for one.
  ASSERT_EQ(::mkfifo(at("w/g/.git").c_str(), 0600), 0);
  // A commondir that names something else than a git directory.
  git_directory("w/h/.git");
  // From w/h/.git this is w/src, which has no HEAD; w/h/.git is still found for itself.
  file("w/h/.git/commondir", "../../src\n");
  // The `.git` files are reported whatever they contain; it is their targets that add nothing. The
  // broken link in w/f and the pipe in w/g are not reported at all.
  EXPECT_EQ(found({{"w", true}}),
            (std::vector<std::string>{"w/a/.git", "w/b/.git", "w/c/.git", "w/d/.git", "w/e/.git", "w/h/.git"}));
}

TEST_F(FoundRepositories, TheSearchKeepsToItsBoundsAndDoesNotFollowLinks) {
  git_directory("w/one/two/three/.git");
  git_directory("elsewhere/.git");
  fs::create_directory_symlink(at("elsewhere"), at("w/link"));
  EXPECT_EQ(found({{"w", true}}), std::vector<std::string>{"w/one/two/three/.git"});
  // Depth counts the directories below the writable path: one, two and three make 3, and the
  // `.git` in the last is found. With 2 the search ends before looking into three.
  EXPECT_EQ(found({{"w", true}}, {.depth = 3}), std::vector<std::string>{"w/one/two/three/.git"});
  EXPECT_EQ(found({{"w", true}}, {.depth = 2}), std::vector<std::string>{});

  // Shallower first: the entry bound cuts off what lies deeper.
  git_directory("x/.git");
  // x holds 2 entries, `.git` and big; big holds 50, and each of those one `.git`, so the tree has
  // 2 + 50 + 50 = 102 entries. A bound of 101 therefore misses just one repository, and 102
  // reaches all 51.
  for (int i = 0; i < 50; ++i) git_directory("x/big/" + std::to_string(i) + "/.git");
  EXPECT_EQ(found({{"x", true}}).size(), 51u);
  EXPECT_EQ(found({{"x", true}}, {.depth = 8, .entries = 2}), std::vector<std::string>{"x/.git"});
  EXPECT_EQ(found({{"x", true}}, {.depth = 8, .entries = 101}).size(), 50u);
  EXPECT_EQ(found({{"x", true}}, {.depth = 8, .entries = 102}).size(), 51u);
}

TEST_F(HeldPaths, AFoundPathIsHeldWithoutAPlaceholderAndGoneOrLinkedIsLeftOut) {
  fs::create_directories(at("vendor/.git"));
  fs::create_directory(at("moved"));
  fs::create_directory_symlink(at("moved"), at("link"));
  fs::create_directories(at("moved/.git"));
  {
    // The first list may get placeholders; the second is held only where something exists. `.git`
    // stands in both and is kept once, by its placeholder. In the second list link/.git is left
    // out without an error, where the first list would refuse a path through a link.
    auto held = ProtectedPaths::prepare(
        {at(".git")}, {at(".git"), at("vendor/.git"), at("gone/.git"), at("absent/.git"), at("link/.git")});
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->paths(), (std::vector<std::string>{at(".git"), at("vendor/.git")}));
  }
  EXPECT_FALSE(exists(".git"));
  EXPECT_FALSE(exists("absent"));
  EXPECT_TRUE(fs::is_directory(at("vendor/.git")));
}

}  // namespace
}  // namespace tarvick::sandbox::runner
