// The sideband: descriptors from the environment, line reading, writing
// without SIGPIPE, cancellation, and the fork-child handler.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "pipe_fixture.hpp"
#include "sideband_channel.hpp"
#include "sideband/environment.hpp"
#include "sideband/sideband.hpp"
#include "protocol/relay_stream.hpp"

namespace tarvick::sideband {
namespace {

using testing_support::Channel;
using testing_support::Pipe;
using protocol::ServerMessage;
using protocol::WorkerMessage;

// Drives the sideband over real pipes and pins the exact values, error texts and error kinds that
// callers get back. In the read and write tests one end belongs to the sideband, and the test
// itself, or a thread it starts, plays the peer. Once lines outgrow what a pipe holds, the writing
// side needs its own thread, and the reading end has to be drained or closed before that thread is
// joined, because a blocked write would otherwise never return. Environment variables and the
// SIGPIPE disposition belong to the whole process, so what one test leaves behind is seen by the
// next.
TEST(SidebandEnvironment, DescriptorNumbers) {
  // One string column covers both endings: the parsed number printed back, or the error text. The
  // range is that of a 32-bit int, so 2147483648, one past the maximum, fails and -2147483648
  // passes. Negative numbers are valid here; open_from_environment is what turns them down.
  struct Case {
    const char* value;  // nullptr: unset
    std::string outcome;
  } cases[] = {
      {"5", "5"},           {"+5", "5"},       {"-1", "-1"},
      {nullptr, "TARVICK_SIDEBAND_READ_FD is missing"},
      {"", "TARVICK_SIDEBAND_READ_FD is invalid"},
      {"+", "TARVICK_SIDEBAND_READ_FD is invalid"},
      {" 5", "TARVICK_SIDEBAND_READ_FD is invalid"},
      {"5 ", "TARVICK_SIDEBAND_READ_FD is invalid"},
      {"2147483648", "TARVICK_SIDEBAND_READ_FD is invalid"},
      {"-2147483648", "-2147483648"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv(kReadFdVariable, c.value, 1);
    } else {
      unsetenv(kReadFdVariable);
    }
    auto fd = read_env_descriptor(kReadFdVariable);
    EXPECT_EQ(fd ? std::to_string(*fd) : fd.error().message(), c.outcome) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kReadFdVariable);
}

TEST(SidebandEnvironment, RefusesSharedOrStandardDescriptorsWithoutClosingThem) {
  for (auto [read, write] : {std::pair{"5", "5"}, std::pair{"0", "5"}, std::pair{"5", "2"}, std::pair{"-1", "5"}}) {
    setenv(kReadFdVariable, read, 1);
    setenv(kWriteFdVariable, write, 1);
    auto sideband = open_from_environment();
    ASSERT_FALSE(sideband);
    EXPECT_EQ(sideband.error().message(), "worker sideband requires two distinct descriptors above stderr");
  }
  // F_GETFD fails on a closed descriptor, so zero or more proves that stdin and stderr outlived
  // the refusals.
  EXPECT_GE(fcntl(0, F_GETFD), 0);
  EXPECT_GE(fcntl(2, F_GETFD), 0);
  unsetenv(kReadFdVariable);
  unsetenv(kWriteFdVariable);
}

TEST(SidebandEnvironment, OpenedDescriptorsAreHiddenAndClosedInForkChildren) {
  Pipe to_worker;
  Pipe from_worker;
  // release() gives up ownership, so the Pipe destructors do not close numbers that the sideband
  // owns from here on.
  int read_fd = to_worker.read_end.release();
  int write_fd = from_worker.write_end.release();
  setenv(kReadFdVariable, std::to_string(read_fd).c_str(), 1);
  setenv(kWriteFdVariable, std::to_string(write_fd).c_str(), 1);
  auto sideband = open_from_environment();
  ASSERT_TRUE(sideband) << sideband.error().message();
  EXPECT_EQ(std::getenv(kReadFdVariable), nullptr);
  EXPECT_EQ(std::getenv(kWriteFdVariable), nullptr);
  for (int fd : {read_fd, write_fd}) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  // Close-on-exec does nothing without an exec, so closing both numbers in the child is up to the
  // fork handler, which also clears is_original_process there. The child reports through its exit
  // status, 0 when all of this holds.
  pid_t child = fork();
  if (child == 0) {
    bool closed = fcntl(read_fd, F_GETFD) < 0 && fcntl(write_fd, F_GETFD) < 0;
    // _exit skips exit handlers and stdio flushing, so the child does not repeat buffered test
    // output.
    _exit(closed && !is_original_process.load() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(is_original_process.load());
  EXPECT_GE(fcntl(read_fd, F_GETFD), 0);

  // Exporting prepares for an exec: close-on-exec is cleared and the two numbers become
  // environment changes of the command, reader first. The command itself is not started here.
  process::Command reexec("/bin/true");
  ASSERT_TRUE(export_descriptors(sideband->reader, sideband->writer, reexec));
  EXPECT_FALSE(fcntl(read_fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(reexec.env_changes.size(), 2u);
  EXPECT_EQ(reexec.env_changes[0].second, std::to_string(read_fd));
  EXPECT_EQ(reexec.env_changes[1].second, std::to_string(write_fd));
  // The numbers are about to be closed and reused: forked children of later
  // tests must not close them.
  ASSERT_TRUE(register_fork_cleanup(-1, -1));
}

// All input but the final close is written before the first read, on one thread, so the batch of a
// little over 20,000 bytes has to fit in the pipe.
TEST(SidebandRead, MessagesLinesAndEnds) {
  Channel c;
  c.inbound.write("{\"kind\":\"shutdown\"}\n{\"kind\":\"evaluate\",\"language\":\"r\",\"source\":\"1\"}\r\n");
  c.inbound.write("\n{\"kind\":\"shutdown\"}\r\r\n");
  std::string big(20000, 'x');
  c.inbound.write("{\"kind\":\"evaluate\",\"language\":\"r\",\"source\":\"" + big + "\"}\n{\"kind\":");
  auto first = read_message(c.ours.reader);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->holds<protocol::ShutdownWorker>());
  auto second = read_message(c.ours.reader);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get_if<protocol::Evaluate>()->source, "1");
  // An empty line is not skipped: it reaches the JSON parser and fails there. Its line feed is
  // consumed all the same, so the next read starts at the following line.
  auto empty = read_message(c.ours.reader);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");
  // One carriage return goes with the line feed; the other is whitespace to JSON, so the message
  // still parses.
  auto trailing_cr = read_message(c.ours.reader);
  ASSERT_TRUE(trailing_cr) << trailing_cr.error().message();
  auto long_line = read_message(c.ours.reader);
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->get_if<protocol::Evaluate>()->source, big);
  // The buffer is small again after the long line, so one big message does not pin its memory.
  EXPECT_LE(c.ours.reader.buffer_capacity(), 8192u);
  // The unfinished `{"kind":` is still pending, so this close ends the input inside a line and
  // gives UnexpectedEof, unlike the plain end in CleanEndOfStream.
  c.inbound.write_end.reset();
  auto cut = read_message(c.ours.reader);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "worker sideband closed midway through a frame");
  EXPECT_EQ(cut.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST(SidebandRead, CleanEndOfStream) {
  Channel c;
  c.inbound.write("{\"kind\":\"shutdown\"}\n");
  c.inbound.write_end.reset();
  ASSERT_TRUE(read_message(c.ours.reader));
  auto end = read_message(c.ours.reader);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "worker sideband closed");
}

TEST(SidebandRead, AnEndlessLineIsRefusedAtTheCap) {
  // A worker that never ends its line must not make the relay allocate
  // without bound.
  std::signal(SIGPIPE, SIG_IGN);  // as in every tarvick process: the flood ends with EPIPE
  Channel c;
  // The flood holds no line feed, so the reader can never complete a line and has to stop at the
  // cap.
  std::thread flood([&] {
    std::string chunk(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < kMaxLine + (1 << 20)) {
      ssize_t n = ::write(c.inbound.write_end.get(), chunk.data(), chunk.size());
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  auto read = read_message(c.ours.reader);
  c.ours.reader = SidebandReader(UniqueFd());  // close our end: the writer stops
  flood.join();
  // Checked after the join: an ASSERT returns from the test, and destroying a joinable thread
  // would end the process.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "worker sideband line exceeds 67108864 bytes");
}

/// An `evaluate` line whose message (line end not counted) is `size` bytes.
std::string evaluate_line(std::size_t size, std::string_view end) {
  // The fixed text takes 44 bytes before the source and 2 after it, so a size of 20000 gives 19954
  // x's. A size below 46 would wrap around in the unsigned subtraction.
  std::string head = R"({"kind":"evaluate","language":"r","source":")";
  std::string line = head + std::string(size - head.size() - 2, 'x') + "\"}";
  line += end;
  return line;
}

TEST(SidebandRead, TheLineCapIsExact) {
  // The same cap as the relay's host applies to the events these lines
  // become: one byte over is refused, whatever reads the line spans.
  EXPECT_EQ(kMaxLine, std::size_t{64} << 20);
  EXPECT_EQ(kMaxLine, protocol::EventStream::kMaxLine);
  // The line end does not count towards the cap. With a cap of 20000, a 20000-byte message and CR
  // LF pass, although 20001 bytes come before the line feed. A carriage return just past the cap
  // therefore cannot be judged until the next byte is known, which the rows with a separate line
  // feed exercise.
  struct Case {
    std::size_t cap;
    std::size_t message;
    const char* end;
    bool accepted;
    /// The line feed comes in a read of its own, after the reader has taken
    /// the message and its carriage return.
    bool line_feed_apart = false;
  } cases[] = {
      {20000, 20000, "\n", true},
      {20000, 20000, "\r\n", true},
      {20000, 20000, "\r\n", true, true},
      {20000, 20001, "\n", false},
      {20000, 20001, "\r\n", false},
      {20000, 20001, "\r\n", false, true},
      {20000, 25000, "\n", false},
      {kMaxLine, kMaxLine, "\n", true},
      {kMaxLine, kMaxLine, "\r\n", true},
      {kMaxLine, kMaxLine, "\r\n", true, true},
      {kMaxLine, kMaxLine + 1, "\n", false},
      {kMaxLine, kMaxLine + 1, "\r\n", false},
  };
  std::signal(SIGPIPE, SIG_IGN);  // a writer whose reader gave up ends with EPIPE
  for (const Case& c : cases) {
    std::string label = std::to_string(c.message) + " bytes, cap " + std::to_string(c.cap) +
                        (std::string_view(c.end) == "\n" ? ", LF" : ", CR LF") +
                        (c.line_feed_apart ? " in reads apart" : "");
    Pipe inbound, outbound;
    if (c.line_feed_apart && !testing_support::hold_one_buffer(inbound.write_end.get())) {
      ADD_FAILURE() << label << ": cannot shrink the pipe";
      continue;
    }
    auto ours = WorkerSideband::from_descriptors(std::move(inbound.read_end), std::move(outbound.write_end));
    if (!ours) {
      ADD_FAILURE() << label << ": " << ours.error().message();
      continue;
    }
    // A second reader on a duplicate descriptor lets the row choose its own cap. Both descriptors
    // share one open file description, so status flags such as non-blocking mode are common to
    // them.
    SidebandReader reader(UniqueFd(dup(ours->reader.fd())), c.cap);
    // Leaves `reader` as the sole holder of the read end. With this one open too, closing `reader`
    // later would not give a blocked writer EPIPE, and the join would hang.
    ours->reader = SidebandReader(UniqueFd());
    std::string line = evaluate_line(c.message, c.end) + R"({"kind":"shutdown"})" + "\n";
    // Where the writer waits for the reader to take everything before it.
    const std::size_t pause = c.line_feed_apart ? c.message + 1 : line.size();
    bool taken_apart = false;
    // Nothing between the writer's start and its join may leave the test: a
    // failed check there would end the whole binary. The writer closes its
    // end once done, so a read past the lines ends instead of waiting, and
    // the reader is closed before the join, so a writer that the reads left
    // behind ends too.
    std::thread writer([&line, pause, &taken_apart, write_end = std::move(inbound.write_end)]() mutable {
      auto write_all = [&](std::string_view rest) {
        while (!rest.empty()) {
          ssize_t n = ::write(write_end.get(), rest.data(), std::min<std::size_t>(rest.size(), 1 << 16));
          if (n <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      };
      write_all(std::string_view(line).substr(0, pause));
      // For a 20000-byte message with CR LF, `pause` is 20001: the message and its carriage return
      // are out, and the line feed follows once the reader has taken them. In rows without a pause
      // it equals the full length and this step is skipped.
      if (pause < line.size()) {
        taken_apart = testing_support::wait_until_taken(write_end.get(), std::chrono::seconds(60));
        write_all(std::string_view(line).substr(pause));
      }
      write_end.reset();
    });
    auto first = read_message(reader);
    // Either way the reader is at the next line.
    auto second = read_message(reader);
    reader = SidebandReader(UniqueFd());
    writer.join();
    if (c.line_feed_apart) EXPECT_TRUE(taken_apart) << label << ": the reader did not take the line's start";

    if (c.accepted) {
      if (first) {
        const auto* evaluate = first->get_if<protocol::Evaluate>();
        // 46 is the fixed text that evaluate_line puts around the source, so a message of 67108864
        // bytes carries 67108818.
        EXPECT_TRUE(evaluate != nullptr && evaluate->source.size() == c.message - 46)
            << label << ": the first message is not the whole `evaluate`";
      } else {
        ADD_FAILURE() << label << ": " << first.error().message();
      }
    } else if (first) {
      ADD_FAILURE() << label << ": a line over the cap was read";
    } else {
      EXPECT_EQ(first.error().message(), "worker sideband line exceeds " + std::to_string(c.cap) + " bytes") << label;
      EXPECT_EQ(first.error().kind(), IoErrorKind::InvalidData) << label;
    }
    // Applies to refused lines as well: the rest of an overlong line is dropped up to its line
    // feed, so the message behind it still parses.
    if (second) {
      EXPECT_TRUE(second->holds<protocol::ShutdownWorker>()) << label;
    } else {
      ADD_FAILURE() << label << ": the line after it: " << second.error().message();
    }
  }
}

TEST(SidebandWrite, WritersOnSeveralThreadsNeverMixTheirLines) {
  // Lines longer than the pipe takes at once, from several threads: each
  // must arrive whole.
  Channel c;
  // Data sizes run from 30000 to 69000 bytes. The largest exceed the 64 KiB a Linux pipe holds by
  // default, so such a line cannot go out in one step and another thread has a chance to cut in.
  constexpr int thread_count = 6, message_count = 40;
  std::thread reader([&] {
    SidebandReader lines(std::move(c.outbound.read_end));
    int seen = 0;
    std::map<char, int> per_writer;
    while (seen < thread_count * message_count) {
      auto taken = lines.take_line();
      ASSERT_TRUE(taken);
      // An empty optional means no complete line is buffered yet. After the wait, WouldBlock is an
      // ordinary outcome and leads back to take_line.
      if (!*taken) {
        pollfd entry{lines.fd(), POLLIN, 0};
        poll(&entry, 1, -1);
        auto filled = lines.fill_buffer();
        ASSERT_TRUE(filled || filled.error().kind() == IoErrorKind::WouldBlock) << filled.error().message();
        continue;
      }
      auto message = protocol::read_worker_message(**taken);
      ASSERT_TRUE(message) << message.error().substr(0, 200);
      const std::string& data = message->get_if<protocol::ConsoleOutput>()->data;
      ASSERT_FALSE(data.empty());
      // Thread t writes a single letter, 'a' for 0 up to 'f' for 5, so one foreign byte is enough
      // to break the comparison.
      EXPECT_EQ(data, std::string(data.size(), data[0])) << "a line holds bytes of another writer";
      ++per_writer[data[0]];
      ++seen;
    }
    for (auto [writer, count] : per_writer) EXPECT_EQ(count, message_count) << writer;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < thread_count; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < message_count; ++i) {
        std::string data(30000 + 1000 * static_cast<std::size_t>(i), static_cast<char>('a' + t));
        ASSERT_TRUE(write_message(c.ours.writer, WorkerMessage(protocol::ConsoleOutput{data})));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  reader.join();
}

TEST(SidebandWrite, ClosedPeerIsBrokenPipeEvenWithDefaultSigpipe) {
  Channel c;
  // Under the default disposition a SIGPIPE would kill the test binary, so returning from
  // write_message at all is part of the check.
  std::signal(SIGPIPE, SIG_DFL);
  c.outbound.read_end.reset();
  auto written = write_message(c.ours.writer, WorkerMessage(protocol::Ready{}));
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::BrokenPipe);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(SidebandWrite, CancelledBeforeAnythingIsWritten) {
  Channel c;
  Pipe cancel;
  // Closing the write end makes the other end report a hang-up, and that is the cancel signal; no
  // byte is sent. The peer is open and has room, so the cancel wins over a write that could have
  // gone ahead.
  cancel.write_end.reset();
  auto written = write_message(c.ours.writer, ServerMessage(protocol::ShutdownWorker{}), cancel.read_end.get());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "worker sideband writer cancelled");
  EXPECT_EQ(written.error().kind(), IoErrorKind::BrokenPipe);
  pollfd peer{c.outbound.read_end.get(), POLLIN, 0};
  EXPECT_EQ(poll(&peer, 1, 0), 0);  // nothing was written
}

// The line feed inside the data travels as backslash and n, so a raw one appears at message ends
// alone. Both lines are in the pipe before the read, so a single read gets them together.
TEST(SidebandWrite, OneMessagePerLine) {
  Channel c;
  ASSERT_TRUE(write_message(c.ours.writer, WorkerMessage(protocol::ConsoleOutput{"a\nb"})));
  ASSERT_TRUE(write_message(c.ours.writer, WorkerMessage(protocol::Completed{})));
  char buffer[256];
  ssize_t n = ::read(c.outbound.read_end.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            "{\"kind\":\"console_output\",\"data\":\"a\\nb\"}\n{\"kind\":\"completed\"}\n");
}

}  // namespace
}  // namespace tarvick::sideband
