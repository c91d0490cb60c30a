// The server's end of the relay stream: events read line by line from any
// byte source, and commands written onto the relay's standard input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/process/wakeable_pipe_reader.hpp"
#include "pipe_fixture.hpp"
#include "protocol/relay_stream.hpp"

namespace tarvick::protocol {
namespace {

using testing_support::Pipe;

/// Serves prepared chunks, one per read, then the end of the stream (or a
/// prepared failure).
class ScriptedReader final : public process::RelayStdoutReader {
 public:
  // Entries are consumed from the front. A value holds bytes to serve and an unexpected holds an
  // error that is returned once. When nothing is left, further reads return 0, which the stream
  // takes as the end.
  std::deque<IoResult<std::string>> script;
  // Counts calls, including those that return an error or the end, so a test can tell buffered
  // data from a fresh read.
  int reads = 0;

  // One call never joins two chunks, so a boundary in the script is also a read boundary for the
  // stream under test. A chunk longer than `size` takes several calls. A zero-length chunk would
  // return 0 and look like the end of the stream.
  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    ++reads;
    if (script.empty()) return 0;
    if (!script.front()) {
      // The error is moved out before the pop, because popping destroys the entry that holds it.
      IoError error = script.front().error();
      script.pop_front();
      return std::unexpected(std::move(error));
    }
    // A chunk is served from where the last read left it, so that a long
    // one is not copied again for every read.
    const std::string& chunk = *script.front();
    std::size_t n = std::min(size, chunk.size() - served_);
    std::copy_n(chunk.data() + served_, n, buffer);
    served_ += n;
    // The offset belongs to the front chunk, so it must return to zero together with the pop, or
    // the next chunk would lose its first bytes. `chunk` refers into the deque and must not be
    // used after the pop.
    if (served_ == chunk.size()) {
      script.pop_front();
      served_ = 0;
    }
    return n;
  }

 private:
  std::size_t served_ = 0;
};

struct Outcome {
  std::string text;  // the event re-written, "end", or "error: " with the kind's number and message
};

// Flattens the three outcomes of a read into one string, so that a single comparison checks them.
// A parsed event is written again, which means the text compared is the writer's form and not the
// raw input line.
std::string next(EventStream& stream) {
  auto frame = read_event_frame(stream);
  if (!frame) {
    return "error(" + std::to_string(static_cast<int>(frame.error().kind())) + "): " + frame.error().message();
  }
  if (!*frame) return "end";
  return write_message(**frame);
}

EventStream scripted(std::initializer_list<std::string> chunks, ScriptedReader** out = nullptr) {
  auto reader = std::make_unique<ScriptedReader>();
  for (const std::string& c : chunks) reader->script.emplace_back(c);
  // The address is taken before the move, since `reader` is null afterwards. The pointer does not
  // own the reader and is good only while the returned stream keeps it alive.
  if (out) *out = reader.get();
  return EventStream(std::move(reader));
}

// The prefixes take their number from the enum, so the expectations survive a reordering of the
// kinds.
const std::string kUnexpectedEof = "error(" + std::to_string(static_cast<int>(IoErrorKind::UnexpectedEof)) + "): ";
const std::string kInvalidData = "error(" + std::to_string(static_cast<int>(IoErrorKind::InvalidData)) + "): ";

TEST(ReadEventFrame, LinesAndTheEndOfTheStream) {
  {
    EventStream s = scripted({});
    EXPECT_EQ(next(s), "end");
  }
  {
    EventStream s = scripted({"{\"kind\":\"ready\"}\n"});
    EXPECT_EQ(next(s), R"({"kind":"ready"})");
    EXPECT_EQ(next(s), "end");
  }
  {
    EventStream s = scripted({"{\"kind\":\"ready\"}\r\n"});
    EXPECT_EQ(next(s), R"({"kind":"ready"})");
  }
  {
    // The JSON is complete here, but a frame ends at its newline. Text left over when the stream
    // closes is therefore a failure and not a last event.
    EventStream s = scripted({"{\"kind\":\"ready\"}"});
    EXPECT_EQ(next(s), kUnexpectedEof + "relay stream closed midway through a frame");
  }
  {
    // A blank line is not skipped. Its empty text reaches the JSON parser, which reports the
    // error.
    EventStream s = scripted({"\n"});
    EXPECT_EQ(next(s), kInvalidData + "EOF while parsing a value at line 1 column 0");
  }
  {
    EventStream s = scripted({"{\"kind\":\"nope\"}\n"});
    // `rfind` with position 0 matches at the start only, so this is a prefix check that leaves the
    // rest of the message open.
    EXPECT_EQ(next(s).rfind(kInvalidData + "unknown variant `nope`", 0), 0u);
  }
}

TEST(ReadEventFrame, TwoEventsFromOneReadAndOneEventFromManyReads) {
  ScriptedReader* reader = nullptr;
  EventStream s = scripted({"{\"kind\":\"ready\"}\n{\"kind\":\"completed\"}\n"}, &reader);
  EXPECT_EQ(next(s), R"({"kind":"ready"})");
  EXPECT_EQ(next(s), R"({"kind":"completed"})");
  // The second event has to come out of what the first read left in the stream's buffer. A second
  // read here would mean that those bytes were lost or not looked at.
  EXPECT_EQ(reader->reads, 1);

  std::string big(20000, 'x');
  std::string line = R"({"kind":"stdout","data":")" + big + "\"}\n";
  EventStream s2 = scripted({line.substr(0, 5), line.substr(5)}, &reader);
  EXPECT_EQ(next(s2), line.substr(0, line.size() - 1));
  // The line is 25 bytes of head, 20000 of data, 2 closing characters and a newline, 20028 in all.
  // After the first 5 bytes 20023 remain, served as 8192, 8192 and 3639.
  EXPECT_EQ(reader->reads, 4);  // 5 bytes, then 8192 + 8192 + the rest
}

