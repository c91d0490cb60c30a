// The workspace paths that stay read-only inside a writable root: which ones
// a configuration must cover, and how a run holds them on the host.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "other_user.hpp"
#include "sandbox/git_protection/binding.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirectory;

// The protected names are .git, .agents, .codex and .claude in the workspace, in that order, when
// a writable path is the workspace or a directory above it. Paths are compared by whole components
// after lexical cleaning, so /x/../w/./ counts as /w while /wx does not. An explicit entry lifts a
// name only when it is that very path and writable: /w/.git drops out, while /w/.agents/scratch
// leaves .agents protected.
TEST(ProtectedPathsOf, EachWritablePathAboveTheWorkspaceProtectsItsFourNames) {
  const std::vector<std::string> all = {"/w/.git", "/w/.agents", "/w/.codex", "/w/.claude"};
  struct Row {
    const char* why;
    std::vector<runner::PathAccess> paths;
    std::vector<std::string> expected;
    const char* workspace = "/w";
  };
  for (const Row& row : {
           Row{"the workspace itself", {{"/w", true}}, all},
           Row{"the workspace, written lexically", {{"/x/../w/./", true}}, all},
           Row{"the file system root", {{"/", true}}, all},
           Row{"a parent of the workspace",
               {{"/w", true}},
               {"/w/p/.git", "/w/p/.agents", "/w/p/.codex", "/w/p/.claude"},
               "/w/p"},
           Row{"only read access", {{"/w", false}}, {}},
           Row{"a sibling that shares the prefix", {{"/wx", true}}, {}},
           Row{"only a path inside the workspace", {{"/w/out", true}}, {}},
           Row{"a path inside a protected one", {{"/w", true}, {"/w/.agents/scratch", true}}, all},
           Row{"an explicit writable entry lifts one",
               {{"/w", true}, {"/w/.git", true}},
               {"/w/.agents", "/w/.codex", "/w/.claude"}},
           Row{"an explicit read entry does not", {{"/w", true}, {"/w/.claude", false}}, all},
       }) {
    runner::RunnerConfig config;
    config.workspace = row.workspace;
    config.paths = row.paths;
    EXPECT_EQ(protected_paths(config), row.expected) << row.why;
  }
}

// Gives each test its own scratch directory, so that placeholders, links and locks of one test
// cannot meet those of another. The tests set up a state on disk, call prepare, and compare the
// bound paths, the notices or what is left after the hold ends.
class HeldPaths : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return scratch_.path() + "/" + name; }
  // Asks about the name itself without following it, so a dangling link counts as present. An
  // error such as a missing parent gives false instead of an exception.
  bool exists(const std::string& name) const {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(at(name), ignored));
  }

  ScratchDirectory scratch_;
};

// A path that exists is bound as found, and a missing one is made as an empty directory for the
// length of the run. Only what prepare made is removed when the object goes, so .git with its HEAD
// is still there after the block.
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

// Only an empty placeholder is removed: whatever appeared in it during the run belongs to someone
// else and keeps the directory alive.
TEST_F(HeldPaths, APlaceholderFilledFromOutsideStays) {
  auto held = ProtectedPaths::prepare({at(".agents")});
  ASSERT_TRUE(held.has_value()) << held.error().message();
  // The server records its sessions there while the sandbox runs.
  fs::create_directories(at(".agents/tarvick/sessions"));
  held->release();
  EXPECT_TRUE(fs::is_directory(at(".agents/tarvick/sessions")));
}

// The first holder made the directory and would normally remove it, but the second still binds it.
// Who made the path matters as well, which is why the later release does not remove it either.
TEST_F(HeldPaths, APlaceholderAnotherRunStillBindsStaysForIt) {
  auto first = ProtectedPaths::prepare({at(".claude")});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = ProtectedPaths::prepare({at(".claude")});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  first->release();
  EXPECT_TRUE(fs::is_directory(at(".claude")));
  second->release();
  // The second run found it and did not make it; it is left, empty.
  EXPECT_TRUE(fs::is_directory(at(".claude")));
}

