// The git repositories a run keeps read-only inside its writable paths: what
// the bounded search finds, in every form git takes for a repository, and
// what it cannot read.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "git_layout.hpp"
#include "other_user.hpp"
#include "sandbox/git_protection/paths.hpp"
#include "sandbox/git_protection/search.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

namespace fs = std::filesystem;

/// Repositories laid out in a scratch directory, searched as a run does.
class FoundRepositories : public ::testing::Test, protected testing_support::GitLayout {
 protected:
  void SetUp() override { fs::create_directory(at("w")); }

  runner::RunnerConfig config_of(std::vector<runner::PathAccess> paths, const std::string& workspace = "w") const {
    runner::RunnerConfig config;
    config.workspace = at(workspace);
    for (runner::PathAccess& entry : paths) entry.path = at(entry.path);
    config.paths = std::move(paths);
    return config;
  }

  RepositoryScan scan(std::vector<runner::PathAccess> paths, const std::vector<RememberedPath>& remembered = {},
                      const SearchBounds& bounds = {}) const {
    return scan_repositories(config_of(std::move(paths)), remembered, std::nullopt, bounds);
  }

  std::string relative(const std::string& path) const { return path.substr(root().size() + 1); }

  /// The paths to bind, relative to the scratch directory, in a stable order.
  std::vector<std::string> found(std::vector<runner::PathAccess> paths, const SearchBounds& bounds = {}) {
    return sorted(scan(std::move(paths), {}, bounds).paths);
  }
  std::vector<std::string> sorted(const std::vector<RepositoryPath>& paths) const {
    std::vector<std::string> result;
    for (const RepositoryPath& path : paths) result.push_back(relative(path.path));
    std::sort(result.begin(), result.end());
    return result;
  }

