// The git protection of a start as servers meet it: the first start of a
// project records without telling; every later start of any server binds
// what was protected first and tells each change once; what leaves paths
// unprotected while it lasts (a place the search cannot read, a remembered
// path a bound cut, a record with no room) is told at every start, and so
// is a project where no record can be kept; a lost record is no first
// start; no name prints a notice of its own.
// Each server is its own memory (`RepositoryLedger`), as in `serve`.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "git_layout.hpp"
#include "other_user.hpp"
#include "sandbox/git_protection/paths.hpp"
#include "sandbox/git_protection/binding.hpp"
#include "sandbox/git_protection/protection.hpp"
#include "sandbox/git_protection/record.hpp"
#include "sandbox/git_protection/server_memory.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

namespace fs = std::filesystem;
using git_protection::SearchBounds;
using runner::RunnerConfig;

constexpr const char* kCheck = ": check its hooks and configuration before running git there";

class GitProtectionStarts : public ::testing::Test, protected testing_support::GitLayout {
 protected:
  /// The ":workspace" profile: the workspace `w` is writable, its four
  /// names are guarded.
  runner::RunnerConfig config(std::vector<runner::PathAccess> extra = {}) const {
    runner::RunnerConfig made;
    made.workspace = at("w");
    made.paths = {{at("w"), true}};
    for (runner::PathAccess& entry : extra) made.paths.push_back({at(entry.path), entry.writable});
    return made;
  }

