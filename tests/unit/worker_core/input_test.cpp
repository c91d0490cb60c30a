// Console input without R: R's two interrupt variables are stand-ins in
// this test, standard input is a pipe the test writes to, and the console
// hook reads the cell source.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <cstring>
#include <thread>
#include <vector>
#include <string>

#include "common/fd.hpp"
#include "r_api/r_api.hpp"
#include "worker_core/console_hooks.hpp"
#include "worker_core/console_input.hpp"
#include "worker_core/core_slots.hpp"
#include "worker_core/shim.hpp"
#include "sideband_pair.hpp"

namespace tarvick::worker_core {
namespace {

int fake_pending = 0;
Rboolean fake_suspended = FALSE;
int stdin_writer = -1;
int wakeup_writer = -1;

class InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    r_api::slots.mutable_globals.R_interrupts_pending = &fake_pending;
    r_api::slots.mutable_globals.R_interrupts_suspended = &fake_suspended;
    // The wake-up pipe is made once per process, so a repeated run keeps the
    // standard input and the wake-up pipe the first run made.
    if (wakeup_writer >= 0) return;
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_EQ(::dup2(pipe->read_end.get(), 0), 0);
    stdin_writer = pipe->write_end.release();
    auto wakeup = create_interrupt_wakeup();
    ASSERT_TRUE(wakeup);
    wakeup_writer = *wakeup;
  }
  void SetUp() override {
    fake_pending = 0;
    fake_suspended = FALSE;
    testing::start_quiet();
    // Drain whatever an earlier test left queued.
    ASSERT_TRUE(requeue_partial_line());
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(stdin_writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string read(int length, int* result = nullptr) {
    unsigned char buffer[8192];
    std::memset(buffer, 'X', sizeof buffer);
    auto n = read_console_line(buffer, length);
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    if (result != nullptr) *result = n ? *n : -2;
    if (!n || *n <= 0) return {};
    EXPECT_EQ(buffer[*n], '\0');
    return std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(*n));
  }
};

TEST_F(InputTest, ReadsOneLineAndLeavesTheRestInTheDescriptor) {
  type("one\ntwo\n");
  EXPECT_EQ(read(100), "one\n");
  EXPECT_EQ(read(100), "two\n");
}

TEST_F(InputTest, LongLineComesInPiecesAndAPartialLineIsReadAgainAfterRequeue) {
  type("abcdefghij\n");
  EXPECT_EQ(read(5), "abcd");
  EXPECT_EQ(read(5), "efgh");
  // The cell ended after taking part of the line: the next reader sees it whole.
  ASSERT_TRUE(requeue_partial_line());
  EXPECT_EQ(read(100), "abcdefghij\n");
}

TEST_F(InputTest, PendingInterruptPutsTheUnfinishedLineBack) {
  type("abcdef\n");
  EXPECT_EQ(read(4), "abc");
  fake_pending = 1;
  int result = 0;
  read(100, &result);
  EXPECT_EQ(result, -1);
  fake_pending = 0;
  EXPECT_EQ(read(100), "abcdef\n");
}

TEST_F(InputTest, SuspendedInterruptDoesNotCancelTheRead) {
  type("kept\n");
  fake_pending = 1;
  fake_suspended = TRUE;
  EXPECT_EQ(read(100), "kept\n");
}

TEST_F(InputTest, SigintWakesAWaitingReadAndKeepsTypedBytes) {
  type("par");
  ASSERT_EQ(shim_install_r_sigint(&read_console, nullptr, &fake_pending, wakeup_writer), 0);
  std::thread sender([] {
    ::usleep(100000);
    ::kill(::getpid(), SIGINT);
  });
  int result = 0;
  read(100, &result);
  sender.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(fake_pending, 1);
  fake_pending = 0;
  type("tial\n");
  EXPECT_EQ(read(100), "partial\n");
}

TEST_F(InputTest, TheSigintHandlerLeavesAWakeUpByte) {
  // A wait that started just before the signal sees the byte, not only the flag.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(fcntl(pipe->read_end.get(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(shim_install_r_sigint(&read_console, nullptr, &fake_pending, pipe->write_end.get()), 0);
  shim_on_sigint(SIGINT);
  char bytes[4];
  EXPECT_EQ(::read(pipe->read_end.get(), bytes, sizeof bytes), 1);
  EXPECT_EQ(fake_pending, 1);
  fake_pending = 0;
  ASSERT_EQ(shim_install_r_sigint(&read_console, nullptr, &fake_pending, wakeup_writer), 0);
}

TEST_F(InputTest, ReadLineAnnouncesAndReadsAWholeLongLine) {
  type(std::string(5000, 'z') + "\nnext\n");
  auto line = read_line("Q: ");
  ASSERT_TRUE(line);
  ASSERT_TRUE(std::holds_alternative<Line>(*line));
  EXPECT_EQ(std::get<Line>(*line).text, std::string(5000, 'z'));
  EXPECT_EQ(testing::take_written(),
            "{\"kind\":\"input_requested\",\"prompt\":\"Q: \"}\n{\"kind\":\"input_received\"}\n");
  EXPECT_EQ(read(100), "next\n");
}

TEST_F(InputTest, ReadLineIsCancelledByAPendingInterrupt) {
  fake_pending = 1;
  auto line = read_line("Q: ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(*line));
  EXPECT_EQ(testing::take_written(),
            "{\"kind\":\"input_requested\",\"prompt\":\"Q: \"}\n{\"kind\":\"input_cancelled\"}\n");
}

struct SourceCase {
  const char* name;
  std::string source;
  int length;
  std::vector<std::string> pieces;
};

class CellSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CellSourceTest, IsFedLineByLineWithoutSplittingCharacters) {
  const SourceCase& c = GetParam();
  busy.store(false);
  in_cell.store(true);
  install_cell_source(c.source);
  std::vector<std::string> pieces;
  unsigned char buffer[8192];
  while (read_console("> ", buffer, c.length, 1) == 1) {
    pieces.emplace_back(reinterpret_cast<char*>(buffer));
  }
  remove_cell_source();
  EXPECT_EQ(pieces, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CellSourceTest,
    ::testing::Values(SourceCase{"TwoLines", "a\nb\n", 100, {"a\n", "b\n"}},
                      SourceCase{"LongLine", "abcdefg\n", 4, {"abc", "def", "g\n"}},
                      // "é" is two bytes: with three bytes of room it waits for the next read.
                      SourceCase{"Utf8AtTheBoundary", "a\xc3\xa9\xc3\xa9\n", 4, {"a\xc3\xa9", "\xc3\xa9\n"}},
                      SourceCase{"FourByteCharacter", "\xf0\x9f\x98\x80x\n", 5, {"\xf0\x9f\x98\x80", "x\n"}}),
    [](const auto& info) { return info.param.name; });

TEST(ConsoleHookTest, TinyBufferReadsNothing) {
  unsigned char buffer[2] = {'X', 'X'};
  EXPECT_EQ(read_console("> ", buffer, 1, 1), 0);
  EXPECT_EQ(buffer[0], 'X');
  EXPECT_EQ(read_console("> ", nullptr, 100, 1), 0);
}

TEST(ConsoleHookTest, ReadOutsideACellIsTheEndOfInput) {
  // Neither a cell's source nor a user answer exists: R's REPL or a
  // browser started outside a cell must see the end of input, whatever the
  // busy flag says, and nothing is sent.
  testing::start_quiet();
  in_cell.store(false);
  for (bool busy : {false, true}) {
    worker_core::busy.store(busy);
    unsigned char buffer[16] = {'X'};
    EXPECT_EQ(read_console("Browse[1]> ", buffer, 16, 1), 0);
    EXPECT_EQ(buffer[0], '\0');
  }
  busy.store(false);
  EXPECT_EQ(testing::take_written(), "");
}

TEST(ConsoleHookDeathTest, SourceThatCannotFitOneCharacterEndsTheProcess) {
  busy.store(false);
  in_cell.store(true);
  install_cell_source("\xf0\x9f\x98\x80\n");
  unsigned char buffer[8];
  EXPECT_DEATH(read_console("> ", buffer, 3, 1), "R console buffer is too small for UTF-8 source");
  remove_cell_source();
}

}  // namespace
}  // namespace tarvick::worker_core