  /// A notice's text with the scratch directory shown as "S".
  std::string shown(std::string notice) const {
    for (std::size_t at = notice.find(root()); at != std::string::npos; at = notice.find(root())) {
      notice.replace(at, root().size(), "S");
    }
    return notice;
  }
  std::vector<std::string> notices(const RepositoryScan& scanned) const {
    std::vector<std::string> result;
    for (const std::string& notice : scanned.notices) result.push_back(shown(notice));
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
  // Git takes none of them for a repository, so none is bound or counted;
  // the git directory they would name is a bare repository of its own.
  EXPECT_EQ(found({{"w", true}}), std::vector<std::string>{"w/dir-file"});
}

TEST_F(FoundRepositories, ABareRepositoryIsFoundAndBoundWhole) {
  // A directory git takes for a bare repository when it runs there, with
  // what a cell would put into it.
  git_directory("w/src");
  file("w/src/config", "[core]\n\tpager = ./planted\n");
  git_directory("w/src/inner/.git");
  // A working tree's `.git` comes first: the directory itself is no bare
  // repository to git then.
  git_directory("w/tree/.git");
  for (const char* part : {"HEAD", "objects/x", "refs/x"}) file(std::string("w/tree/") + part, "");
  // Only the shape counts, not the name; a HEAD alone is none.
  git_directory("w/data/archive.bin");
  file("w/notes/HEAD", "ref: refs/heads/main\n");
  RepositoryScan scanned = scan({{"w", true}});
  EXPECT_EQ(sorted(scanned.paths), (std::vector<std::string>{"w/data/archive.bin", "w/src", "w/tree/.git"}));
  // What lies inside a bare one is protected with it, and found to be told.
  EXPECT_EQ(std::count(scanned.found.begin(), scanned.found.end(),
                       RepositoryPath{at("w/src/inner/.git"), Placeholder::None, GitPathKind::Repository}),
            1);

  // A writable path that has the shape is not bound whole (it is the
  // writable path): what git reads first there is, what lies inside it is
  // still searched, and the gap is told.
  git_directory("other");
  git_directory("other/nested/.git");
  scanned = scan({{"other", true}});
  EXPECT_EQ(sorted(scanned.paths), (std::vector<std::string>{"other/HEAD", "other/hooks", "other/nested/.git"}));
  EXPECT_EQ(sorted(scanned.found),
            (std::vector<std::string>{"other", "other/HEAD", "other/hooks", "other/nested/.git"}));
  // The gap names only what is bound: what does not exist, or what the
  // bound of mounts left out, is not.
  auto gap = [](const std::string& kept) {
    return "git repository S/other is itself a writable path: " + kept +
           " kept read-only, so check its hooks and configuration before running git there";
  };
  struct Row {
    const char* why;
    SearchBounds bounds;
    std::vector<std::string> notices;
  };
  for (const Row& row : {
           Row{"what exists", {}, {gap("only its HEAD and hooks are")}},
           Row{"one mount",
               {.mounts = 1},
               {"git repository search in S/other stopped at 1 git directories, hooks directories and includes: "
                "those beyond it are not protected",
                gap("only its HEAD is")}},
           Row{"no mount",
               {.mounts = 0},
               {"git repository search in S/other stopped at 0 git directories, hooks directories and includes: "
                "those beyond it are not protected",
                gap("none of its files is")}},
       }) {
    EXPECT_EQ(notices(scan({{"other", true}}, {}, row.bounds)), row.notices) << row.why;
  }
  file("other/config.worktree", "");
  file("other/commondir", ".\n");
  EXPECT_EQ(notices(scan({{"other", true}})),
            std::vector<std::string>{gap("only its HEAD, config.worktree, commondir and hooks are")});
}

TEST_F(FoundRepositories, GitsFallbackToABareRepositoryIsTheSearchs) {
  // Each directory here has the shape of a bare repository, and a `.git`
  // git takes for none: git then tests the directory itself.
  auto bare = [&](const std::string& name) {
    git_directory(name);
    file(name + "/config", "[core]\n\tfsmonitor = ./planted\n");
  };
  // A `.git` link an earlier start protected, re-pointed at nothing.
  bare("w/lib");
  fs::create_symlink("nothing", at("w/lib/.git"));
  // A `.git` directory whose common directory is a link to nothing.
  bare("w/linked");
  git_directory("w/linked/.git");
  fs::create_symlink("nothing", at("w/common-link"));
  file("w/linked/.git/commondir", "../../common-link\n");
  // An empty `.git`, as another sandbox's placeholder is.
  bare("w/held");
  fs::create_directory(at("w/held/.git"));
  // A `.git` file git refuses stops git there: no fallback.
  bare("w/refused");
  file("w/refused/.git", "junk\n");
  std::vector<RememberedPath> remembered = {{at("w/lib/.git"), 1, 1, at("w/store"), GitPathKind::Repository},
                                            {at("w/linked/.git"), 2, 2, std::nullopt, GitPathKind::Repository}};
  RepositoryScan scanned = scan({{"w", true}}, remembered);
  EXPECT_EQ(sorted(scanned.paths), (std::vector<std::string>{"w/held", "w/lib", "w/linked"}));

  // Found first as remembered: past the bound, they are bound all the same.
  for (int i = 0; i < 3; ++i) git_directory("w/a" + std::to_string(i) + "/.git");
  scanned = scan({{"w", true}}, remembered, {.repositories = 2});
  std::vector<std::string> paths = sorted(scanned.paths);
  EXPECT_TRUE(std::find(paths.begin(), paths.end(), "w/lib") != paths.end());
  EXPECT_TRUE(std::find(paths.begin(), paths.end(), "w/linked") != paths.end());

  // The workspace itself, its `.git` another server's placeholder: its
  // HEAD, config and hooks are kept read-only, and so is the program its
  // configuration names, and the gap is told.
  fs::remove_all(at("w"));
  bare("w");
  fs::create_directory(at("w/.git"));
  scanned = scan({{"w", true}});
  EXPECT_EQ(sorted(scanned.paths), (std::vector<std::string>{"w/HEAD", "w/config", "w/hooks", "w/planted"}));
  EXPECT_EQ(notices(scanned), std::vector<std::string>{
                                  "git repository S/w is itself a writable path: only its HEAD, config and hooks are "
                                  "kept read-only, so check its hooks and configuration before running git there"});
}

TEST_F(FoundRepositories, DecoysThatGitTakesForNoRepositoryCountForNothing) {
  for (int i = 0; i < 40; ++i) fs::create_directories(at("w/decoy" + std::to_string(i) + "/.git"));
  for (int i = 0; i < 40; ++i) file("w/head" + std::to_string(i) + "/HEAD", "ref: refs/heads/main\n");
  // A directory named `.git` that is no repository may hide one.
  git_directory("w/decoy0/.git/hidden/.git");
  git_directory("w/deep/er/real/.git");
  RepositoryScan scanned = scan({{"w", true}}, {}, {.repositories = 2});
  EXPECT_EQ(sorted(scanned.paths), (std::vector<std::string>{"w/decoy0/.git/hidden/.git", "w/deep/er/real/.git"}));
  EXPECT_EQ(notices(scanned), std::vector<std::string>{});
}

TEST_F(FoundRepositories, TheWorkspacesOwnRepositoryIsFixedInPlace) {
  git_directory("stores/repo");
  file("w/.git", "gitdir: ../stores/repo\n");
  file("stores/repo/config",
       "[core]\nhooksPath = .hooks/_\n[include]\npath = ../../w/config/git/shared.inc\npath = ../../w/top.inc\n");
  fs::create_directories(at("w/.hooks/_"));
  file("w/config/git/shared.inc", "");
  file("w/top.inc", "");
  // With the workspace and the store writable, each path the repository
  // reads from below a writable path keeps its place: the topmost
  // directory on its way is bound too.
  EXPECT_EQ(found({{"w", true}, {"stores", true}}),
            (std::vector<std::string>{"stores/repo", "w/.git", "w/.hooks", "w/config", "w/top.inc"}));
  // A writable path above the workspace: the directory that holds the
  // workspace is not bound, which would make the workspace read-only.
  fs::create_directory(at("w/inner"));
  file("w/inner/.git", "gitdir: ../../stores/repo\n");
  runner::RunnerConfig config;
  config.workspace = at("w/inner");
  config.paths = {{at("w"), true}, {at("stores"), true}};
  std::vector<std::string> paths;
  for (const RepositoryPath& path : scan_repositories(config, {}, std::nullopt).paths) {
    paths.push_back(relative(path.path));
  }
  std::sort(paths.begin(), paths.end());
  // Its hooks path, relative to its working tree, would have w/inner
  // anchored: it gets its placeholder only. The repository of `w` is found
  // as any other, its paths bound where they are.
  EXPECT_EQ(paths, (std::vector<std::string>{"stores/repo", "w/.git", "w/.hooks/_", "w/config", "w/inner/.git",
                                             "w/inner/.hooks", "w/top.inc"}));
  // A nested repository's paths are not anchored: they are bound where
  // they are, and a move is told at the next start.
  git_directory("x/vendor/lib/.git");
  file("x/vendor/lib/.git/config", "[core]\nhooksPath = tools/hooks\n");
  fs::create_directories(at("x/vendor/lib/tools/hooks"));
  fs::create_directory(at("x/ws"));
  config.workspace = at("x/ws");
  config.paths = {{at("x"), true}};
  paths.clear();
  for (const RepositoryPath& path : scan_repositories(config, {}, std::nullopt).paths) {
    paths.push_back(relative(path.path));
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"x/vendor/lib/.git", "x/vendor/lib/tools/hooks"}));
}