  /// One start of `server`: what it tells (the scratch directory shown as
  /// "S"), in a stable order; the paths it bound are kept in `bound_`.
  std::vector<std::string> start(RepositoryLedger& server, const runner::RunnerConfig& with,
                                 const SearchBounds& bounds = {}) {
    auto exchange = server.exchange();
    EXPECT_TRUE(exchange.has_value());
    if (!exchange) return {"no exchange"};
    auto protection = git_protection::protect_git_paths(with, exchange->get(), std::nullopt, bounds);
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
  EXPECT_TRUE(fs::is_regular_file(git_protection::record_path(at("w"))));

  // What a cell could do meanwhile: a repository renamed aside with a copy
  // in its place, a link on the way pointed elsewhere, one removed, a new
  // one, and a directory made a bare repository.
  fs::rename(at("w/vendor/lib"), at("w/vendor/lib-aside"));
  git_directory("w/vendor/lib/.git");
  fs::remove(at("w/store-link"));
  fs::create_directory_symlink("other-store", at("w/store-link"));
  // Made before the other is deleted: a file system may give it the number
  // of the deleted one, and it would be told as that one moved.
  git_directory("w/new/.git");
  fs::remove_all(at("w/gone"));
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
      "protected git path S/w/gone/.git vanished since the last sandboxed start: if it was moved rather than "
      "deleted, check its hooks and configuration before running git there",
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

TEST_F(GitProtectionStarts, APathThatNoLongerLeadsToARepositoryIsToldOnceAndTheFallbackFound) {
  git_directory("w/stores/by-link");
  fs::create_directories(at("w/lib"));
  fs::create_directory_symlink("../stores/by-link", at("w/lib/.git"));
  git_directory("w/common");
  fs::create_directory_symlink("common", at("w/common-link"));
  git_directory("w/sub/.git");
  file("w/sub/.git/commondir", "../../common-link\n");
  RepositoryLedger first_server;
  EXPECT_EQ(start(first_server), std::vector<std::string>{});

  // What a cell could do meanwhile: point each link at nothing, so that
  // git takes the directory itself for a bare repository, and shape it so.
  fs::remove(at("w/lib/.git"));
  fs::create_symlink("nothing", at("w/lib/.git"));
  fs::remove(at("w/common-link"));
  fs::create_symlink("nothing", at("w/common-link"));
  git_directory("w/lib");
  git_directory("w/sub");
  RepositoryLedger second_server;
  EXPECT_EQ(start(second_server),
            (std::vector<std::string>{
                "git repository S/w/lib appeared since the last sandboxed start" + std::string(kCheck),
                "git repository S/w/sub appeared since the last sandboxed start" + std::string(kCheck),
                "protected git path S/w/lib/.git now leads to S/w/lib/nothing, which does not exist, instead of "
                "S/w/stores/by-link" +
                    std::string(kCheck),
                "protected git path S/w/sub/.git no longer leads to a git repository: wherever git finds one now, "
                "check its hooks and configuration before running git there",
                "protected git path S/w/sub/.git/commondir now leads to S/w/nothing, which does not exist, instead "
                "of S/w/common" +
                    std::string(kCheck),
            }));
  EXPECT_TRUE(bound_.contains("S/w/lib"));
  EXPECT_TRUE(bound_.contains("S/w/sub"));
  // Told once.
  EXPECT_EQ(start(second_server), std::vector<std::string>{});
  RepositoryLedger third_server;
  EXPECT_EQ(start(third_server), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, AWorkspaceOfBareShapeIsToldAtEveryStart) {
  fs::create_directories(at("w"));
  RepositoryLedger first_server;
  EXPECT_EQ(start(first_server), std::vector<std::string>{});
  // Only what exists of it is bound, and named.
  auto gap = [](const char* kept) {
    return "git repository S/w is itself a writable path: only its " + std::string(kept) +
           " kept read-only, so check its hooks and configuration before running git there";
  };
  // Made so by a cell, then given a configuration later, and hidden
  // behind an empty `.git` as another server's sandbox holds one.
  git_directory("w");
  RepositoryLedger second_server;
  EXPECT_EQ(
      start(second_server),
      (std::vector<std::string>{"git repository S/w appeared since the last sandboxed start" + std::string(kCheck),
                                gap("HEAD and hooks are")}));
  file("w/config", "[core]\n\tfsmonitor = ./planted\n");
  EXPECT_EQ(start(second_server), std::vector<std::string>{gap("HEAD, config and hooks are")});
  EXPECT_TRUE(bound_.contains("S/w/config"));
  fs::create_directory(at("w/.git"));
  RepositoryLedger third_server;
  EXPECT_EQ(start(third_server), std::vector<std::string>{gap("HEAD, config and hooks are")});
  EXPECT_TRUE(bound_.contains("S/w/HEAD") && bound_.contains("S/w/config") && bound_.contains("S/w/hooks"));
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
                                                    "the last sandboxed start: if it was moved rather than deleted, "
                                                    "check its hooks and configuration before running git there"});
}

TEST_F(GitProtectionStarts, WhatGitNewlyReadsIsToldWhenItHoldsSomething) {
  const std::string hooks =
      "git now runs hooks from S/w/.githooks, which it did not at the last sandboxed start" + std::string(kCheck);
  const std::string include =
      "git now reads configuration file S/w/.gitconfig.shared, which it did not at the last sandboxed start" +
      std::string(kCheck);
  git_directory("w/.git");
  RepositoryLedger server;
  RepositoryLedger other;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  EXPECT_EQ(start(other), std::vector<std::string>{});
  // Plain files a cell writes, harmless while git reads none of them.
  file("w/.githooks/pre-commit", "#!/bin/sh\n");
  file("w/.gitconfig.shared", "[core]\n\tfsmonitor = ./planted\n");
  EXPECT_EQ(start(server), std::vector<std::string>{});
  // The user then names them (`git config core.hooksPath .githooks`,
  // `git config include.path ../.gitconfig.shared`), and names two more
  // that do not exist yet: placeholders, which hold nothing.
  file("w/.git/config",
       "[core]\n\thooksPath = .githooks\n[include]\n\tpath = ../.gitconfig.shared\n\tpath = ../absent.inc\n");
  EXPECT_EQ(start(server), (std::vector<std::string>{include, hooks}));
  EXPECT_TRUE(bound_.contains("S/w/.githooks") && bound_.contains("S/w/.gitconfig.shared"));
  EXPECT_EQ(start(server), std::vector<std::string>{});
  // Told once by each server: one that never saw them tells them too.
  EXPECT_EQ(start(other), (std::vector<std::string>{include, hooks}));
  EXPECT_EQ(start(other), std::vector<std::string>{});
  RepositoryLedger third;
  EXPECT_EQ(start(third), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, AnIncludeWhoseDirectoryDoesNotExistYetComesAndGoesUntold) {
  git_directory("w/.git");
  file("w/.git/config", "[include]\n\tpath = ../absent-dir/shared.inc\n");
  RepositoryLedger server;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  EXPECT_TRUE(bound_.contains("S/w/absent-dir"));
  // Its placeholder is a directory: empty, it holds nothing git reads,
  // whatever file it is at each start.
  auto record = read_record(at("w"));
  ASSERT_TRUE(record.has_value() && record->has_value());
  auto entry = std::find_if((*record)->paths.begin(), (*record)->paths.end(),
                            [&](const RememberedPath& path) { return path.path == at("w/absent-dir"); });
  ASSERT_NE(entry, (*record)->paths.end());
  EXPECT_TRUE(entry->empty);
  for (int i = 0; i < 3; ++i) {
    // Something takes the number the placeholder had.
    file("w/taken" + std::to_string(i), "");
    EXPECT_EQ(start(server), std::vector<std::string>{});
    RepositoryLedger other;
    EXPECT_EQ(start(other), std::vector<std::string>{});
  }
  // Filled, it is told.
  file("w/absent-dir/shared.inc", "[core]\n\tfsmonitor = ./planted\n");
  EXPECT_EQ(
      start(server),
      (std::vector<std::string>{
          "git now reads configuration file S/w/absent-dir/shared.inc, which it did not at the last sandboxed "
          "start" +
              std::string(kCheck),
          "protected git path S/w/absent-dir was replaced since the last sandboxed start" + std::string(kCheck)}));
  EXPECT_EQ(start(server), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, APlaceholderFilledByAnotherServersCellIsTold) {
  git_directory("w/.git");
  RepositoryLedger older;
  EXPECT_EQ(start(older), std::vector<std::string>{});
  file("w/.git/config", "[core]\n\thooksPath = .githooks\n[include]\n\tpath = ../.gitconfig.shared\n");
  // A newer server's start binds empty placeholders for the paths just
  // named; while its run lasts, the older server's cell, whose sandbox
  // never bound them, fills them.
  RepositoryLedger newer;
  auto exchange = newer.exchange();
  ASSERT_TRUE(exchange.has_value());
  auto protection = git_protection::protect_git_paths(config(), exchange->get(), std::nullopt);
  ASSERT_TRUE(protection.has_value()) << protection.error().message();
  EXPECT_EQ(protection->notices, std::vector<std::string>{});
  ASSERT_TRUE(fs::is_directory(at("w/.githooks")) && fs::is_regular_file(at("w/.gitconfig.shared")));
  file("w/.githooks/pre-commit", "#!/bin/sh\n");
  file("w/.gitconfig.shared", "[core]\n\tfsmonitor = ./planted\n");
  protection->guarded.release();
  newer.settle(exchange->get());
  auto filled = [](const char* path) {
    return std::string("protected git path S/w/") + path +
           " held nothing at the last sandboxed start and holds something now" + kCheck;
  };
  EXPECT_EQ(start(newer), (std::vector<std::string>{filled(".gitconfig.shared"), filled(".githooks")}));
  EXPECT_EQ(start(newer), std::vector<std::string>{});
  EXPECT_EQ(start(older),
            (std::vector<std::string>{
                "git now reads configuration file S/w/.gitconfig.shared, which it did not at the last sandboxed start" +
                    std::string(kCheck),
                "git now runs hooks from S/w/.githooks, which it did not at the last sandboxed start" +
                    std::string(kCheck)}));
  EXPECT_EQ(start(older), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, ARecordTheSandboxCouldWriteIsNeitherReadNorWritten) {
  git_directory("w/.git");
  fs::create_directories(at("w/src"));
  // A forged record that would make the project's sources read-only.
  git_protection::Ledger forged;
  forged.workspace = at("w");
  forged.paths = {{at("w/src"), 1, 1, std::nullopt, git_protection::GitPathKind::Hooks}};
  ASSERT_TRUE(git_protection::write_record(at("w"), forged));
  RepositoryLedger server;
  EXPECT_EQ(start(server, config({{"w/.agents", true}})),
            std::vector<std::string>{"the git protection record S/w/.agents/tarvick/git-protection.json is writable "
                                     "in the sandbox, so it is not used: only this server remembers what it "
                                     "protected"});
  EXPECT_FALSE(bound_.contains("S/w/src"));
  EXPECT_EQ(**git_protection::read_record(at("w")), forged);
}

TEST_F(GitProtectionStarts, AStartWithoutAServersMemoryLeavesTheRecordAlone) {
  // The preflight, the standalone command and a runner in a target.
  git_directory("w/vendor/.git");
  auto protection = git_protection::protect_git_paths(config(), std::nullopt, std::nullopt);
  ASSERT_TRUE(protection.has_value()) << protection.error().message();
  EXPECT_EQ(protection->notices, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(git_protection::record_path(at("w"))));
  // Nor does it read one: what a record remembers is a server's to tell.
  git_protection::Ledger recorded;
  recorded.workspace = at("w");
  recorded.paths = {{at("w/gone/.git"), 1, 1, std::nullopt, git_protection::GitPathKind::Repository}};
  ASSERT_TRUE(git_protection::write_record(at("w"), recorded));
  protection = git_protection::protect_git_paths(config(), std::nullopt, std::nullopt);
  ASSERT_TRUE(protection.has_value());
  EXPECT_EQ(protection->notices, std::vector<std::string>{});
  EXPECT_EQ(**git_protection::read_record(at("w")), recorded);
}

TEST_F(GitProtectionStarts, AProofHoldsTheWorkspacesNamesOnlyAndAServersStartAllOfIt) {
  // A proof binds what every start binds of the workspace, and nothing the
  // search would find; a start with a server's memory is never one.
  git_directory("w/.git");
  git_directory("w/vendor/lib/.git");
  const std::set<std::string> names = {"S/w/.agents", "S/w/.claude", "S/w/.codex", "S/w/.git"};
  std::set<std::string> everything = names;
  everything.insert("S/w/vendor/lib/.git");
  struct Row {
    runner::StartKind kind;
    bool memory;
    std::set<std::string> bound;
  };
  for (const Row& row : {Row{runner::StartKind::Proof, false, names}, Row{runner::StartKind::Proof, true, everything},
                         Row{runner::StartKind::Run, false, everything}}) {
    RepositoryLedger server;
    auto exchange = server.exchange();
    ASSERT_TRUE(exchange.has_value());
    std::optional<int> memory = row.memory ? std::optional(exchange->get()) : std::nullopt;
    auto protection = git_protection::protect_git_paths(config(), memory, std::nullopt, {}, row.kind);
    ASSERT_TRUE(protection.has_value()) << protection.error().message();
    std::set<std::string> bound;
    for (const std::string& path : protection->guarded.paths()) bound.insert(shown(path));
    EXPECT_EQ(bound, row.bound) << row.memory;
    EXPECT_EQ(protection->notices, std::vector<std::string>{}) << row.memory;
    // The names it made placeholders for go with the run.
    protection->guarded.release();
    EXPECT_FALSE(fs::exists(at("w/.codex"))) << row.memory;
    // Only the server's start keeps the record.
    EXPECT_EQ(fs::exists(git_protection::record_path(at("w"))), row.memory) << row.memory;
    fs::remove(git_protection::record_path(at("w")));
  }
}

TEST_F(GitProtectionStarts, AProofWaitsForNoLockHeldElsewhereAndTellsNothing) {
  git_directory("w/.git");
  git_directory("w/vendor/lib/.git");
  // Held as a cell of another server holds them, for longer than any wait.
  std::vector<UniqueFd> held;
  for (const char* path : {"w/.git", "w/vendor/lib/.git"}) {
    held.emplace_back(::open(at(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.back()) << path;
    ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0) << path;
  }
  const auto began = std::chrono::steady_clock::now();
  auto protection = git_protection::protect_git_paths(config(), std::nullopt, std::nullopt, {}, runner::StartKind::Proof);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(protection.has_value()) << protection.error().message();
  // Bound without its lock, as a start that waited in vain binds it.
  EXPECT_NE(std::find(protection->guarded.paths().begin(), protection->guarded.paths().end(), at("w/.git")),
            protection->guarded.paths().end());
  EXPECT_EQ(protection->notices, std::vector<std::string>{});
  EXPECT_LT(took, git_protection::kLockWait);
}

TEST_F(GitProtectionStarts, ARecordTheSandboxCouldWriteIsNeitherReadNorWrittenWhateverEntryExposesIt) {
  // The record's directory, or the record file itself.
  for (const char* entry : {"w/.agents/tarvick", "w/.agents/tarvick/git-protection.json"}) {
    git_directory("w/.git");
    fs::create_directories(at("w/src"));
    git_protection::Ledger forged;
    forged.workspace = at("w");
    forged.paths = {{at("w/src"), 1, 1, std::nullopt, git_protection::GitPathKind::Hooks}};
    ASSERT_TRUE(git_protection::write_record(at("w"), forged));
    RepositoryLedger server;
    std::vector<std::string> told = start(server, config({{entry, true}}));
    EXPECT_EQ(told, std::vector<std::string>{"the git protection record S/w/.agents/tarvick/git-protection.json is "
                                             "writable in the sandbox, so it is not used: only this server remembers "
                                             "what it protected"})
        << entry;
    EXPECT_FALSE(bound_.contains("S/w/src")) << entry;
    EXPECT_EQ(**git_protection::read_record(at("w")), forged) << entry;
    fs::remove_all(at("w"));
  }
}

TEST_F(GitProtectionStarts, EachChangeAloneIsToldByTheNextServerAndByNoneAfter) {
  struct Row {
    const char* why;
    void (*change)(const testing_support::GitLayout& layout);
    std::string notice;
  };
  const std::string check(kCheck);
  for (const Row& row : std::vector<Row>{
           {"a repository replaced by a copy",
            [](const testing_support::GitLayout& layout) {
              // Kept aside where the search does not go: its inode stays taken.
              fs::rename(layout.at("w/vendor/lib"), layout.at("lib-aside"));
              layout.git_directory("w/vendor/lib/.git");
            },
            "protected git path S/w/vendor/lib/.git was replaced since the last sandboxed start" + check},
           {"a `.git` directory turned into a link",
            [](const testing_support::GitLayout& layout) {
              fs::rename(layout.at("w/vendor/lib/.git"), layout.at("store"));
              fs::create_directory_symlink("../../../store", layout.at("w/vendor/lib/.git"));
            },
            "protected git path S/w/vendor/lib/.git now leads to S/store instead of S/w/vendor/lib/.git" + check},
           {"an empty hooks directory renamed aside and made again with a hook",
            [](const testing_support::GitLayout& layout) {
              fs::rename(layout.at("w/vendor/lib/tools"), layout.at("w/tools-aside"));
              layout.file("w/vendor/lib/tools/pre-commit", "#!/bin/sh\n");
            },
            "protected git path S/w/vendor/lib/tools was replaced since the last sandboxed start" + check},
       }) {
    git_directory("w/.git");
    git_directory("w/vendor/lib/.git");
    file("w/vendor/lib/.git/config", "[core]\nhooksPath = tools\n");
    fs::create_directories(at("w/vendor/lib/tools"));
    RepositoryLedger first;
    EXPECT_EQ(start(first), std::vector<std::string>{}) << row.why;
    row.change(*this);
    RepositoryLedger second;
    EXPECT_EQ(start(second), std::vector<std::string>{row.notice}) << row.why;
    // What the second told is in the record: a third server has nothing
    // to tell.
    RepositoryLedger third;
    EXPECT_EQ(start(third), std::vector<std::string>{}) << row.why;
    fs::remove_all(at("w"));
    fs::remove_all(at("store"));
    fs::remove_all(at("lib-aside"));
  }
}

TEST_F(GitProtectionStarts, EachLinkOnGitsWayRePointedIsToldByTheNextServerAndByNoneAfter) {
  // Each link git follows to what it reads or runs, pointed elsewhere where
  // a cell (or the user on the host, or an older server's cell) can: git
  // then reads or runs what lies there.
  struct Row {
    const char* why;
    void (*prepare)(const testing_support::GitLayout& layout);
    void (*change)(const testing_support::GitLayout& layout);
    std::vector<std::string> notices;
  };
  const std::string check(kCheck);
  for (const Row& row : std::vector<Row>{
           {"a hooks directory later reached through a link",
            [](const testing_support::GitLayout& layout) {
              layout.file("w/vendor/lib/.git/config", "[core]\nhooksPath = tools\n");
              layout.file("w/vendor/lib/tools/pre-commit", "#!/bin/sh\n");
            },
            [](const testing_support::GitLayout& layout) {
              fs::rename(layout.at("w/vendor/lib/tools"), layout.at("tools-aside"));
              layout.file("w/elsewhere/pre-commit", "#!/bin/sh\necho planted\n");
              fs::create_directory_symlink("../../elsewhere", layout.at("w/vendor/lib/tools"));
            },
            // What the link leads to now is a hooks directory git did not
            // run from before, as well.
            {"git now runs hooks from S/w/elsewhere, which it did not at the last sandboxed start" + check,
             "protected git path S/w/vendor/lib/tools now leads to S/w/elsewhere instead of S/w/vendor/lib/tools" +
                 check}},
           {"an include later reached through a link",
            [](const testing_support::GitLayout& layout) {
              layout.file("w/vendor/lib/.git/config", "[include]\npath = ../shared.cfg\n");
              layout.file("w/vendor/lib/shared.cfg", "[user]\nname = someone\n");
            },
            [](const testing_support::GitLayout& layout) {
              fs::rename(layout.at("w/vendor/lib/shared.cfg"), layout.at("shared-aside.cfg"));
              layout.file("w/planted.cfg", "[core]\nfsmonitor = touch /tmp/planted\n");
              fs::create_symlink("../../planted.cfg", layout.at("w/vendor/lib/shared.cfg"));
            },
            {"git now reads configuration file S/w/planted.cfg, which it did not at the last sandboxed start" +
                 check,
             "protected git path S/w/vendor/lib/shared.cfg now leads to S/w/planted.cfg instead of "
             "S/w/vendor/lib/shared.cfg" +
                 check}},
           {"the link a `commondir` names pointed at a store the cell made",
            [](const testing_support::GitLayout& layout) {
              fs::create_directory_symlink("vendor/lib/.git", layout.at("w/common-link"));
              layout.git_directory("w/sub/.git");
              layout.file("w/sub/.git/commondir", "../../common-link\n");
            },
            [](const testing_support::GitLayout& layout) {
              // No `HEAD`: git takes the store for no repository of its own.
              for (const char* part : {"store/hooks", "store/objects", "store/refs"}) {
                fs::create_directories(layout.at(std::string("w/") + part));
              }
              layout.file("w/store/config", "[core]\nfsmonitor = touch /tmp/planted\n");
              fs::remove(layout.at("w/common-link"));
              fs::create_directory_symlink("store", layout.at("w/common-link"));
            },
            {"protected git path S/w/sub/.git/commondir now leads to S/w/store instead of S/w/vendor/lib/.git" +
             check}},
           {"a `commondir` that is a link to a work-tree file, rewritten",
            [](const testing_support::GitLayout& layout) {
              layout.git_directory("w/sub/.git");
              layout.file("w/notes.txt", "../../vendor/lib/.git\n");
              fs::create_symlink("../../notes.txt", layout.at("w/sub/.git/commondir"));
            },
            [](const testing_support::GitLayout& layout) {
              for (const char* part : {"store/hooks", "store/objects", "store/refs"}) {
                fs::create_directories(layout.at(std::string("w/") + part));
              }
              layout.file("w/notes.txt", "../../store\n");
            },
            {"protected git path S/w/sub/.git/commondir now leads to S/w/store instead of S/w/vendor/lib/.git" +
             check}},
           {"a hook linked to a work-tree script, the script's directory turned into a link",
            [](const testing_support::GitLayout& layout) {
              layout.file("w/scripts/pre-commit", "#!/bin/sh\n");
              fs::create_symlink("../../scripts/pre-commit", layout.at("w/.git/hooks/pre-commit"));
            },
            [](const testing_support::GitLayout& layout) {
              fs::rename(layout.at("w/scripts"), layout.at("scripts-aside"));
              layout.file("w/planted/pre-commit", "#!/bin/sh\necho planted\n");
              fs::create_directory_symlink("planted", layout.at("w/scripts"));
            },
            {"git now runs the hook S/w/planted/pre-commit, which it did not at the last sandboxed start" + check,
             "protected git path S/w/.git/hooks/pre-commit now leads to S/w/planted/pre-commit instead of "
             "S/w/scripts/pre-commit" +
                 check,
             "protected git path S/w/scripts/pre-commit now leads to S/w/planted/pre-commit instead of "
             "S/w/scripts/pre-commit" +
                 check}},
       }) {
    git_directory("w/.git");
    git_directory("w/vendor/lib/.git");
    row.prepare(*this);
    RepositoryLedger first;
    EXPECT_EQ(start(first), std::vector<std::string>{}) << row.why;
    row.change(*this);
    RepositoryLedger second;
    EXPECT_EQ(start(second), row.notices) << row.why;
    // The same server, and one that started before, are told it too.
    EXPECT_EQ(start(first), row.notices) << row.why;
    RepositoryLedger third;
    EXPECT_EQ(start(third), std::vector<std::string>{}) << row.why;
    for (const char* path : {"w", "tools-aside", "shared-aside.cfg", "scripts-aside"}) fs::remove_all(at(path));
  }
}

TEST_F(GitProtectionStarts, AStoreMadeWhereALinkLedNowhereIsToldWhenGitReadsItAgain) {
  // The link a `commondir` names pointed where nothing is: git takes the
  // repository for none. A store the cell makes there later is what git
  // reads from then on, though the link itself did not change again.
  const std::string check(kCheck);
  git_directory("w/.git");
  git_directory("w/vendor/lib/.git");
  fs::create_directory_symlink("vendor/lib/.git", at("w/common-link"));
  git_directory("w/sub/.git");
  file("w/sub/.git/commondir", "../../common-link\n");
  RepositoryLedger server;
  RepositoryLedger older;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  EXPECT_EQ(start(older), std::vector<std::string>{});
  fs::remove(at("w/common-link"));
  fs::create_directory_symlink("store", at("w/common-link"));
  EXPECT_EQ(start(server),
            (std::vector<std::string>{
                "protected git path S/w/sub/.git no longer leads to a git repository: wherever git finds one now, " +
                    std::string(kCheck).substr(2),
                "protected git path S/w/sub/.git/commondir now leads to S/w/store, which does not exist, instead of "
                "S/w/vendor/lib/.git" +
                    check}));
  for (const char* part : {"store/hooks", "store/objects", "store/refs"})
    fs::create_directories(at(std::string("w/") + part));
  file("w/store/config", "[core]\nfsmonitor = touch /tmp/planted\n");
  const std::vector<std::string> again = {
      "protected git path S/w/sub/.git leads to a git repository again since the "
      "last sandboxed start" +
      check};
  EXPECT_EQ(start(server), again);
  EXPECT_EQ(start(server), std::vector<std::string>{});
  // A server that started before the link moved sees it lead elsewhere.
  EXPECT_EQ(start(older), std::vector<std::string>{"protected git path S/w/sub/.git/commondir now leads to S/w/store "
                                                   "instead of S/w/vendor/lib/.git" +
                                                   check});
  RepositoryLedger third;
  EXPECT_EQ(start(third), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, AFileGitRunsThroughALinkIsBoundWhereTheLinkEnds) {
  // A hook linked to a tracked script is a common set-up: the hooks
  // directory bound read-only keeps the link, not the script. The same in
  // a repository a cell made.
  git_directory("w/.git");
  file("w/scripts/pre-commit", "#!/bin/sh\n");
  fs::create_symlink("../../scripts/pre-commit", at("w/.git/hooks/pre-commit"));
  file("w/bin/lint", "#!/bin/sh\n");
  fs::create_directories(at("w/tools/hooks"));
  fs::create_symlink("../../bin/lint", at("w/tools/hooks/pre-push"));
  file("w/.git/config", "[core]\nhooksPath = tools/hooks\n");
  RepositoryLedger server;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  git_directory("w/made/.git");
  file("w/made/run.sh", "#!/bin/sh\n");
  fs::create_symlink("../../run.sh", at("w/made/.git/hooks/post-checkout"));
  // A flood of other names beside it hides it from no start.
  for (int i = 0; i < 2000; ++i) file("w/made/.git/hooks/decoy-" + std::to_string(i), "");
  EXPECT_EQ(start(server),
            (std::vector<std::string>{
                "git now runs the hook S/w/made/run.sh, which it did not at the last sandboxed start" +
                    std::string(kCheck),
                "git repository S/w/made/.git appeared since the last sandboxed start" + std::string(kCheck)}));
  for (const char* path : {"S/w/scripts/pre-commit", "S/w/bin/lint", "S/w/made/run.sh"}) {
    EXPECT_TRUE(bound_.contains(path)) << path;
  }
  // Git runs no sample: its target is left writable.
  file("w/made/other.sh", "#!/bin/sh\n");
  fs::create_symlink("../../other.sh", at("w/made/.git/hooks/pre-push.sample"));
  EXPECT_EQ(start(server), std::vector<std::string>{});
  EXPECT_FALSE(bound_.contains("S/w/made/other.sh"));
}

TEST_F(GitProtectionStarts, AFileGitReadsOrRunsUnderAnotherNameIsToldAtEveryStart) {
  // A read-only bind protects a name: another name of the same file, made
  // while it was writable, writes it all the same.
  git_directory("w/.git");
  file("w/scripts/pre-commit", "#!/bin/sh\n");
  fs::create_hard_link(at("w/scripts/pre-commit"), at("w/.git/hooks/pre-commit"));
  RepositoryLedger server;
  const std::string hook =
      "protected git path S/w/.git/hooks/pre-commit has another name a sandboxed cell may write "
      "(it has 2 links)" +
      std::string(kCheck);
  EXPECT_EQ(start(server), std::vector<std::string>{hook});
  git_directory("w/made/.git");
  file("w/made/.git/config", "[include]\npath = extra.cfg\n");
  file("w/made/.git/extra.cfg", "");
  fs::create_hard_link(at("w/made/.git/config"), at("w/notes.cfg"));
  fs::create_hard_link(at("w/made/.git/extra.cfg"), at("w/extra.cfg"));
  fs::create_hard_link(at("w/made/.git/extra.cfg"), at("w/extra-again.cfg"));
  const std::vector<std::string> linked = {
      hook,
      "protected git path S/w/made/.git/config has another name a sandboxed cell may write (it has 2 links)" +
          std::string(kCheck),
      "protected git path S/w/made/.git/extra.cfg has another name a sandboxed cell may write (it has 3 links)" +
          std::string(kCheck),
  };
  std::vector<std::string> told = linked;
  told.push_back("git repository S/w/made/.git appeared since the last sandboxed start" + std::string(kCheck));
  std::sort(told.begin(), told.end());
  EXPECT_EQ(start(server), told);
  // Told at every start while it lasts, by every server.
  EXPECT_EQ(start(server), linked);
  RepositoryLedger other;
  EXPECT_EQ(start(other), linked);
  fs::remove(at("w/notes.cfg"));
  fs::remove(at("w/extra.cfg"));
  fs::remove(at("w/extra-again.cfg"));
  fs::remove(at("w/scripts/pre-commit"));
  EXPECT_EQ(start(server), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, AServerThatStartedOnceBindsFirstWhatOtherServersRecordedSince) {
  git_directory("w/.git");
  RepositoryLedger first;
  EXPECT_EQ(start(first, {.repositories = 2}), std::vector<std::string>{});
  git_directory("w/a/b/c/d/vendor/.git");
  RepositoryLedger other;
  EXPECT_EQ(start(other, {.repositories = 2}),
            std::vector<std::string>{"git repository S/w/a/b/c/d/vendor/.git appeared since the last sandboxed start" +
                                     std::string(kCheck)});
  // Shallower ones fill the bound: what the other server protected comes
  // first all the same.
  for (int i = 0; i < 3; ++i) git_directory("w/r" + std::to_string(i) + "/.git");
  start(first, {.repositories = 2});
  EXPECT_TRUE(bound_.contains("S/w/a/b/c/d/vendor/.git"));
}

TEST_F(GitProtectionStarts, ARecordLostIsNoFirstStart) {
  const std::string appeared =
      "git repository S/w/vendor/.git appeared since the last sandboxed start" + std::string(kCheck);
  const std::string own = "git repository S/w/.git appeared since the last sandboxed start" + std::string(kCheck);
  const std::string corrupt =
      "cannot read the git protection record S/w/.agents/tarvick/git-protection.json: invalid repository ledger: ";
  const std::string missing =
      "the git protection record S/w/.agents/tarvick/git-protection.json is missing though "
      "S/w/.agents/tarvick/sessions shows earlier starts: each repository found is told as new";
  struct Row {
    const char* why;
    std::vector<std::string> sessions;
    const char* record;
    std::vector<std::string> told;
  };
  for (const Row& row : std::vector<Row>{
           {"a project never started", {}, nullptr, {}},
           {"only this server's own session", {"20261218T010000.000000000Z-0000004242"}, nullptr, {}},
           {"the record deleted after another server's start",
            {"20261218T010000.000000000Z-0000004242", "20261217T010000.000000000Z-0000000007"},
            nullptr,
            {own, appeared, missing}},
           {"a corrupt record", {}, "{\"repositories\":", {corrupt, own, appeared}},
       }) {
    git_directory("w/.git");
    git_directory("w/vendor/.git");
    for (const std::string& name : row.sessions) fs::create_directories(at("w/.agents/tarvick/sessions/" + name));
    if (row.record != nullptr) file("w/.agents/tarvick/git-protection.json", row.record);
    runner::RunnerConfig with = config();
    with.parent_pid = 4242;
    RepositoryLedger server;
    std::vector<std::string> told = start(server, with);
    ASSERT_EQ(told.size(), row.told.size()) << row.why;
    for (std::size_t i = 0; i < told.size(); ++i) EXPECT_TRUE(told[i].starts_with(row.told[i])) << told[i];
    // The record is made again: the next server tells nothing.
    RepositoryLedger next;
    EXPECT_EQ(start(next, with), std::vector<std::string>{}) << row.why;
    fs::remove_all(at("w"));
  }
}

TEST_F(GitProtectionStarts, ARememberedPathLeftUnboundIsToldThenAndAtTheNextStart) {
  git_directory("w/.git");
  git_directory("w/a/.git");
  git_directory("w/b/.git");
  RepositoryLedger server;
  EXPECT_EQ(start(server, {.repositories = 2}), std::vector<std::string>{});
  // One goes where the search does not reach, a new one fills the bound
  // (the search stops there: what lies beyond is told by the bound, not
  // kept), then it comes back: remembered before them, it is bound before
  // them.
  fs::rename(at("w/a"), at("away"));
  git_directory("w/c/.git");
  git_directory("w/d/.git");
  start(server, {.repositories = 2});
  fs::rename(at("away"), at("w/a"));
  const std::string check(kCheck);
  auto cut = [&](const char* path) {
    return std::string("protected git path S/w/") + path +
           " is not protected at this start: the bound of 2 repositories was reached" + check;
  };
  const std::string bound =
      "git repository search in S/w stopped at 2 repositories: repositories beyond it are not "
      "protected";
  EXPECT_EQ(start(server, {.repositories = 2}),
            (std::vector<std::string>{"git repository S/w/a/.git appeared since the last sandboxed start" + check,
                                      bound, cut("c/.git")}));
  EXPECT_TRUE(bound_.contains("S/w/a/.git"));
  EXPECT_FALSE(bound_.contains("S/w/d/.git"));
  // Told at every start they are left unbound, and at the next once bound.
  EXPECT_EQ(start(server, {.repositories = 2}), (std::vector<std::string>{bound, cut("c/.git")}));
  auto was_left = [&](const char* path) {
    return std::string("protected git path S/w/") + path + " was left unprotected at the last sandboxed start" + check;
  };
  // Never kept before, the one beyond the bound is new to this start.
  EXPECT_EQ(start(server, {.repositories = 5}),
            (std::vector<std::string>{"git repository S/w/d/.git appeared since the last sandboxed start" + check,
                                      was_left("c/.git")}));
  EXPECT_TRUE(bound_.contains("S/w/d/.git"));
  EXPECT_EQ(start(server, {.repositories = 5}), std::vector<std::string>{});

  // What repositories name is bound within a bound of its own.
  file("w/b/.git/config", "[core]\nhooksPath = ../hooks-b\n");
  file("w/c/.git/config", "[core]\nhooksPath = ../hooks-c\n");
  file("w/hooks-b/pre-commit", "#!/bin/sh\n");
  file("w/hooks-c/pre-commit", "#!/bin/sh\n");
  std::vector<std::string> told = start(server, {.repositories = 5, .mounts = 1});
  EXPECT_TRUE(std::find(told.begin(), told.end(),
                        "git repository search in S/w stopped at 1 git directories, hooks directories and includes: "
                        "those beyond it are not protected") != told.end());
  EXPECT_EQ(bound_.contains("S/w/hooks-b") + bound_.contains("S/w/hooks-c"), 1);
  for (const char* path : {"S/w/a/.git", "S/w/b/.git", "S/w/c/.git", "S/w/d/.git"}) {
    EXPECT_TRUE(bound_.contains(path)) << path;
  }
}

TEST_F(GitProtectionStarts, APathTheSandboxWasMadeWithoutIsToldAtTheNextStartOfAnyServer) {
  git_directory("w/.git");
  git_directory("w/vendor/lib/.git");
  RepositoryLedger server;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  // A start whose sandbox is made without a path it kept: it moved while
  // the sandbox was prepared, after the ledger and the record were written.
  auto exchange = server.exchange();
  ASSERT_TRUE(exchange.has_value());
  auto protection = git_protection::protect_git_paths(config(), exchange->get(), std::nullopt);
  ASSERT_TRUE(protection.has_value()) << protection.error().message();
  EXPECT_EQ(protection->notices, std::vector<std::string>{});
  // Named, the first few; the rest counted.
  std::vector<std::string> moved = {at("w/vendor/lib/.git")};
  for (int i = 0; i < 4; ++i) moved.push_back(at("w/other" + std::to_string(i) + "/.git"));
  const std::vector<std::string> notices = {
      "protected path " + at("w/vendor/lib/.git") +
          " moved while the sandbox was prepared and is not bound read-only: check its hooks and configuration "
          "before running git there",
      "protected path " + at("w/other0/.git") +
          " moved while the sandbox was prepared and is not bound read-only: check its hooks and configuration "
          "before running git there",
      "protected path " + at("w/other1/.git") +
          " moved while the sandbox was prepared and is not bound read-only: check its hooks and configuration "
          "before running git there",
      "2 more protected paths moved while the sandbox was prepared and are not bound read-only: check their hooks "
      "and configuration before running git there"};
  EXPECT_EQ(protection->tell_moved(config(), exchange->get(), moved), notices);
  protection->guarded.release();
  EXPECT_EQ(server.settle(exchange->get()), notices);
  // Told by a server that knows only the record, and by this one from its
  // own memory, once each.
  const std::vector<std::string> told{
      "protected git path S/w/vendor/lib/.git was left unprotected at the last sandboxed start" + std::string(kCheck)};
  RepositoryLedger other;
  EXPECT_EQ(start(other), told);
  EXPECT_EQ(start(server), told);
  EXPECT_EQ(start(server), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, AGapOneServerMarksIsToldByEveryServerThatStartedBefore) {
  git_directory("w/.git");
  git_directory("w/vendor/lib/.git");
  RepositoryLedger early;
  RepositoryLedger also_early;
  RepositoryLedger marking;
  for (RepositoryLedger* server : {&early, &also_early, &marking}) {
    EXPECT_EQ(start(*server), std::vector<std::string>{});
  }
  // The marking server's sandbox is made without a path it kept, after
  // its start wrote the record.
  auto exchange = marking.exchange();
  ASSERT_TRUE(exchange.has_value());
  auto protection = git_protection::protect_git_paths(config(), exchange->get(), std::nullopt);
  ASSERT_TRUE(protection.has_value()) << protection.error().message();
  protection->tell_moved(config(), exchange->get(), {at("w/vendor/lib/.git")});
  protection->guarded.release();
  marking.settle(exchange->get());
  const std::vector<std::string> told{
      "protected git path S/w/vendor/lib/.git was left unprotected at the last sandboxed start" + std::string(kCheck)};
  // Each server that started before tells it, though its own memory knows
  // nothing of it and the first of them writes the record anew; each once.
  EXPECT_EQ(start(early), told);
  EXPECT_EQ(start(also_early), told);
  EXPECT_EQ(start(marking), told);
  for (RepositoryLedger* server : {&early, &also_early, &marking}) {
    EXPECT_EQ(start(*server), std::vector<std::string>{});
  }
  // Left unbound again by one of them: the others tell that start's gap.
  auto again = early.exchange();
  ASSERT_TRUE(again.has_value());
  auto second = git_protection::protect_git_paths(config(), again->get(), std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  second->tell_moved(config(), again->get(), {at("w/vendor/lib/.git")});
  second->guarded.release();
  early.settle(again->get());
  EXPECT_EQ(start(marking), told);
  EXPECT_EQ(start(also_early), told);
  EXPECT_EQ(start(early), told);
  RepositoryLedger later;
  EXPECT_EQ(start(later), std::vector<std::string>{});
  EXPECT_EQ(start(also_early), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, WhatLiesBeyondTheBoundIsNeitherKeptNorToldAsNew) {
  git_directory("w/.git");
  for (int i = 0; i < 6; ++i) git_directory("w/r" + std::to_string(i) + "/.git");
  const std::vector<std::string> bound{
      "git repository search in S/w stopped at 2 repositories: repositories beyond it are not protected"};
  RepositoryLedger server;
  for (int start_number = 0; start_number < 3; ++start_number) {
    RepositoryLedger other;
    EXPECT_EQ(start(start_number == 1 ? other : server, {.repositories = 2}), bound) << start_number;
    // The workspace's repository and the two bound: the record does not
    // grow by what each start finds beyond the bound.
    EXPECT_EQ(git_protection::read_record(at("w"))->value().paths.size(), 3U) << start_number;
  }
}

TEST_F(GitProtectionStarts, ARepositoryMovedWithinTheProjectIsToldAsMoved) {
  git_directory("w/.git");
  git_directory("w/a/.git");
  git_directory("w/b/.git");
  git_directory("w/gone/.git");
  RepositoryLedger server;
  EXPECT_EQ(start(server, {.repositories = 3}), std::vector<std::string>{});
  // One moved, one deleted, one moved where the search finds it before it
  // finds where it was.
  const std::string check(kCheck);
  fs::create_directories(at("w/x"));
  fs::rename(at("w/a"), at("w/x/a"));
  fs::rename(at("w/b"), at("w/0"));
  fs::remove_all(at("w/gone"));
  EXPECT_EQ(
      start(server, {.repositories = 3}),
      (std::vector<std::string>{
          "git repository S/w/a/.git moved to S/w/x/a/.git since the last sandboxed start (the same file)" + check,
          "git repository S/w/b/.git moved to S/w/0/.git since the last sandboxed start (the same file)" + check,
          "protected git path S/w/gone/.git vanished since the last sandboxed start: if it was moved rather than "
          "deleted, check its hooks and configuration before running git there"}));
  EXPECT_TRUE(bound_.contains("S/w/x/a/.git"));
  EXPECT_TRUE(bound_.contains("S/w/0/.git"));
  EXPECT_EQ(start(server, {.repositories = 3}), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, AProjectMovedOrCopiedIsToldOnceNotPathByPath) {
  git_directory("w/.git");
  git_directory("w/a/.git");
  git_directory("w/b/.git");
  RepositoryLedger first;
  EXPECT_EQ(start(first), std::vector<std::string>{});
  auto at_place = [&](const char* name) {
    runner::RunnerConfig made;
    made.workspace = at(name);
    made.paths = {{at(name), true}};
    return made;
  };
  const std::string check(kCheck);
  // Moved: the same files; what changed meanwhile is told as ever.
  fs::rename(at("w"), at("v"));
  git_directory("v/new/.git");
  RepositoryLedger moved;
  EXPECT_EQ(start(moved, at_place("v")),
            (std::vector<std::string>{
                "git repository S/v/new/.git appeared since the last sandboxed start" + check,
                "the project moved from S/w to S/v since the last sandboxed start: its git protection record moved "
                "with it"}));
  EXPECT_TRUE(bound_.contains("S/v/a/.git"));
  EXPECT_EQ(start(moved, at_place("v")), std::vector<std::string>{});
  // Copied: other files, so nothing to tell changes against.
  fs::copy(at("v"), at("c"), fs::copy_options::recursive);
  RepositoryLedger copied;
  EXPECT_EQ(start(copied, at_place("c")),
            std::vector<std::string>{"the project was copied from S/v to S/c since the last sandboxed start: its git "
                                     "repositories are not the ones recorded there, so check their hooks and "
                                     "configuration before running git there"});
  EXPECT_EQ(start(copied, at_place("c")), std::vector<std::string>{});
  EXPECT_EQ(start(moved, at_place("v")), std::vector<std::string>{});
}

TEST_F(GitProtectionStarts, PathsTheRecordHasNoRoomForAreToldWhileItIsFull) {
  git_directory("w/.git");
  RepositoryLedger first;
  EXPECT_EQ(start(first), std::vector<std::string>{});
  // Remembered, gone: more than a record keeps.
  git_protection::Ledger recorded = git_protection::read_record(at("w"))->value();
  for (std::size_t i = 0; i + 1 < git_protection::kLedgerLimit + 4; ++i) {
    recorded.paths.push_back({at("w/gone" + std::to_string(i) + "/.git"), 1, i, std::nullopt,
                              git_protection::GitPathKind::Repository, false});
  }
  ASSERT_TRUE(git_protection::write_record(at("w"), recorded));
  const std::string dropped =
      "the git protection record keeps at most 4,096 git paths: {} more were not kept, and "
      "are not bound first when they come back: check the repositories in the writable "
      "paths before running git there";
  auto told_dropped = [&](int count) {
    std::string text = dropped;
    text.replace(text.find("{}"), 2, std::to_string(count));
    return text;
  };
  RepositoryLedger server;
  EXPECT_EQ(start(server), std::vector<std::string>{told_dropped(4)});
  EXPECT_EQ(git_protection::read_record(at("w"))->value().paths.size(), git_protection::kLedgerLimit);
  RepositoryLedger next;
  EXPECT_EQ(start(next), std::vector<std::string>{told_dropped(4)});
  EXPECT_EQ(start(server), std::vector<std::string>{told_dropped(4)});
}

TEST(ShownPath, EscapesWhatCouldPrintALineAndKeepsTheShortening) {
  struct Row {
    std::string path;
    std::string shown;
  };
  const std::string long_name(200, 'a');
  for (const Row& row : std::vector<Row>{
           {"/w/plain/.git", "/w/plain/.git"},
           {"/w/x\ngit repository /w/y appeared", "/w/x\\ngit repository /w/y appeared"},
           {"/w/a\rb\tc\x1b[2Kd\x7f", "/w/a\\rb\\tc\\x1b[2Kd\\x7f"},
           {"/w/back\\slash", "/w/back\\\\slash"},
           {"/w/nel\xc2\x85line\xe2\x80\xa8sep", "/w/nel\\u{0085}line\\u{2028}sep"},
           {"/w/\xff", "/w/\xef\xbf\xbd"},
           {"/w/é", "/w/é"},
           {"/" + long_name, "/" + long_name.substr(0, 71) + "\u2026" + long_name.substr(0, 72)},
           // An escape is never cut in two.
           {"/" + std::string(70, 'a') + "\n" + long_name,
            "/" + std::string(70, 'a') + "\u2026" + long_name.substr(0, 72)},
       }) {
    EXPECT_EQ(git_protection::shown_path(row.path), row.shown) << row.path;
  }
}

TEST_F(GitProtectionStarts, NoNameForgesANotice) {
  git_directory("w/.git");
  RepositoryLedger server;
  EXPECT_EQ(start(server), std::vector<std::string>{});
  const std::string forged = "x\ngit repository search could not read y\x1b[1A\x1b[2K";
  git_directory("w/" + forged + "/.git");
  std::vector<std::string> told = start(server);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            "git repository S/w/x\\ngit repository search could not read y\\x1b[1A\\x1b[2K/.git appeared "
            "since the last sandboxed start" +
                std::string(kCheck));
}

// A runner on a target is handed its server's memory through the launcher
// (the ledger's text in a memory file the launcher makes) and reports back
// as text, but leaves the project's record there alone: that workspace is
// another machine's view of the project.
TEST_F(GitProtectionStarts, ARunnerOnATargetKeepsItsServersMemoryAndNotTheRecord) {
  git_directory("w/a/b/vendor/.git");
  git_protection::Ledger recorded;
  recorded.workspace = at("w");
  recorded.paths = {{at("w/gone/.git"), 1, 1, std::nullopt, git_protection::GitPathKind::Repository}};
  ASSERT_TRUE(git_protection::write_record(at("w"), recorded));
  runner::RunnerConfig on_target = config();
  on_target.project_record = false;
  RepositoryLedger server;
  auto start_on_target = [&](const SearchBounds& bounds) {
    auto file = ledger_file(server.text());
    EXPECT_TRUE(file.has_value());
    auto protection = git_protection::protect_git_paths(on_target, file->get(), std::nullopt, bounds);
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
  EXPECT_EQ(**git_protection::read_record(at("w")), recorded);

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
  EXPECT_EQ(**git_protection::read_record(at("w")), recorded);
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
      "protected git path S/w/vendor/lib/.git vanished since the last sandboxed start: if it was moved "
      "rather than deleted, check its hooks and configuration before running git there\n"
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

TEST_F(GitProtectionStartsOfAnotherUser, APlaceTheSearchCannotReadIsToldAtEveryStart) {
  git_directory("w/.git");
  for (int i = 0; i < 12; ++i) fs::create_directories(at("w/hide" + std::to_string(i)));
  give_away();
  for (int i = 0; i < 12; ++i) {
    fs::permissions(at("w/hide" + std::to_string(i)), fs::perms::owner_write | fs::perms::owner_exec);
  }
  auto seen = testing_support::as_other_user([&] {
    std::string text;
    RepositoryLedger first;
    text += joined(start(first));
    // A repository made there later, which a host git reaches.
    git_directory("w/hide0/made/.git");
    text += joined(start(first));
    RepositoryLedger second;
    text += joined(start(second));
    text += joined(start(second));
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  // Ten named at each start, the rest counted.
  const std::string named = "git repository search could not read S/w/hide";
  const std::string counted =
      "git repository search could not read 2 more places: repositories inside them are not protected";
  std::size_t starts = 0;
  std::size_t from = 0;
  for (std::size_t end = seen->find("--\n", from); end != std::string::npos; end = seen->find("--\n", from)) {
    std::string one = seen->substr(from, end - from);
    from = end + 3;
    ++starts;
    std::size_t names = 0;
    for (std::size_t found = one.find(named); found != std::string::npos; found = one.find(named, found + 1)) ++names;
    EXPECT_EQ(names, 10u) << one;
    EXPECT_NE(one.find(counted + "\n"), std::string::npos) << one;
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 11) << one;
  }
  EXPECT_EQ(starts, 4u) << *seen;
}

TEST_F(GitProtectionStartsOfAnotherUser, AProtectedPathThatCannotBeReachedIsToldAtEveryStart) {
  git_directory("w/.git");
  git_directory("w/x/lib/.git");
  give_away();
  auto seen = testing_support::as_other_user([&] {
    std::string text;
    RepositoryLedger server;
    text += joined(start(server));
    fs::permissions(at("w/x"), fs::perms::owner_read | fs::perms::owner_write);
    for (int i = 0; i < 2; ++i) {
      for (const std::string& notice : start(server)) {
        if (notice.find("cannot be reached") != std::string::npos) text += notice + "\n";
      }
      text += "--\n";
    }
    fs::permissions(at("w/x"), fs::perms::owner_all);
    text += joined(start(server));
    text += joined(start(server));
    return text;
  });
  ASSERT_TRUE(seen.has_value());
  const std::string unreachable =
      "protected git path S/w/x/lib/.git cannot be reached: Permission denied (os error "
      "13): check its hooks and configuration before running git there\n--\n";
  // Reached again, it was there all along but unbound meanwhile: told as
  // such, once.
  EXPECT_EQ(*seen, "--\n" + unreachable + unreachable +
                       "protected git path S/w/x/lib/.git was left unprotected at the last sandboxed start: check its "
                       "hooks and configuration before running git there\n--\n--\n");
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
