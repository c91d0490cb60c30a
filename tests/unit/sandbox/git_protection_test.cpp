// The git protection of a start as servers meet it: the first start of a
// project records without telling; every later start of any server binds
// what was protected first and tells each change once; what the search
// cannot read is told, and so is a project where no record can be kept.
// Each server is its own memory (`RepositoryLedger`), as in `serve`.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "other_user.hpp"
#include "sandbox/repository_ledger.hpp"
#include "sandbox/runner/git_protection.hpp"
#include "sandbox/runner/repository_record.hpp"
#include "git_layout.hpp"

namespace tarvick::sandbox {
namespace {

namespace fs = std::filesystem;
using runner::RunnerConfig;
using runner::SearchBounds;

constexpr const char* kCheck = ": check its hooks and configuration before running git there";

class GitProtectionStarts : public ::testing::Test, protected testing_support::GitLayout {
 protected:
  /// The ":workspace" profile: the workspace `w` is writable, its four
  /// names are guarded.
  RunnerConfig config(std::vector<runner::PathAccess> extra = {}) const {
    RunnerConfig made;
    made.workspace = at("w");
    made.paths = {{at("w"), true}};
    for (runner::PathAccess& entry : extra) made.paths.push_back({at(entry.path), entry.writable});
    return made;
  }

  /// One start of `server`: what it tells (the scratch directory shown as
  /// "S"), in a stable order; the paths it bound are kept in `bound_`.
  std::vector<std::string> start(RepositoryLedger& server, const RunnerConfig& with, const SearchBounds& bounds = {}) {
    auto exchange = server.exchange();
    EXPECT_TRUE(exchange.has_value());
    if (!exchange) return {"no exchange"};
    auto protection = runner::protect_git_paths(with, exchange->get(), std::nullopt, bounds);
    EXPECT_TRUE(protection.has_value()) << protection.error().message();
    if (!protection) return {protection.error().message()};
    bound_.clear();
    for (const std::string& path : protection->guarded.paths()) bound_.insert(shown(path));
    // The run ends: its placeholders go.
    protection->guarded.release();
    std::vector<std::string> told = server.settle(exchange->get());
    EXPECT_EQ(told, protection->notices);
    for (std::string& notice : told) notice = shown(std::move(notice));
    std::sort(told.begin(), told.end());
    return told;
  }
  std::vector<std::string> start(RepositoryLedger& server, const SearchBounds& bounds = {}) {
    return start(server, config(), bounds);
  }

  std::string shown(std::string text) const {
    for (std::size_t at = text.find(root()); at != std::string::npos; at = text.find(root())) {
      text.replace(at, root().size(), "S");
    }
    return text;
  }