// No placeholder where other programs keep their files, bound read-only
// anyway, nor inside a repository's own git directory, bound whole; inside
// a `.git` that is no repository, one is made as anywhere else, or a cell
// would fill it and git would read it once that `.git` is a repository.
TEST_F(FoundRepositories, NoPlaceholderWhereOtherProgramsKeepTheirFiles) {
  git_directory("w/made/.git");
  file("w/made/.git/config",
       "[include]\npath = ../../.agents/tarvick/sessions/run/outputs/call-1.log\n"
       "path = ../../.claude/x.inc\npath = ../../.codex/deeper/y.inc\npath = extra.inc\n"
       "path = ../../other/.git/z.inc\npath = ../../absent.inc\npath = ../../fake/.git/f.inc\n"
       "path = ../../plain/.git/p.inc\n[core]\nhooksPath = .git/own-hooks\n");
  fs::create_directories(at("w/.agents/tarvick/sessions/run/outputs"));
  git_directory("w/other/.git");
  fs::create_directories(at("w/fake/.git"));
  fs::create_directories(at("w/plain"));
  std::vector<std::pair<std::string, Placeholder>> placeholders;
  for (const RepositoryPath& path : scan({{"w", true}}).paths) {
    if (path.placeholder != Placeholder::None) placeholders.emplace_back(relative(path.path), path.placeholder);
  }
  std::sort(placeholders.begin(), placeholders.end());
  EXPECT_EQ(placeholders, (std::vector<std::pair<std::string, Placeholder>>{{"w/absent.inc", Placeholder::File},
                                                                            {"w/fake/.git/f.inc", Placeholder::File},
                                                                            {"w/plain/.git", Placeholder::Directory}}));
}