// The interruption falls in the middle of a frame, so the bytes gathered before it must survive
// the repeated read. The later failure comes after a whole line and must not disturb the event
// already delivered.
TEST(ReadEventFrame, InterruptedReadsAreRepeatedAndOtherFailuresPassOn) {
  auto reader = std::make_unique<ScriptedReader>();
  reader->script.emplace_back("{\"kind\":");
  reader->script.emplace_back(std::unexpected(IoError(IoErrorKind::Interrupted, "interrupted")));
  reader->script.emplace_back("\"ready\"}\n");
  reader->script.emplace_back(std::unexpected(IoError::from_os(EIO)));
  EventStream s(std::move(reader));
  EXPECT_EQ(next(s), R"({"kind":"ready"})");
  EXPECT_EQ(next(s), "error(0): Input/output error (os error 5)");
}

TEST(ReadEventFrame, RelayStreamLineCappedAt64MiB) {
  // A relay (or something posing as one) that never ends its line must not
  // make the server allocate without bound.
  class Endless final : public process::RelayStdoutReader {
   public:
    std::size_t served = 0;
    IoResult<std::size_t> read(char* buffer, std::size_t size) override {
      // No newline is ever produced, so the cap alone can stop the stream from reading on.
      std::fill_n(buffer, size, 'x');
      served += size;
      return size;
    }
  };
  auto endless = std::make_unique<Endless>();
  Endless* source = endless.get();
  EventStream s(std::move(endless));
  EXPECT_EQ(next(s), kInvalidData + "relay stream line exceeds 67108864 bytes");
  // Leaves room for two reads of 8192 bytes beyond the cap, because the excess is noticed only
  // after a read has delivered it.
  EXPECT_LE(source->served, EventStream::kMaxLine + 2 * 8192);
}