// A .git may be a file that points elsewhere, as in a linked worktree; it must be neither replaced
// by a directory nor removed at the end.
TEST_F(HeldPaths, AFileIsBoundAsItIs) {
  std::ofstream(at(".git")) << "gitdir: /elsewhere\n";
  {
    auto held = ProtectedPaths::prepare({at(".git")});
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->paths(), std::vector<std::string>{at(".git")});
  }
  EXPECT_TRUE(fs::is_regular_file(at(".git")));
}

// A link as the last component and one further up both make the whole prepare fail. The second
// message names the link that is in the way as well as the path that was asked for.
TEST_F(HeldPaths, LinksAreRefusedAndNothingIsCreated) {
  fs::create_directories(at("real/p"));
  fs::create_directory(at("elsewhere"));
  fs::create_directory_symlink(at("elsewhere"), at(".claude"));
  fs::create_directory_symlink(at("real"), at("link"));

  auto final_link = ProtectedPaths::prepare({at(".claude")});
  ASSERT_FALSE(final_link.has_value());
  EXPECT_EQ(final_link.error().message(), "protected path '" + at(".claude") + "' is a symbolic link");

  // The directory real/p exists, so only the link stands in the way of creating .git there. The
  // check on real/p/.git shows that nothing was made before the refusal.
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
    // For a path in the first list a missing parent fails the whole call. In the second list the
    // same condition only leaves the path out, as the test on found paths shows with absent/.git.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "cannot protect '" + at("absent/.git") + "': No such file or directory (os error 2)");
    return;
  }
  fs::create_directory(at("locked"));
  fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  auto held = ProtectedPaths::prepare({at("locked/.git")});
  fs::permissions(at("locked"), fs::perms::owner_all);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(held->paths().empty());
}

// Paths in the second list given without a placeholder kind are bound only if they already exist.
// Here gone/.git and absent/.git are missing and link/.git lies behind a link, so they are left
// out without an error. In the first list a link would be refused.
TEST_F(HeldPaths, AFoundPathIsHeldWithoutAPlaceholderAndGoneOrLinkedIsLeftOut) {
  fs::create_directories(at("vendor/.git"));
  fs::create_directory(at("moved"));
  fs::create_directory_symlink(at("moved"), at("link"));
  fs::create_directories(at("moved/.git"));
  {
    // The path .git stands in both lists yet is bound once, through the placeholder that the first
    // list calls for.
    auto held = ProtectedPaths::prepare(
        {at(".git")}, {{at(".git")}, {at("vendor/.git")}, {at("gone/.git")}, {at("absent/.git")}, {at("link/.git")}});
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->paths(), (std::vector<std::string>{at(".git"), at("vendor/.git")}));
  }
  EXPECT_FALSE(exists(".git"));
  EXPECT_FALSE(exists("absent"));
  EXPECT_TRUE(fs::is_directory(at("vendor/.git")));
}

// A second-list entry with a kind is made if missing, as an empty file or an empty directory.
// Missing parents are not created and links are not followed, so missing-parent/y.inc and
// link/y.inc are left out and the directory behind the link stays empty.
TEST_F(HeldPaths, AConfiguredPathGetsThePlaceholderOfItsKindThatGoesWithTheRun) {
  fs::create_directory(at("filled"));
  fs::create_directory_symlink(at("filled"), at("link"));
  {
    auto held = ProtectedPaths::prepare({}, {{at("x.inc"), Placeholder::File},
                                             {at("hooks"), Placeholder::Directory},
                                             {at("written.inc"), Placeholder::File},
                                             {at("missing-parent/y.inc"), Placeholder::File},
                                             {at("link/y.inc"), Placeholder::File}});
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->paths(), (std::vector<std::string>{at("x.inc"), at("hooks"), at("written.inc")}));
    EXPECT_TRUE(fs::is_regular_file(at("x.inc")));
    EXPECT_EQ(fs::file_size(at("x.inc")), 0u);
    EXPECT_TRUE(fs::is_directory(at("hooks")));
    // Written from outside while the run lasts, it stays.
    std::ofstream(at("written.inc")) << "[core]\n";
  }
  EXPECT_FALSE(exists("x.inc"));
  EXPECT_FALSE(exists("hooks"));
  EXPECT_TRUE(fs::is_regular_file(at("written.inc")));
  EXPECT_FALSE(exists("missing-parent"));
  EXPECT_TRUE(fs::is_empty(at("filled")));
}