  std::set<std::string> bound_;
};

TEST_F(GitProtectionStarts, EveryServerTellsEachChangeSinceTheLastStartOnce) {
  git_directory("w/.git");
  git_directory("w/vendor/lib/.git");
  git_directory("w/real-store");
  git_directory("w/other-store");
  fs::create_directory_symlink("real-store", at("w/store-link"));
  file("w/sub/.git", "gitdir: ../store-link\n");
  git_directory("w/gone/.git");
  RepositoryLedger first_server;
  // The first start of a project records without telling.
  EXPECT_EQ(start(first_server), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(runner::record_path(at("w"))));

  // What a cell could do meanwhile: a repository renamed aside with a copy
  // in its place, a link on the way pointed elsewhere, one removed, a new
  // one, and a directory made a bare repository.
  fs::rename(at("w/vendor/lib"), at("w/vendor/lib-aside"));
  git_directory("w/vendor/lib/.git");
  fs::remove(at("w/store-link"));
  fs::create_directory_symlink("other-store", at("w/store-link"));
  fs::remove_all(at("w/gone"));
  git_directory("w/new/.git");
  git_directory("w/src");
  git_directory("w/linked-store");
  fs::create_directory(at("w/linked"));
  fs::create_directory_symlink("../linked-store", at("w/linked/.git"));
  const std::vector<std::string> changes = {
      "git repository S/w/linked-store appeared since the last sandboxed start" + std::string(kCheck),
      "git repository S/w/linked/.git appeared since the last sandboxed start" + std::string(kCheck),
      "git repository S/w/new/.git appeared since the last sandboxed start" + std::string(kCheck),
      "git repository S/w/src appeared since the last sandboxed start" + std::string(kCheck),
      "git repository S/w/vendor/lib-aside/.git appeared since the last sandboxed start" + std::string(kCheck),
      "protected git path S/w/gone/.git vanished since the last sandboxed start: wherever it went, check its hooks "
      "and configuration before running git there",
      "protected git path S/w/sub/.git now leads to S/w/other-store instead of S/w/real-store" + std::string(kCheck),
      "protected git path S/w/vendor/lib/.git was replaced since the last sandboxed start" + std::string(kCheck),
  };
  RepositoryLedger second_server;
  EXPECT_EQ(start(second_server), changes);
  for (const char* path : {"S/w/vendor/lib/.git", "S/w/vendor/lib-aside/.git", "S/w/other-store", "S/w/real-store",
                           "S/w/new/.git", "S/w/src", "S/w/sub/.git"}) {
    EXPECT_TRUE(bound_.contains(path)) << path;
  }
  // Told once: the same server, and a third one, have nothing to tell.
  EXPECT_EQ(start(second_server), std::vector<std::string>{});
  RepositoryLedger third_server;
  EXPECT_EQ(start(third_server), std::vector<std::string>{});
  // The first server tells what changed since its own last start: its user
  // has not been told yet.
  EXPECT_EQ(start(first_server), changes);
}

TEST_F(GitProtectionStarts, WhatWasProtectedIsBoundFirstWhateverFillsTheBounds) {
  git_directory("w/a/b/c/d/vendor/.git");
  RepositoryLedger first_server;
  EXPECT_EQ(start(first_server, {.repositories = 2}), std::vector<std::string>{});
  EXPECT_TRUE(bound_.contains("S/w/a/b/c/d/vendor/.git"));

  // Shallower repositories, decoys git takes for none, and a flood of
  // files that spends the entries.
  for (int i = 0; i < 5; ++i) git_directory("w/r" + std::to_string(i) + "/.git");
  for (int i = 0; i < 60; ++i) fs::create_directories(at("w/decoy" + std::to_string(i) + "/.git"));
  for (int i = 0; i < 200; ++i) file("w/flood/" + std::to_string(i), "");
  RepositoryLedger next_server;
  std::vector<std::string> told = start(next_server, {.entries = 100, .repositories = 2});
  EXPECT_TRUE(bound_.contains("S/w/a/b/c/d/vendor/.git"));
  EXPECT_TRUE(std::find(told.begin(), told.end(),
                        "git repository search in S/w stopped at 2 repositories: repositories beyond it are not "
                        "protected") != told.end());
  for (const std::string& notice : told) EXPECT_EQ(notice.find("decoy"), std::string::npos) << notice;
}

TEST_F(GitProtectionStarts, AFloodOfChangesIsNamedWithinABound) {
  git_directory("w/.git");
  RepositoryLedger server;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  for (int i = 0; i < 25; ++i) git_directory("w/r" + std::to_string(100 + i) + "/.git");
  std::vector<std::string> told = start(server);
  ASSERT_EQ(told.size(), 11u);
  EXPECT_EQ(told.front(),
            "15 more git paths changed since the last sandboxed start: check the repositories in the writable paths "
            "before running git there");
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_TRUE(told[i].starts_with("git repository S/w/r1")) << told[i];
  // None is told again.
  EXPECT_EQ(start(server), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, PlaceholdersAndEmptyHooksComeAndGoUntoldButHooksThatVanishAreTold) {
  git_directory("w/.git");
  file("w/.git/config", "[core]\nhooksPath = .githooks\n[include]\npath = ../absent.inc\n");
  git_directory("w/vendor/lib/.git");
  file("w/vendor/lib/.git/config", "[core]\nhooksPath = tools/hooks\n");
  file("w/vendor/lib/tools/hooks/pre-commit", "#!/bin/sh\n");
  RepositoryLedger server;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  EXPECT_TRUE(bound_.contains("S/w/.githooks"));
  EXPECT_FALSE(fs::exists(at("w/.githooks")));
  EXPECT_EQ(start(server), std::vector<std::string>{});
  fs::rename(at("w/vendor/lib/tools"), at("w/tools-aside"));
  EXPECT_EQ(start(server), std::vector<std::string>{"protected git path S/w/vendor/lib/tools/hooks vanished since "
                                                    "the last sandboxed start: wherever it went, check its hooks and "
                                                    "configuration before running git there"});
}

TEST_F(GitProtectionStarts, ARecordTheSandboxCouldWriteIsNeitherReadNorWritten) {
  git_directory("w/.git");
  fs::create_directories(at("w/src"));
  // A forged record that would make the project's sources read-only.
  runner::Ledger forged;
  forged.paths = {{at("w/src"), 1, 1, std::nullopt, runner::GitPathKind::Hooks}};
  ASSERT_TRUE(runner::write_record(at("w"), forged));
  RepositoryLedger server;
  EXPECT_EQ(start(server, config({{"w/.agents", true}})),
            std::vector<std::string>{"the git protection record S/w/.agents/tarvick/git-protection.json is writable "
                                     "in the sandbox, so it is not used: only this server remembers what it "
                                     "protected"});
  EXPECT_FALSE(bound_.contains("S/w/src"));
  EXPECT_EQ(**runner::read_record(at("w")), forged);
}

TEST_F(GitProtectionStarts, AStartWithoutAServersMemoryLeavesTheRecordAlone) {
  // The preflight, the standalone command and a runner in a target.
  git_directory("w/vendor/.git");
  auto protection = runner::protect_git_paths(config(), std::nullopt, std::nullopt);
  ASSERT_TRUE(protection.has_value()) << protection.error().message();
  EXPECT_EQ(protection->notices, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(runner::record_path(at("w"))));
  // Nor does it read one: what a record remembers is a server's to tell.
  runner::Ledger recorded;
  recorded.paths = {{at("w/gone/.git"), 1, 1, std::nullopt, runner::GitPathKind::Repository}};
  ASSERT_TRUE(runner::write_record(at("w"), recorded));
  protection = runner::protect_git_paths(config(), std::nullopt, std::nullopt);
  ASSERT_TRUE(protection.has_value());
  EXPECT_EQ(protection->notices, std::vector<std::string>{});
  EXPECT_EQ(**runner::read_record(at("w")), recorded);
}

// A runner on a target is handed its server's memory through the launcher
// (the ledger's text in a memory file the launcher makes) and reports back
// as text, but leaves the project's record there alone: that workspace is
// another machine's view of the project.
TEST_F(GitProtectionStarts, ARunnerOnATargetKeepsItsServersMemoryAndNotTheRecord) {
  git_directory("w/a/b/vendor/.git");
  runner::Ledger recorded;
  recorded.paths = {{at("w/gone/.git"), 1, 1, std::nullopt, runner::GitPathKind::Repository}};
  ASSERT_TRUE(runner::write_record(at("w"), recorded));
  RunnerConfig on_target = config();
  on_target.project_record = false;
  RepositoryLedger server;
  auto start_on_target = [&](const SearchBounds& bounds) {
    auto file = ledger_file(server.text());
    EXPECT_TRUE(file.has_value());
    auto protection = runner::protect_git_paths(on_target, file->get(), std::nullopt, bounds);
    EXPECT_TRUE(protection.has_value()) << protection.error().message();
    bound_.clear();
    for (const std::string& path : protection->guarded.paths()) bound_.insert(shown(path));
    protection->guarded.release();
    auto report = ledger_file_text(file->get());
    EXPECT_TRUE(report.has_value());
    std::vector<std::string> told = server.settle_text(*report);
    EXPECT_EQ(told, protection->notices);
    for (std::string& notice : told) notice = shown(std::move(notice));
    return told;
  };
  // The first start records nothing and tells nothing of what the record
  // in the target's workspace says.
  EXPECT_EQ(start_on_target({.repositories = 2}), std::vector<std::string>{});
  EXPECT_TRUE(bound_.contains("S/w/a/b/vendor/.git"));
  EXPECT_EQ(**runner::read_record(at("w")), recorded);

  // Shallower repositories fill the bound, and the protected one is
  // replaced: the same server binds it first and tells both.
  for (int i = 0; i < 5; ++i) git_directory("w/r" + std::to_string(i) + "/.git");
  fs::rename(at("w/a/b/vendor"), at("w/a/b/vendor-aside"));
  git_directory("w/a/b/vendor/.git");
  std::vector<std::string> told = start_on_target({.repositories = 2});
  EXPECT_TRUE(bound_.contains("S/w/a/b/vendor/.git"));
  for (const std::string& notice :
       {std::string("git repository search in S/w stopped at 2 repositories: repositories beyond it are not protected"),
        "protected git path S/w/a/b/vendor/.git was replaced since the last sandboxed start" + std::string(kCheck)}) {
    EXPECT_TRUE(std::find(told.begin(), told.end(), notice) != told.end()) << notice;
  }
  EXPECT_EQ(**runner::read_record(at("w")), recorded);
}

/// The same starts by a user who is not root, who meets what it may not
/// read. The scratch directory becomes that user's.
class GitProtectionStartsOfAnotherUser : public GitProtectionStarts {
 protected:
  void give_away() {
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), testing_support::kOtherUser, testing_support::kOtherGroup), 0);
    }
    ASSERT_EQ(::chown(root().c_str(), testing_support::kOtherUser, testing_support::kOtherGroup), 0);
  }
  std::string joined(const std::vector<std::string>& told) {
    std::string text;
    for (const std::string& notice : told) text += notice + "\n";
    return text + "--\n";
  }
};

