// The repository ledger between the server and its runners: the memory
// file's text, and the server's memory that each start hands on and takes
// back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "sandbox/git_protection/ledger.hpp"
#include "sandbox/git_protection/server_memory.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

using git_protection::Ledger;
using git_protection::RememberedPath;

UniqueFd memory_file() { return UniqueFd(::memfd_create("ledger-test", MFD_CLOEXEC)); }

Ledger ledger_of_every_kind() {
  Ledger ledger;
  ledger.paths = {{"/w/vendor/lib/.git", 2049, 77, std::nullopt, git_protection::GitPathKind::Repository},
                  {std::string("/w/\xff\xfe/.git"), 1, 2, std::string("/w/st\xc3\x28ore"),
                   git_protection::GitPathKind::Repository, false},
                  {"/w/store", 3, 4, std::nullopt, git_protection::GitPathKind::GitDirectory},
                  {"/w/.githooks", 5, 6, std::nullopt, git_protection::GitPathKind::Hooks, true, true},
                  {"/w/shared.inc", 7, 8, std::nullopt, git_protection::GitPathKind::Include, false, true},
                  {"/w/config", 9, 10, std::nullopt, git_protection::GitPathKind::Anchor},
                  {"/w/cut/.git", 11, 12, std::nullopt, git_protection::GitPathKind::Repository, true, false, true},
                  {"/w/once-cut/.git", 13, 14, std::nullopt, git_protection::GitPathKind::Repository, true, false,
                   false, (std::uint64_t{1} << 53) - 1}};
  ledger.unreadable = {"/w/hide", std::string("/w/\xff")};
  ledger.dropped = 5;
  ledger.notices = {
      "git repository search in /w stopped at 128 repositories: repositories beyond it are not protected"};
  ledger.known = true;
  return ledger;
}
const Ledger kLedger = ledger_of_every_kind();

TEST(LedgerText, KeepsEveryPathAsItsBytesAndLeavesTheOffset) {
  UniqueFd file = memory_file();
  ASSERT_TRUE(file);
  Ledger longer;
  longer.paths = {{std::string(300, 'x'), 1, 1, {}}};
  ASSERT_TRUE(git_protection::write_ledger(file.get(), longer));
  ASSERT_TRUE(git_protection::write_ledger(file.get(), kLedger));
  auto read = git_protection::read_ledger(file.get());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, kLedger);
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
}

TEST(LedgerText, RefusesWhatIsNoLedger) {
  for (const char* text : {"", "{\"repositories\":[{\"path\":\"L3c=\",\"device\":1,", "{\"other\":1}",
                           "{\"repositories\":[{\"path\":\"not base64!\",\"device\":1,\"inode\":2,"
                           "\"kind\":\"hooks\"}]}",
                           "{\"repositories\":[{\"path\":\"L3c=\",\"device\":1,\"inode\":2,\"kind\":\"worktree\"}]}",
                           "{\"unreadable\":[\"not base64!\"]}"}) {
    UniqueFd file = memory_file();
    ASSERT_EQ(::write(file.get(), text, std::char_traits<char>::length(text)),
              static_cast<ssize_t>(std::char_traits<char>::length(text)));
    auto read = git_protection::read_ledger(file.get());
    EXPECT_FALSE(read.has_value()) << text;
  }
}

TEST(RepositoryLedger, HandsOnWhatItKeepsAndTakesBackWhatTheRunnerFinished) {
  RepositoryLedger ledger;
  auto first = ledger.exchange();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(::fcntl(first->get(), F_GETFD), FD_CLOEXEC);
  auto handed = git_protection::read_ledger(first->get());
  ASSERT_TRUE(handed.has_value());
  // Nothing to tell changes against before the first start.
  EXPECT_EQ(*handed, Ledger{});

  // A runner that never ran leaves it as handed: nothing is kept.
  EXPECT_EQ(ledger.settle(first->get()), std::vector<std::string>{});
  EXPECT_EQ(ledger.remembered(), Ledger{});

  // The runner writes back what it kept and what it has to tell.
  ASSERT_TRUE(git_protection::write_ledger(first->get(), kLedger));
  EXPECT_EQ(ledger.settle(first->get()), kLedger.notices);
  Ledger remembered = kLedger;
  remembered.notices.clear();
  EXPECT_EQ(ledger.remembered(), remembered);

  // The next start is handed all of it, without the notices.
  auto second = ledger.exchange();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*git_protection::read_ledger(second->get()), remembered);
  // One killed while writing leaves a text that changes nothing.
  ASSERT_EQ(::ftruncate(second->get(), 20), 0);
  EXPECT_EQ(ledger.settle(second->get()), std::vector<std::string>{});
  EXPECT_EQ(ledger.remembered(), remembered);
}

// A runner on a target gets the ledger's text through its launcher, in a
// memory file the launcher makes, and its report comes back as text: the
// same text both ways, kept as the local exchange keeps it.
TEST(RepositoryLedger, TheTextOfARunnerOnATargetIsKeptAsTheFileIs) {
  RepositoryLedger ledger;
  auto handed = git_protection::parse_ledger(ledger.text());
  ASSERT_TRUE(handed.has_value()) << handed.error().message();
  EXPECT_EQ(*handed, Ledger{});

  // What the launcher hands its runner holds the server's text.
  auto file = ledger_file(ledger.text());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(::fcntl(file->get(), F_GETFD), FD_CLOEXEC);
  ASSERT_TRUE(git_protection::write_ledger(file->get(), kLedger));
  auto report = ledger_file_text(file->get());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(*report, git_protection::ledger_text(kLedger));

  // The report comes back: its notices told, the rest remembered.
  EXPECT_EQ(ledger.settle_text(*report), kLedger.notices);
  Ledger remembered = kLedger;
  remembered.notices.clear();
  EXPECT_EQ(ledger.remembered(), remembered);
  EXPECT_EQ(git_protection::parse_ledger(ledger.text()).value(), remembered);

  // What is no ledger, or one its runner never wrote back, changes nothing.
  Ledger unwritten = kLedger;
  unwritten.known = false;
  for (const std::string& text : {std::string(), report->substr(0, 20), git_protection::ledger_text(unwritten)}) {
    EXPECT_EQ(ledger.settle_text(text), std::vector<std::string>{}) << text;
    EXPECT_EQ(ledger.remembered(), remembered) << text;
  }
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