// The kind only says what to make if the path is missing. This file was there before, so the end
// of the run does not remove it.
TEST_F(HeldPaths, AnExistingConfiguredFileIsBoundAndLeft) {
  std::ofstream(at("shared.inc")) << "[core]\n";
  {
    auto held = ProtectedPaths::prepare({}, {{at("shared.inc"), Placeholder::File}});
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->paths(), std::vector<std::string>{at("shared.inc")});
  }
  EXPECT_TRUE(fs::is_regular_file(at("shared.inc")));
}

TEST_F(HeldPaths, ALockHeldElsewhereIsWaitedForOnlyUntilTheDeadline) {
  // A cell of another server can open what it reads and lock it for as long
  // as it runs.
  fs::create_directory(at(".git"));
  fs::create_directory(at("vendor"));
  // A flock lock belongs to the open file description, so a separate open in this same process
  // conflicts with the lock prepare wants just as another process would. The descriptor must stay
  // open until prepare returns.
  UniqueFd holder(::open(at(".git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto began = std::chrono::steady_clock::now();
  auto held =
      ProtectedPaths::prepare({at(".git")}, {{at("vendor"), Placeholder::None}}, std::chrono::milliseconds(300));
  ASSERT_TRUE(held.has_value()) << held.error().message();
  // The wait lasts the whole 300 ms, told as 0.3 s in the notice, and then the path is bound
  // anyway: the lock delays this start without failing it. The directory vendor is free and gives
  // no notice.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_EQ(held->paths(), (std::vector<std::string>{at(".git"), at("vendor")}));
  EXPECT_EQ(held->notices(), std::vector<std::string>{"protected path " + at(".git") +
                                                      " stayed locked by another process for 0.3 s: it is bound "
                                                      "without waiting longer"});
}

// Neither path can be examined: one has a name of PATH_MAX characters, too long for the system,
// and the other lies under a directory of mode 0, which an ordinary user cannot search. Each
// yields a notice and is not bound, and prepare still succeeds.
TEST_F(HeldPaths, AFoundPathThatCannotBeBoundIsToldAndStopsNoStart) {
  std::string too_long = at(std::string(PATH_MAX, 'x'));
  fs::create_directory(at("locked"));
  fs::create_directory(at("locked/.git"));
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  // The other user must be able to reach the paths below, so the scratch directory is opened for
  // search.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  auto seen = testing_support::as_other_user([&] {
    auto held = ProtectedPaths::prepare({}, {{too_long, Placeholder::None}, {at("locked/.git"), Placeholder::None}});
    if (!held) return "failed: " + held.error().message();
    std::string text;
    for (const std::string& path : held->paths()) text += "bound " + path + "\n";
    for (const std::string& notice : held->notices())
      text += notice.substr(0, 40) + "|" + notice.substr(notice.find(": ")) + "\n";
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "cannot protect git path " + at("").substr(0, 16) +
                       "|: File name too long (os error 36): check its hooks and "
                       "configuration before running git there\n" +
                       "cannot protect git path " + at("").substr(0, 16) +
                       "|: Permission denied (os error 13): check its hooks and "
                       "configuration before running git there\n");
}

TEST_F(HeldPaths, APlaceholderIsMadeInADirectoryOfItsOwnUserThatItMayNotWrite) {
  // A cell of the same user could give that directory its write permission
  // back and create the path during the run; a directory of another user,
  // neither of them can write, is left.
  fs::create_directories(at("own/repo"));
  fs::create_directory(at("theirs"));
  // Gives own and own/repo to the user that the callback runs as, while theirs stays with the user
  // that runs the test. Modes 0555 and 0500 take away the owner's write permission, and 0755 on
  // theirs gives none to others.
  for (const char* directory : {"own", "own/repo"}) ASSERT_EQ(::chown(at(directory).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(at("own").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(at("own/repo").c_str(), 0500), 0);
  ASSERT_EQ(::chmod(at("theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  auto seen = testing_support::as_other_user([&] {
    auto held = ProtectedPaths::prepare({at("own/.claude"), at("theirs/.claude")},
                                        {{at("own/repo/hooks"), Placeholder::Directory},
                                         {at("own/repo.inc"), Placeholder::File},
                                         {at("theirs/hooks"), Placeholder::Directory}});
    if (!held) return "failed: " + held.error().message();
    std::string text;
    for (const std::string& path : held->paths()) text += "bound " + path.substr(scratch_.path().size()) + "\n";
    for (const std::string& notice : held->notices()) text += "told " + notice + "\n";
    struct stat own {};
    struct stat repo {};
    ::stat(at("own").c_str(), &own);
    ::stat(at("own/repo").c_str(), &repo);
    // The modes are read while the paths are held, to show that making the placeholders leaves
    // neither directory writable during the run: they are still 555 and 500 as set above.
    text += fmt::format("modes {:o} {:o}\n", own.st_mode & 07777, repo.st_mode & 07777);
    // Removing an entry needs write permission on its directory, just as making it does, so the
    // mode and the placeholders are looked at again afterwards.
    held->release();
    ::stat(at("own").c_str(), &own);
    text += fmt::format("after {:o} {} {}\n", own.st_mode & 07777, fs::exists(at("own/.claude")),
                        fs::exists(at("own/repo/hooks")));
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  // No line for theirs appears, bound or told: both of its entries are left out in silence.
  EXPECT_EQ(*seen,
            "bound /own/.claude\nbound /own/repo/hooks\nbound /own/repo.inc\nmodes 555 500\nafter 555 false false\n");
}

// A placeholder goes inside a `.git` as anywhere else: git takes a `.git`
// holding only our empty directories for no repository, as it takes a
// missing one. What would change git's answer is not made, and is told:
// an empty `commondir` makes git fail, an `objects` or `refs` can complete
// a repository git would use unsearched, an empty `.git` file makes git
// stop where it would look further (each checked with git 2.39).
TEST(PlaceholderChangesGit, OnlyWhatGitsTestOfADirectoryReads) {
  // The kind decides the outcome for .git itself: a file changes git's answer, a directory does
  // not. For commondir, objects and refs the name decides, and it must match the whole last
  // component, so objects.inc does not count.
  struct Row {
    const char* path;
    Placeholder placeholder;
    bool changes;
  };
  for (const Row& row : {
           Row{"/w/decoy/.git/hooks", Placeholder::Directory, false},
           Row{"/w/decoy/.git/x.inc", Placeholder::File, false},
           Row{"/w/plain/.git", Placeholder::Directory, false},
           Row{"/w/decoy/.git/HEAD", Placeholder::File, false},
           Row{"/w/decoy/.git/HEAD", Placeholder::Directory, false},
           Row{"/w/decoy/.git/config", Placeholder::File, false},
           Row{"/w/plain/.git", Placeholder::File, true},
           Row{"/w/decoy/.git/commondir", Placeholder::File, true},
           Row{"/w/decoy/.git/commondir", Placeholder::Directory, true},
           Row{"/w/decoy/.git/objects", Placeholder::Directory, true},
           Row{"/w/decoy/.git/refs", Placeholder::Directory, true},
           // A bare repository's shape needs no `.git`.
           Row{"/w/shaped/objects", Placeholder::Directory, true},
           Row{"/w/shaped/refs", Placeholder::File, true},
           Row{"/w/shaped/objects.inc", Placeholder::File, false},
       }) {
    EXPECT_EQ(placeholder_changes_git(row.path, row.placeholder).has_value(), row.changes)
        << row.path << " " << static_cast<int>(row.placeholder);
  }
}

// In real/.git there are HEAD and refs but no objects, so an empty objects would complete a
// repository. The parents of all six paths exist, so the three that are not made are refused for
// their effect on git and not for a missing directory.
TEST_F(HeldPaths, APlaceholderInsideAGitIsMadeUnlessItChangesWhatGitFinds) {
  fs::create_directories(at("decoy/.git"));
  fs::create_directories(at("real/.git/refs"));
  std::ofstream(at("real/.git/HEAD")) << "ref: refs/heads/main\n";
  fs::create_directories(at("plain"));
  fs::create_directories(at("file"));
  const std::string why =
      " read-only: an empty one there would change what git takes for a repository: a sandboxed "
      "cell may create it there";
  // Told at every start while it lasts.
  for (int start = 0; start < 2; ++start) {
    auto held = ProtectedPaths::prepare({}, {{at("decoy/.git/hooks"), Placeholder::Directory},
                                             {at("real/.git/hooks"), Placeholder::Directory},
                                             {at("plain/.git"), Placeholder::Directory},
                                             {at("real/.git/objects"), Placeholder::Directory},
                                             {at("decoy/.git/commondir"), Placeholder::File},
                                             {at("file/.git"), Placeholder::File}});
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->paths(),
              (std::vector<std::string>{at("decoy/.git/hooks"), at("real/.git/hooks"), at("plain/.git")}));
    EXPECT_TRUE(fs::is_directory(at("decoy/.git/hooks")));
    for (const char* name : {"real/.git/objects", "decoy/.git/commondir", "file/.git"}) EXPECT_FALSE(exists(name));
    // Notices come in the order of the requests, one for each path not made.
    EXPECT_EQ(held->notices(),
              (std::vector<std::string>{"cannot make protected path " + at("real/.git/objects") + why,
                                        "cannot make protected path " + at("decoy/.git/commondir") + why,
                                        "cannot make protected path " + at("file/.git") + why}));
    // The placeholders go with the run.
    held->release();
    EXPECT_TRUE(fs::is_empty(at("decoy/.git")));
    EXPECT_FALSE(exists("plain/.git"));
  }
}

TEST_F(HeldPaths, OneDeadlineServesEveryLockOfAStart) {
  // Each path locked elsewhere waits only for what is left of the start's
  // deadline: three of them cost one wait, not three.
  std::vector<UniqueFd> holders;
  std::vector<std::string> paths;
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directories(at(name));
    // The descriptors are kept in holders, since closing one would drop its lock.
    holders.emplace_back(::open(at(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(holders.back().get(), LOCK_EX), 0);
    paths.push_back(at(name));
  }
  auto began = std::chrono::steady_clock::now();
  auto held = ProtectedPaths::prepare(paths, {}, std::chrono::milliseconds(1000));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  // The upper bound separates the two behaviours: one shared deadline gives about 1000 ms, three
  // waits in a row would give 3000 ms. The span up to 2500 ms leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(held->paths(), paths);
  EXPECT_EQ(held->notices().size(), 3u);
}

TEST_F(HeldPaths, EveryBoundPathIsHeldByADescriptorOfItsOwn) {
  // bubblewrap binds these descriptors, not the names: a file, a directory
  // this user cannot read and a placeholder alike. None reaches a program
  // started meanwhile.
  fs::create_directories(at("repo/.git"));
  std::ofstream(at("worktree.git")) << "gitdir: repo/.git\n";
  fs::create_directories(at("closed/.git"));
  ASSERT_EQ(::chmod(at("closed/.git").c_str(), 0), 0);
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  for (const char* directory : {"repo", "closed"}) ASSERT_EQ(::chmod(at(directory).c_str(), 0755), 0);
  fs::create_directory(at("mine"));
  // The other user needs write permission here to make the placeholder mine/made.
  ASSERT_EQ(::chown(at("mine").c_str(), 65534, 65534), 0);
  auto seen = testing_support::as_other_user([&] {
    auto held = ProtectedPaths::prepare({}, {{at("repo/.git"), Placeholder::None},
                                             {at("worktree.git"), Placeholder::None},
                                             {at("closed/.git"), Placeholder::None},
                                             {at("mine/made"), Placeholder::Directory}});
    if (!held) return "failed: " + held.error().message();
    std::string text;
    for (const ProtectedPaths::Bind& bind : held->binds()) {
      struct stat by_fd {};
      struct stat by_name {};
      // Device and inode together identify the file; an inode number alone can repeat on another
      // file system. lstat does not follow a link, so the name itself is compared with what the
      // descriptor holds.
      bool same = ::fstat(bind.fd, &by_fd) == 0 && ::lstat(bind.path.c_str(), &by_name) == 0 &&
                  by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev;
      // Without this flag a program started in the meantime would inherit the descriptor across
      // exec.
      bool closed_on_exec = (::fcntl(bind.fd, F_GETFD) & FD_CLOEXEC) != 0;
      text += fmt::format("{} {} {}\n", bind.path.substr(scratch_.path().size()), same, closed_on_exec);
    }
    return text;
  });
  ::chmod(at("closed/.git").c_str(), 0755);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "/repo/.git true true\n/worktree.git true true\n/closed/.git true true\n/mine/made true true\n");
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