TEST_F(GitProtectionStartsOfAnotherUser, ARepositoryHiddenWhereTheSearchCannotReadIsToldAsItGoesAndComesBack) {
  git_directory("w/.git");
  git_directory("w/vendor/lib/.git");
  give_away();
  auto seen = testing_support::as_other_user([&] {
    std::string text;
    RepositoryLedger first;
    text += joined(start(first));
    // Hidden in a directory this user may not list, then brought back.
    fs::create_directory(at("w/hide"));
    fs::rename(at("w/vendor"), at("w/hide/vendor"));
    fs::permissions(at("w/hide"), fs::perms::owner_write | fs::perms::owner_exec);
    RepositoryLedger second;
    text += joined(start(second));
    fs::permissions(at("w/hide"), fs::perms::owner_all);
    fs::rename(at("w/hide/vendor"), at("w/vendor"));
    RepositoryLedger third;
    text += joined(start(third));
    text += bound_.contains("S/w/vendor/lib/.git") ? "bound\n" : "unbound\n";
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(
      *seen,
      "--\n"
      "git repository search could not read S/w/hide: Permission denied (os error 13): repositories inside it are "
      "not protected\n"
      "protected git path S/w/vendor/lib/.git vanished since the last sandboxed start: wherever it "
      "went, check its hooks and configuration before running git there\n"
      "--\n"
      "git repository S/w/vendor/lib/.git appeared since the last sandboxed start: check its hooks and "
      "configuration before running git there\n"
      "--\n"
      "bound\n");
}

TEST_F(GitProtectionStartsOfAnotherUser, WithoutARecordEachServerStillTellsEachChangeOnce) {
  git_directory("w/.git");
  fs::create_directories(at("w/.agents/tarvick"));
  give_away();
  fs::permissions(at("w/.agents/tarvick"), fs::perms::owner_read | fs::perms::owner_exec);
  auto seen = testing_support::as_other_user([&] {
    std::string text;
    RepositoryLedger server;
    text += joined(start(server));
    git_directory("w/new/.git");
    text += joined(start(server));
    text += joined(start(server));
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  const std::string cannot_keep =
      "cannot keep the git protection record S/w/.agents/tarvick/git-protection.json: Permission denied (os error 13): only this "
      "server remembers what it protected\n";
  EXPECT_EQ(*seen, cannot_keep + "--\n" + cannot_keep +
                       "git repository S/w/new/.git appeared since the last sandboxed start: check its hooks and "
                       "configuration before running git there\n--\n" +
                       cannot_keep + "--\n");
}

TEST_F(GitProtectionStartsOfAnotherUser, AGitDirectoryThisUserCannotOpenStopsNoStart) {
  git_directory("w/.git");
  git_directory("w/x/.git");
  RepositoryLedger server;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  give_away();
  fs::permissions(at("w/x/.git"), fs::perms::none);
  auto seen = testing_support::as_other_user([&] {
    RepositoryLedger other;
    std::string text = joined(start(other));
    text += bound_.contains("S/w/x/.git") ? "bound\n" : "unbound\n";
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  // Remembered, it is bound though it cannot be read; the search says what
  // it could not read.
  EXPECT_EQ(
      *seen,
      "git repository search could not read S/w/x/.git/HEAD: Permission denied (os error 13): repositories inside "
      "it are not protected\n--\nbound\n");
}

}  // namespace
}  // namespace tarvick::sandbox