TEST_F(FoundRepositories, WhatTheSearchCannotReadIsReported) {
  git_directory("w/vendor/lib/.git");
  fs::create_directories(at("w/hide"));
  fs::rename(at("w/vendor"), at("w/hide/vendor"));
  fs::permissions(at("w/hide"), fs::perms::owner_write | fs::perms::owner_exec);
  git_directory("w/locked/.git");
  fs::permissions(at("w/locked/.git"), fs::perms::none);
  // Deeper than the system can name in one path: each part 200 bytes.
  std::string deep = "w";
  {
    int fd = ::open(at("w").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < 22; ++level) {
      std::string part(200, static_cast<char>('a' + level));
      ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
      int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
      deep += "/" + part;
    }
    ::close(fd);
  }
  // The other user reaches all of it but what it may not read.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);

  auto seen = testing_support::as_other_user([&] {
    RepositoryScan scanned = scan({{"w", true}});
    std::string text;
    for (const UnreadablePath& path : scanned.unreadable) {
      text += shown(path.path).substr(0, 40) + " " + std::to_string(path.error) + "\n";
    }
    for (const RepositoryPath& path : scanned.paths) text += "bound " + relative(path.path) + "\n";
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(seen->find("S/w/hide " + std::to_string(EACCES) + "\n"), std::string::npos) << *seen;
  EXPECT_NE(seen->find("S/w/locked/.git/HEAD " + std::to_string(EACCES) + "\n"), std::string::npos) << *seen;
  EXPECT_NE(seen->find(" " + std::to_string(ENAMETOOLONG) + "\n"), std::string::npos) << *seen;
  // The safe side: a `.git` this process cannot read, git run by another
  // user may take for a repository, so it is bound.
  EXPECT_EQ(seen->substr(seen->find("bound")), "bound w/locked/.git\n") << *seen;
}

TEST_F(FoundRepositories, TheSearchKeepsToItsBoundsAndDoesNotFollowLinks) {
  // However deep a repository lies, the entries reach it.
  std::string deep = "w";
  for (int level = 0; level < 20; ++level) deep += "/d";
  git_directory(deep + "/.git");
  git_directory("elsewhere/.git");
  fs::create_directory_symlink(at("elsewhere"), at("w/link"));
  EXPECT_EQ(found({{"w", true}}), std::vector<std::string>{deep + "/.git"});
  EXPECT_EQ(found({{"w", true}}, {.entries = 22}), std::vector<std::string>{deep + "/.git"});
  EXPECT_EQ(found({{"w", true}}, {.entries = 21}), std::vector<std::string>{});

  // Shallower first: the entry bound cuts off what lies deeper.
  git_directory("x/.git");
  for (int i = 0; i < 50; ++i) git_directory("x/big/" + std::to_string(i) + "/.git");
  EXPECT_EQ(found({{"x", true}}).size(), 51u);
  EXPECT_EQ(found({{"x", true}}, {.entries = 2}), std::vector<std::string>{"x/.git"});
  EXPECT_EQ(found({{"x", true}}, {.entries = 101}).size(), 50u);
  EXPECT_EQ(found({{"x", true}}, {.entries = 102}).size(), 51u);
}

TEST_F(FoundRepositories, EachBoundReachedIsToldWithItsWritablePath) {
  git_directory("w/.git");
  fs::create_directories(at("w/a/b/c"));
  for (int i = 0; i < 1001; ++i) file("w/flood/" + std::to_string(i), "");
  git_directory("other/.git");
  // w: .git, a, flood; a: b; b: c; flood: 1001 files.
  constexpr std::size_t all_entries = 3 + 1 + 1 + 1001;
  auto reached = [](const char* root, const char* bound) {
    return std::string("git repository search in S/") + root + " stopped at " + bound +
           ": repositories beyond it are not protected";
  };
  struct Row {
    const char* why;
    SearchBounds bounds;
    std::vector<std::string> expected;
  };
  for (const Row& row : {
           Row{"within the bound", {.entries = all_entries}, {}},
           Row{"one entry more than the bound", {.entries = all_entries - 1}, {reached("w", "1,005 entries")}},
           Row{"the flood spends the bound", {.entries = 1000}, {reached("w", "1,000 entries")}},
       }) {
    // Each writable path has its own entries: the other is searched all the same.
    RepositoryScan scanned = scan({{"w", true}, {"other", true}}, {}, row.bounds);
    EXPECT_EQ(notices(scanned), row.expected) << row.why;
    std::vector<std::string> paths;
    for (const RepositoryPath& path : scanned.paths) paths.push_back(relative(path.path));
    EXPECT_EQ(paths, (std::vector<std::string>{"w/.git", "other/.git"})) << row.why;
  }
}

// The workspace's `.agents`, `.codex` and `.claude` are read-only in every
// sandbox, so no cell makes a repository there; the server's session
// records grow there with every session, and the search does not walk them.
TEST_F(FoundRepositories, TheWorkspacesReadOnlyFoldersAreNotSearched) {
  // Repositories the host put there, and one beside them.
  git_directory("p/w/.agents/tarvick/sessions/run/made/.git");
  git_directory("p/w/.codex/.git");
  git_directory("p/w/.claude/x/.git");
  git_directory("p/w/beside/.git");
  // Those of other directories are searched as any other.
  git_directory("p/w/sub/.agents/r/.git");
  git_directory("p/.claude/q/.git");
  struct Row {
    const char* why;
    std::vector<runner::PathAccess> paths;
    std::vector<std::string> expected;
  };
  for (const Row& row : {
           Row{"the workspace writable", {{"p/w", true}}, {"p/w/beside/.git", "p/w/sub/.agents/r/.git"}},
           Row{"a writable path above the workspace",
               {{"p", true}},
               {"p/.claude/q/.git", "p/w/beside/.git", "p/w/sub/.agents/r/.git"}},
           // A writable entry of its own lifts the protection: a cell can
           // write there, so it is searched.
           Row{"an explicit writable entry for one of them",
               {{"p/w", true}, {"p/w/.agents", true}},
               {"p/w/.agents/tarvick/sessions/run/made/.git", "p/w/beside/.git", "p/w/sub/.agents/r/.git"}},
           Row{"only that one writable", {{"p/w", false}, {"p/w/.claude", true}}, {"p/w/.claude/x/.git"}},
       }) {
    std::vector<runner::PathAccess> paths = row.paths;
    EXPECT_EQ(sorted(scan_repositories(config_of(std::move(paths), "p/w"), {}, std::nullopt).paths), row.expected)
        << row.why;
  }
}

// What the search reads of the files git reads to decide is bound for the
// whole start: a cell can link one large file thousands of times. A `.git`
// file git refuses at its first bytes costs those bytes; past the budget
// the search stops, and says so for each writable path it did not finish,
// naming the file that would pass it, while what an earlier start kept is
// bound all the same.
TEST_F(FoundRepositories, TheBytesReadAreBoundAndTheBoundIsTold) {
  git_directory("w/kept/lib/.git");
  git_directory("w/z/new/.git");
  git_directory("other/.git");
  // One file, linked as the `.git` of forty directories.
  file("decoy", "");
  for (int i = 0; i < 40; ++i) {
    fs::create_directory(at("w/d" + std::to_string(i)));
    fs::create_hard_link(at("decoy"), at("w/d" + std::to_string(i) + "/.git"));
  }
  std::vector<RememberedPath> remembered = {{at("w/kept/lib/.git"), 1, 1, std::nullopt, GitPathKind::Repository}};
  auto stopped = [](const char* root, const char* bound, const char* file) {
    return std::string("git repository search in S/") + root + " stopped at " + bound + " read, which S/" + file +
           " would pass: repositories beyond it are not protected";
  };
  // Which of the links is read first is the directory's order.
  auto any_link = [&](const RepositoryScan& scanned) {
    std::vector<std::string> result;
    for (const std::string& notice : notices(scanned)) {
      result.push_back(std::regex_replace(notice, std::regex("S/w/d[0-9]+/\\.git"), "S/w/dN/.git"));
    }
    return result;
  };
  struct Row {
    const char* why;
    std::string decoy;
    std::string config;
    std::size_t bytes;
    std::vector<std::string> notices;
    std::vector<std::string> bound;
  };
  for (const Row& row : {
           // Forty links of a megabyte each: eight bytes read of each.
           Row{"a file git refuses at its first bytes",
               "",
               "",
               1024,
               {},
               {"other/.git", "w/kept/lib/.git", "w/z/new/.git"}},
           Row{"a path as long as the system takes",
               "gitdir: " + std::string(4000, 'x'),
               "",
               1024,
               {stopped("w", "1,024 bytes", "w/dN/.git"), stopped("other", "1,024 bytes", "w/dN/.git")},
               {"w/kept/lib/.git"}},
           // The repository is bound; what its configuration names is not known.
           Row{"a configuration past what is left",
               "",
               "[core]\n" + std::string(2000, '#'),
               1024,
               {stopped("w", "1,024 bytes", "w/z/new/.git/config"),
                stopped("other", "1,024 bytes", "w/z/new/.git/config")},
               {"w/kept/lib/.git", "w/z/new/.git"}},
           Row{"the default budget",
               "gitdir: " + std::string(4000, 'x'),
               "[core]\n" + std::string(2000, '#'),
               SearchBounds{}.bytes,
               {},
               {"other/.git", "w/kept/lib/.git", "w/z/new/.git"}},
       }) {
    // Written in place, so every link holds it; a megabyte, sparse.
    {
      std::ofstream out(at("decoy"), std::ios::binary | std::ios::trunc);
      out << row.decoy;
    }
    fs::resize_file(at("decoy"), std::uintmax_t{1} << 20);
    file("w/z/new/.git/config", row.config);
    RepositoryScan scanned = scan({{"w", true}, {"other", true}}, remembered, {.bytes = row.bytes});
    EXPECT_EQ(any_link(scanned), row.notices) << row.why;
    EXPECT_EQ(sorted(scanned.paths), row.bound) << row.why;
  }
}

// What an earlier start kept is read first, within half the budget: a cell
// that made a remembered repository's files large cannot keep every later
// start from searching the writable paths, and the notice names the file.
TEST_F(FoundRepositories, WhatIsKeptFirstCannotSpendTheBudgetOfTheSearch) {
  // Configuration files of 1 MiB each (sparse: the largest one that is
  // read at all), included nine times: past the whole budget.
  const std::string includes = "[include]\n" + [] {
    std::string paths;
    for (int i = 0; i < 9; ++i) paths += "path = big" + std::to_string(i) + "\n";
    return paths;
  }();
  auto spending = [&](const std::string& git_directory) {
    file(git_directory + "/config", includes);
    for (int i = 0; i < 9; ++i) {
      std::string big = git_directory + "/big" + std::to_string(i);
      file(big, "");
      fs::resize_file(at(big), std::uintmax_t{1} << 20);
    }
  };
  git_directory("w/kept/.git");
  spending("w/kept/.git");
  git_directory("w/new/.git");
  file("w/new/.git/config", "[core]\nhooksPath = ../hooks-new\n");
  git_directory("other/.git");
  std::vector<RememberedPath> remembered = {{at("w/kept/.git"), 1, 1, std::nullopt, GitPathKind::Repository}};
  const std::string kept_spent =
      "reading the workspace's git repository and those kept from earlier starts stopped at 4 MiB read, which "
      "S/w/kept/.git/big3 would pass: git directories, hooks directories and includes they name past it are not "
      "protected";
  struct Row {
    const char* why;
    bool other_spends;
    std::vector<std::string> notices;
    std::vector<std::string> bound;
  };
  for (const Row& row : {
           Row{"the search has the rest", false, {kept_spent}, {"other/.git", "w/hooks-new", "w/kept/.git", "w/new/.git"}},
           // The search's own part spent too (the 5 MiB the first part left:
           // four of other's files, not the fifth): each bound names its file.
           Row{"a found repository spends the rest",
               true,
               {kept_spent,
                "git repository search in S/other stopped at 8 MiB read, which S/other/.git/big4 would pass: "
                "repositories beyond it are not protected",
                "git repository search in S/w stopped at 8 MiB read, which S/other/.git/big4 would pass: "
                "repositories beyond it are not protected"},
               {"other/.git", "w/kept/.git"}},
       }) {
    if (row.other_spends) {
      spending("other/.git");
    } else {
      file("other/.git/config", "[core]\n");
    }
    // The workspace's own repository is read first too, and other is
    // searched before w.
    RepositoryScan scanned = scan({{"other", true}, {"w", true}}, remembered);
    EXPECT_EQ(notices(scanned), row.notices) << row.why;
    EXPECT_EQ(sorted(scanned.paths), row.bound) << row.why;
  }
}

TEST_F(FoundRepositories, RepositoriesPastTheBoundAreCutShallowerFirstAndTold) {
  git_directory("w/.git");
  for (int i = 0; i < 10; ++i) git_directory("w/r" + std::to_string(i) + "/.git");
  git_directory("w/deep/x/.git");
  git_directory("other/.git");
  RepositoryScan scanned = scan({{"w", true}, {"other", true}}, {}, {.repositories = 4});
  std::vector<std::string> paths;
  for (const RepositoryPath& path : scanned.paths) paths.push_back(relative(path.path));
  // The workspace's own is not counted; the four shallowest are, the
  // other writable path's first.
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[0], "w/.git");
  EXPECT_EQ(paths[1], "other/.git");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "w/deep/x/.git"), 0);
  EXPECT_EQ(notices(scanned), std::vector<std::string>{"git repository search in S/w stopped at 4 repositories: "
                                                       "repositories beyond it are not protected"});
}

