// The repository ledger between the server and its runners: the memory
// file's text, and the server's memory that each start hands on and takes
// back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/fd.hpp"
#include "sandbox/repository_ledger.hpp"
#include "sandbox/runner/repository_ledger.hpp"

namespace tarvick::sandbox {
namespace {

using runner::Ledger;
using runner::RememberedPath;

UniqueFd memory_file() { return UniqueFd(::memfd_create("ledger-test", MFD_CLOEXEC)); }

Ledger ledger_of_every_kind() {
  Ledger ledger;
  ledger.paths = {
      {"/w/vendor/lib/.git", 2049, 77, std::nullopt, runner::GitPathKind::Repository},
      {std::string("/w/\xff\xfe/.git"), 1, 2, std::string("/w/st\xc3\x28ore"), runner::GitPathKind::Repository, false},
      {"/w/store", 3, 4, std::nullopt, runner::GitPathKind::GitDirectory},
      {"/w/.githooks", 5, 6, std::nullopt, runner::GitPathKind::Hooks, true, true},
      {"/w/shared.inc", 7, 8, std::nullopt, runner::GitPathKind::Include, false, true},
      {"/w/config", 9, 10, std::nullopt, runner::GitPathKind::Anchor},
      {"/w/cut/.git", 11, 12, std::nullopt, runner::GitPathKind::Repository, true, false, true}};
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
  ASSERT_TRUE(runner::write_ledger(file.get(), longer));
  ASSERT_TRUE(runner::write_ledger(file.get(), kLedger));
  auto read = runner::read_ledger(file.get());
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
    auto read = runner::read_ledger(file.get());
    EXPECT_FALSE(read.has_value()) << text;
  }
}

TEST(RepositoryLedger, HandsOnWhatItKeepsAndTakesBackWhatTheRunnerFinished) {
  RepositoryLedger ledger;
  auto first = ledger.exchange();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(::fcntl(first->get(), F_GETFD), FD_CLOEXEC);
  auto handed = runner::read_ledger(first->get());
  ASSERT_TRUE(handed.has_value());
  // Nothing to tell changes against before the first start.
  EXPECT_EQ(*handed, Ledger{});

  // A runner that never ran leaves it as handed: nothing is kept.
  EXPECT_EQ(ledger.settle(first->get()), std::vector<std::string>{});
  EXPECT_EQ(ledger.remembered(), Ledger{});

  // The runner writes back what it kept and what it has to tell.
  ASSERT_TRUE(runner::write_ledger(first->get(), kLedger));
  EXPECT_EQ(ledger.settle(first->get()), kLedger.notices);
  Ledger remembered = kLedger;
  remembered.notices.clear();
  EXPECT_EQ(ledger.remembered(), remembered);

  // The next start is handed all of it, without the notices.
  auto second = ledger.exchange();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*runner::read_ledger(second->get()), remembered);
  // One killed while writing leaves a text that changes nothing.
  ASSERT_EQ(::ftruncate(second->get(), 20), 0);
  EXPECT_EQ(ledger.settle(second->get()), std::vector<std::string>{});
  EXPECT_EQ(ledger.remembered(), remembered);
}

}  // namespace
}  // namespace tarvick::sandbox
