// A started program's standard error: the end kept of it and the lines a
// failure text takes from there, and the copier that passes it on and stops.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "common/process/stderr_copier.hpp"

namespace tarvick::process {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

struct TailCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::string> chunks;
  std::size_t limit;
  std::string lines;
};

class LastLines : public ::testing::TestWithParam<TailCase> {};

TEST_P(LastLines, AreTakenFromTheKeptEnd) {
  StreamTail tail(GetParam().capacity);
  for (const std::string& chunk : GetParam().chunks) tail.append(chunk);
  EXPECT_EQ(tail.last_lines(GetParam().limit), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LastLines,
    ::testing::Values(TailCase{"nothing_written", 64, {}, 1024, ""},
                      TailCase{"only_white_space", 64, {"\n  \n\t\r\n"}, 1024, ""},
                      TailCase{"blank_lines_and_trailing_space_dropped",
                               64,
                               {"first\n", "sec", "ond \r\n\n  \n", "third"},
                               1024,
                               "first\nsecond\nthird"},
                      TailCase{"indentation_kept", 64, {"Traceback:\n  line 3\n"}, 1024, "Traceback:\n  line 3"},
                      TailCase{"as_many_as_fit", 64, {"aaaa\nbbbb\ncccc\n"}, 9, "bbbb\ncccc"},
                      TailCase{"one_byte_short_of_two", 64, {"aaaa\nbbbb\ncccc\n"}, 8, "cccc"},
                      TailCase{"a_long_last_line_keeps_its_end", 64, {"x\n0123456789\n"}, 7, "\u20266789"},
                      TailCase{
                          "a_long_line_cut_between_characters", 64, {"\u00e9\u00e9\u00e9\u00e9"}, 6, "\u2026\u00e9"},
                      // One chunk longer than the tail, and a tail overrun by appends.
                      TailCase{"front_dropped_inside_a_line", 8, {"abcdef\nghij\n"}, 1024, "\u2026ef\nghij"},
                      TailCase{"front_dropped_by_later_appends", 8, {"abcd", "ef\n", "ghij\n"}, 1024, "\u2026ef\nghij"},
                      TailCase{"front_dropped_at_a_line_end", 5, {"abc\n", "ghij\n"}, 1024, "ghij"},
                      TailCase{"front_dropped_inside_a_character", 5, {"a\u00e9z\nbc"}, 1024, "\u2026z\nbc"},
                      TailCase{"invalid_bytes_replaced", 64, {"bad \xff byte\n"}, 1024, "bad \ufffd byte"}),
    [](const auto& info) { return std::string(info.param.name); });

/// A sink that never blocks and can be read back.
UniqueFd memory_file() { return UniqueFd(::memfd_create("sink", MFD_CLOEXEC)); }

std::string contents(int fd) {
  std::string all;
  char buffer[65536];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
    all.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return all;
}

struct Copier {
  explicit Copier(int sink) {
    auto stream = make_pipe();
    auto exit = make_pipe();
    EXPECT_TRUE(stream && exit);
    writer = std::move(stream->write_end);
    launcher_alive = std::move(exit->write_end);
    task = start_launcher_stderr_copier(std::move(stream->read_end), std::move(exit->read_end), sink, state);
  }

  std::shared_ptr<LauncherStderr> state = std::make_shared<LauncherStderr>();
  UniqueFd writer;
  /// Closed when the launcher "exits".
  UniqueFd launcher_alive;
  Task<> task;
};

/// Writes all of `bytes` unless the reader stops taking them for ten
/// seconds: a copier that stopped reading fails the test instead of hanging
/// it.
bool write_all(int fd, std::string_view bytes) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    struct pollfd writable {
      fd, POLLOUT, 0
    };
    if (::poll(&writable, 1, 10'000) != 1) return false;
  }
  return true;
}

TEST(LauncherStderrCopier, PassesEverythingOnAndKeepsReadingWhenTheSinkFails) {
  std::signal(SIGPIPE, SIG_IGN);  // as in every tarvick process: the broken sink fails with EPIPE
  // Far more than a pipe holds: a copier that stopped reading would leave
  // the writer blocked.
  const std::string flood = std::string(1 << 20, 'x') + "\nthe reason\n";
  auto broken = make_pipe();
  ASSERT_TRUE(broken);
  broken->read_end.reset();
  UniqueFd file = memory_file();
  ASSERT_TRUE(file);
  for (int sink : {file.get(), broken->write_end.get()}) {
    SCOPED_TRACE(sink == file.get() ? "file" : "broken pipe");
    Copier copier(sink);
    ASSERT_TRUE(write_all(copier.writer.get(), flood));
    copier.writer.reset();
    EXPECT_EQ(copier.state->reason_until(Steady::now() + std::chrono::seconds(10)), "the reason");
    EXPECT_TRUE(copier.task.join());
  }
  EXPECT_EQ(contents(file.get()), flood);
}

TEST(LauncherStderrCopier, StopsOnceTheLauncherExitedThoughADescendantHoldsThePipe) {
  // Run alone (as CTest runs it) this test must ignore SIGPIPE itself: the
  // late write below fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  UniqueFd file = memory_file();
  ASSERT_TRUE(file);
  Copier copier(file.get());
  ASSERT_TRUE(write_all(copier.writer.get(), "refused\n"));
  // Still running: a wait gives up at its deadline with what is kept so far.
  auto start = Steady::now();
  EXPECT_EQ(copier.state->reason_until(start + milliseconds(200)), "refused");
  EXPECT_GE(seconds_since(start), 0.2);

  ASSERT_TRUE(write_all(copier.writer.get(), "last words\n"));
  copier.launcher_alive.reset();
  start = Steady::now();
  EXPECT_EQ(copier.state->reason_until(start + std::chrono::seconds(10)), "refused\nlast words");
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_TRUE(copier.task.join());
  EXPECT_EQ(contents(file.get()), "refused\nlast words\n");
  // A late writer is refused instead of blocking.
  EXPECT_EQ(::write(copier.writer.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace tarvick::process