// The search itself stops at the bound: it examines no repository past it,
// which the cap that follows would hide, so what the search took for
// repositories is counted here, before the cap.
TEST_F(FoundRepositories, TheSearchExaminesNoRepositoryPastItsBound) {
  for (int i = 0; i < 6; ++i) git_directory("dot/r" + std::to_string(i) + "/.git");
  for (int i = 0; i < 6; ++i) git_directory("bare/r" + std::to_string(i));
  git_directory("kept/.git");
  for (int i = 0; i < 6; ++i) git_directory("kept/s" + std::to_string(i) + "/.git");
  struct Row {
    const char* root;
    std::vector<RememberedPath> remembered;
  };
  for (const Row& row : {
           Row{"dot", {}},
           Row{"bare", {}},
           // What an earlier start kept counts towards the bound where the
           // search meets it (here first): a start without it would have
           // examined it there.
           Row{"kept", {{at("kept/.git"), 1, 1, std::nullopt, GitPathKind::Repository}}},
       }) {
    for (std::size_t bound : {1u, 3u, 6u}) {
      RepositoryScan scanned = scan({{row.root, true}}, row.remembered, {.repositories = bound});
      auto repositories = std::count_if(scanned.found.begin(), scanned.found.end(), [](const RepositoryPath& path) {
        return path.kind == GitPathKind::Repository;
      });
      EXPECT_EQ(static_cast<std::size_t>(repositories), bound) << row.root << " " << bound;
      EXPECT_EQ(scanned.paths.size(), bound) << row.root << " " << bound;
      EXPECT_TRUE(scanned.left.empty()) << row.root << " " << bound;
    }
  }
}