TEST(ReadEventFrame, TheLineCapIsTheMessageWithoutItsLineEnd) {
  // A `stdout` event whose message is `size` bytes long.
  auto message_of = [](std::size_t size) {
    const std::string head = R"({"kind":"stdout","data":")";
    // Subtracts the head and the two closing characters, so the whole message has exactly `size`
    // bytes: 67108864 gives 25 + 67108837 + 2. A `size` below 27 would wrap around, as the
    // arithmetic is unsigned.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string refused = kInvalidData + "relay stream line exceeds 67108864 bytes";
  constexpr std::size_t cap = EventStream::kMaxLine;
  struct Case {
    std::size_t size;
    /// The chunks after the message, each served by reads of its own.
    std::vector<std::string> ends;
    bool accepted;
  };
  // A message of `cap` bytes with CR LF and one of `cap + 1` with LF both take `cap + 2` bytes on
  // the wire, yet the first is accepted and the second refused. Counting the line end would get
  // one of them wrong. With CR read apart, the stream holds `cap + 1` bytes before it can know
  // that the last one belongs to the line end.
  const Case cases[] = {
      {cap, {"\n"}, true},      {cap, {"\r\n"}, true},      {cap, {"\r", "\n"}, true},
      {cap + 1, {"\n"}, false}, {cap + 1, {"\r\n"}, false}, {cap + 1, {"\r", "\n"}, false},
  };
  for (const Case& c : cases) {
    std::string label = std::to_string(c.size) + " bytes, ";
    if (c.ends.size() > 1) {
      label += "CR and LF read apart";
    } else {
      label += c.ends[0] == "\n" ? "LF" : "CR LF";
    }
    auto reader = std::make_unique<ScriptedReader>();
    reader->script.emplace_back(message_of(c.size));
    for (const std::string& end : c.ends) reader->script.emplace_back(end);
    // A further event shows that after a line of the greatest length the stream resumes exactly at
    // the next one.
    reader->script.emplace_back("{\"kind\":\"ready\"}\n");
    EventStream s(std::move(reader));
    std::string first = next(s);
    if (c.accepted) {
      EXPECT_EQ(first.size(), c.size) << label;
      // The label is cut to 80 characters because a failure would otherwise print the whole
      // message.
      EXPECT_EQ(first.rfind(R"({"kind":"stdout","data":"xxx)", 0), 0u) << label << ": " << first.substr(0, 80);
      EXPECT_EQ(next(s), R"({"kind":"ready"})") << label;
    } else {
      EXPECT_EQ(first, refused) << label;
    }
  }
}

// The write end of `output` stays open throughout, so the end of the stream can come from the
// wake-up alone. Bytes already in the pipe must still be delivered, and the unfinished third line
// is reported as such.
TEST(ReadEventFrame, WokenPipeDeliversRemainingLinesThenEnds) {
  Pipe output;
  Pipe wake;
  output.write("{\"kind\":\"ready\"}\n{\"kind\":\"completed\"}\n{\"kind\":");
  // The descriptor is borrowed. `wake` is declared before the stream and so outlives it.
  int wake_fd = wake.read_end.get();
  EventStream s(std::make_unique<process::WakeablePipeReader>(std::move(output.read_end), wake_fd));
  wake.write_end.reset();  // wake the reader, while the relay's pipe stays open
  EXPECT_EQ(next(s), R"({"kind":"ready"})");
  EXPECT_EQ(next(s), R"({"kind":"completed"})");
  EXPECT_EQ(next(s), kUnexpectedEof + "relay stream closed midway through a frame");
}

TEST(WriteCommandFrame, OneLinePerCommand) {
  Pipe pipe;
  // The source holds real newlines as well as a backslash followed by `n`. Both must be escaped,
  // or the command would spread over several lines.
  RelayCommand command(Evaluate{Language::R, "cat('a\\nb')\nx <- 1\n"});
  ASSERT_TRUE(write_command_frame(pipe.write_end.get(), command));
  ASSERT_TRUE(write_command_frame(pipe.write_end.get(), RelayCommand(Interrupt{3})));
  // Without this close the read loop below would wait forever for more input instead of seeing the
  // end.
  pipe.write_end.reset();
  std::string received;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe.read_end.get(), buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(received, write_message(command) + "\n" + R"({"kind":"interrupt","request_id":3})" + "\n");
}

TEST(WriteCommandFrame, RelayThatExitedGivesBrokenPipe) {
  // Under the default action the write would kill the test process before it could return an
  // error.
  std::signal(SIGPIPE, SIG_IGN);  // as every tarvick process does
  Pipe pipe;
  pipe.read_end.reset();
  auto written = write_command_frame(pipe.write_end.get(), RelayCommand(Stdin{"x"}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace tarvick::protocol

namespace tarvick::protocol {
namespace {

/// Reads lines from a pipe until it closes.
std::vector<std::string> read_lines(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    // A last piece without a newline is kept as a line, so a truncated write stays visible: "a\nb"
    // gives two lines, "a\n" gives one.
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(WriteCommandFrame, WritersSharingThePipeNeverSplitEachOthersLines) {
  // Short commands through the plain descriptor (each one write), and long
  // ones through the locked writer.
  for (std::size_t size : {std::size_t{200}, std::size_t{100000}}) {
    Pipe pipe;
    CommandWriter shared;
    shared.fd = pipe.write_end.get();
    // The reader must run alongside the writers. The long round sends about 20 million bytes, far
    // more than a pipe holds, so the writers would otherwise block and never be joined.
    auto reader = std::async(std::launch::async, [fd = pipe.read_end.get()] { return read_lines(fd); });
    std::vector<std::thread> writers;
    for (char c : {'a', 'b', 'c', 'd'}) {
      // `c` is copied because the loop variable changes while the threads run. The other captures
      // are references, which hold because the threads are joined in the same scope.
      writers.emplace_back([&, c] {
        for (int i = 0; i < 50; ++i) {
          RelayCommand command(Stdin{std::string(size, c)});
          ASSERT_TRUE(size < 4096 ? write_command_frame(shared.fd, command) : write_command_frame(shared, command));
        }
      });
    }
    for (std::thread& w : writers) w.join();
    // Closed after the joins, when no writer uses the descriptor any more. This is what lets
    // `read_lines` return.
    pipe.write_end.reset();
    std::vector<std::string> lines = reader.get();
    // Four writers send 50 commands each.
    ASSERT_EQ(lines.size(), 200u) << size;
    for (const std::string& l : lines) {
      auto command = read_relay_command(l);
      ASSERT_TRUE(command) << size << ": " << command.error().substr(0, 120);
      const std::string& data = command->get_if<Stdin>()->data;
      // Each writer repeats its own letter, so data mixed from two writers differs from a run of
      // its first character even if the line still parses.
      EXPECT_EQ(data, std::string(size, data[0])) << size;
    }
  }
}

TEST(WriteCommandFrame, AFullNonBlockingPipeIsWaitedOnNotLeftWithHalfALine) {
  Pipe pipe;
  fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK);
  std::string filler(65536, 'f');
  // Writes until the pipe accepts nothing more, so the command below starts against a full pipe.
  while (::write(pipe.write_end.get(), filler.data(), filler.size()) > 0) {
  }
  auto reader = std::async(std::launch::async, [fd = pipe.read_end.get()] {
    // The delay keeps the pipe full while the command's write begins. Its 200000 characters also
    // exceed the usual pipe capacity of 65536, so the writer has to wait more than once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return read_lines(fd);
  });
  RelayCommand command(Stdin{std::string(200000, 's')});
  auto written = write_command_frame(pipe.write_end.get(), command);
  ASSERT_TRUE(written) << written.error().message();
  pipe.write_end.reset();
  std::vector<std::string> lines = reader.get();
  ASSERT_FALSE(lines.empty());
  std::string last = lines.back();
  // The filler has no newline and runs straight into the command, forming one line with it. It
  // consists of `f` alone, so the first brace is where the command starts.
  std::size_t start = last.find('{');
  ASSERT_NE(start, std::string::npos);
  auto back = read_relay_command(std::string_view(last).substr(start));
  ASSERT_TRUE(back) << back.error().substr(0, 120);
  EXPECT_EQ(*back, command);
}

}  // namespace
}  // namespace tarvick::protocol