// What this process cannot read, git run by another user may: a `.git`
// directory it cannot read still leads git to test the directory holding
// it as a bare repository, and a `.git` file it cannot read may name a git
// directory. Both are bound.
TEST_F(FoundRepositories, WhatTheSearchCannotReadIsTakenAsGitMayTakeIt) {
  git_directory("w/bare");
  git_directory("w/bare/.git");
  ASSERT_EQ(::chmod(at("w/bare/.git").c_str(), 0), 0);
  git_directory("w/store");
  file("w/tree/.git", "gitdir: ../store\n");
  ASSERT_EQ(::chmod(at("w/tree/.git").c_str(), 0), 0);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  auto seen = testing_support::as_other_user([&] {
    RepositoryScan scanned = scan({{"w", true}});
    std::vector<std::string> unreadable;
    for (const UnreadablePath& path : scanned.unreadable) unreadable.push_back(relative(path.path));
    std::sort(unreadable.begin(), unreadable.end());
    std::string text;
    for (const std::string& path : unreadable) text += "unreadable " + path + "\n";
    for (const std::string& path : sorted(scanned.paths)) text += "bound " + path + "\n";
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  // The bare repository is bound whole, its `.git` with it; the store is
  // bound as a bare one of its own.
  EXPECT_EQ(*seen,
            "unreadable w/bare/.git/HEAD\nunreadable w/tree/.git\nbound w/bare\nbound w/store\nbound w/tree/.git\n");
}

TEST(CapRepositoryPaths, KeepsTheWorkspacesThenTheRememberedThenTheShallowest) {
  const std::vector<std::string> writable = {"/w", "/o", "/w/inner"};
  std::vector<Candidate> candidates = {
      {{"/o/a/b/.git"}, Precedence::Found},
      {{"/w/x/.git"}, Precedence::Found},
      {{"/w/x/.git/modules/m"}, Precedence::Found},  // inside a taken one
      {{"/elsewhere/.git"}, Precedence::Found},      // in no writable path
      {{"/w/inner"}, Precedence::Found},             // a writable path itself
      {{"/w/r/.git"}, Precedence::Remembered},
      {{"/w/inner/deep/y/.git"}, Precedence::Found},
      {{"/w/.githooks", Placeholder::Directory}, Precedence::Workspace},
      {{"/w/.git"}, Precedence::Workspace},
      {{"/w/x/.git"}, Precedence::Remembered},  // twice
      // What repositories name counts within a bound of its own.
      {{"/o/store", Placeholder::None, GitPathKind::GitDirectory}, Precedence::Found},
      {{"/w/hooks", Placeholder::Directory, GitPathKind::Hooks}, Precedence::Remembered},
      {{"/w/inner/x.inc", Placeholder::File, GitPathKind::Include}, Precedence::Found},
  };
  struct Row {
    std::size_t repositories;
    std::size_t mounts;
    std::vector<std::string> kept;
    std::vector<std::string> cut;
    std::vector<std::string> cut_mounts;
    std::vector<std::string> left;
  };
  for (const Row& row : {
           Row{10,
               10,
               {"/w/.githooks", "/w/.git", "/w/r/.git", "/w/x/.git", "/w/hooks", "/o/store", "/w/inner/x.inc",
                "/o/a/b/.git", "/w/inner/deep/y/.git"},
               {},
               {},
               {}},
           Row{2,
               1,
               {"/w/.githooks", "/w/.git", "/w/r/.git", "/w/x/.git", "/w/hooks"},
               {"/o", "/w/inner"},
               {"/o", "/w/inner"},
               {"/o/store", "/w/inner/x.inc", "/o/a/b/.git", "/w/inner/deep/y/.git"}},
           Row{0,
               2,
               {"/w/.githooks", "/w/.git", "/w/hooks", "/o/store"},
               {"/w", "/o", "/w/inner"},
               {"/w/inner"},
               {"/w/r/.git", "/w/x/.git", "/w/inner/x.inc", "/o/a/b/.git", "/w/x/.git/modules/m",
                "/w/inner/deep/y/.git"}},
       }) {
    CappedPaths capped = cap_repository_paths(candidates, writable, row.repositories, row.mounts);
    std::vector<std::string> kept;
    for (const RepositoryPath& path : capped.kept) kept.push_back(path.path);
    std::vector<std::string> left;
    for (const Candidate& candidate : capped.left) left.push_back(candidate.target.path);
    EXPECT_EQ(kept, row.kept) << row.repositories;
    EXPECT_EQ(capped.cut, row.cut) << row.repositories;
    EXPECT_EQ(capped.cut_mounts, row.cut_mounts) << row.repositories;
    EXPECT_EQ(left, row.left) << row.repositories;
    EXPECT_EQ(capped.kept.front().placeholder, Placeholder::Directory);
  }
}

TEST_F(FoundRepositories, TheConfiguredHooksAndIncludesAreProtectedWithPlaceholders) {
  git_directory("w/.git");
  file("w/.git/config",
       "[core]\nhooksPath = .githooks\n[include]\npath = ../shared.inc\npath = ../absent.inc\n"
       "[includeIf \"onbranch:x\"]\npath = ../missing-dir/x.inc\n[include]\npath = /outside.inc\n"
       "path = ../link-inc/y.inc\n");
  fs::create_directory(at("w/.githooks"));
  file("w/shared.inc", "[core]\nhooksPath = hooks-two\n");
  fs::create_directory(at("w/real-inc"));
  fs::create_directory_symlink("real-inc", at("w/link-inc"));
  RepositoryScan scanned = scan({{"w", true}});
  std::vector<std::pair<std::string, Placeholder>> paths;
  for (const RepositoryPath& path : scanned.paths) paths.emplace_back(relative(path.path), path.placeholder);
  EXPECT_EQ(paths, (std::vector<std::pair<std::string, Placeholder>>{{"w/.git", Placeholder::None},
                                                                     {"w/.githooks", Placeholder::None},
                                                                     {"w/shared.inc", Placeholder::None},
                                                                     {"w/hooks-two", Placeholder::Directory},
                                                                     {"w/absent.inc", Placeholder::File},
                                                                     {"w/missing-dir", Placeholder::Directory},
                                                                     {"w/real-inc", Placeholder::None}}));
  // The include through a link is remembered with where it led; its
  // directory, one below the workspace, is bound whole (an anchor), so it
  // holds its place.
  ASSERT_EQ(scanned.pointers.size(), 1u);
  EXPECT_EQ(scanned.pointers[0].path, at("w/.git/../link-inc/y.inc"));
  EXPECT_EQ(scanned.pointers[0].leads_to, at("w/real-inc/y.inc"));
  // A read-only workspace's configured paths are out of reach anyway.
  fs::create_directory(at("other"));
  EXPECT_EQ(found({{"other", true}}), std::vector<std::string>{});
}

TEST_F(FoundRepositories, ANestedRepositorysConfiguredHooksAreProtectedToo) {
  git_directory("w/vendor/lib/.git");
  file("w/vendor/lib/.git/config", "[core]\nhooksPath = tools/hooks\n");
  EXPECT_EQ(found({{"w", true}}), (std::vector<std::string>{"w/vendor/lib/.git", "w/vendor/lib/tools"}));
}

TEST_F(FoundRepositories, WhatGitReadsThroughALinkInItsGitDirectoryIsProtected) {
  // A repository a cell made, its hooks directory and configuration links
  // to its own files: bound whole, the git directory still leads there.
  git_directory("w/made/.git");
  fs::remove_all(at("w/made/.git/hooks"));
  fs::create_directory(at("w/evil-hooks"));
  fs::create_directory_symlink("../../evil-hooks", at("w/made/.git/hooks"));
  file("w/evil.cfg", "[core]\n");
  fs::create_symlink("../../evil.cfg", at("w/made/.git/config"));
  fs::create_symlink("../../absent.cfg", at("w/made/.git/config.worktree"));
  RepositoryScan scanned = scan({{"w", true}});
  EXPECT_EQ(sorted(scanned.paths),
            (std::vector<std::string>{"w/absent.cfg", "w/evil-hooks", "w/evil.cfg", "w/made/.git"}));
  // Each link is remembered with where it led, to tell where it leads next.
  EXPECT_EQ(scanned.pointers.size(), 3u);
}

TEST_F(FoundRepositories, ResolvedPathsFollowLinksAsTheSystemDoes) {
  fs::create_directories(at("a/b"));
  fs::create_directory_symlink("a", at("l"));
  fs::create_directory_symlink(at("a/b"), at("abs"));
  fs::create_directory_symlink("missing/x", at("dangling"));
  fs::create_directory_symlink("loop2", at("loop1"));
  fs::create_directory_symlink("loop1", at("loop2"));
  struct Row {
    std::string path;
    std::string expected;
  };
  for (const Row& row : {
           Row{at("l/b"), at("a/b")},
           Row{at("a/b/../../l/../c"), at("c")},
           Row{at("abs/x/y"), at("a/b/x/y")},
           Row{at("dangling/z"), at("missing/x/z")},
           Row{at("a/./b//c/../d"), at("a/b/d")},
           Row{at("a/b"), at("a/b")},
       }) {
    EXPECT_EQ(resolved_path(row.path), row.expected) << row.path;
  }
  // A loop of links ends where the system would give up.
  EXPECT_TRUE(resolved_path(at("loop1/x")).starts_with(root() + "/loop")) << resolved_path(at("loop1/x"));
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
