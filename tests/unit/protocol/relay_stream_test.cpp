// The server's end of the relay stream: events read line by line from any
// byte source, and commands written onto the relay's standard input.

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <string>

#include "pipe_fixture.hpp"
#include "target_launch/wakeable_pipe_reader.hpp"
#include "worker_relay/relay_stream.hpp"

namespace tarvick::worker_relay {
namespace {

using testing_support::Pipe;

/// Serves prepared chunks, one per read, then the end of the stream (or a
/// prepared failure).
class ScriptedReader final : public target_launch::RelayStdoutReader {
 public:
  std::deque<IoResult<std::string>> script;
  int reads = 0;

  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    ++reads;
    if (script.empty()) return 0;
    IoResult<std::string> next = std::move(script.front());
    script.pop_front();
    if (!next) return std::unexpected(next.error());
    std::size_t n = std::min(size, next->size());
    std::copy_n(next->data(), n, buffer);
    if (n < next->size()) script.push_front(next->substr(n));
    return n;
  }
};

struct Outcome {
  std::string text;  // the event re-written, "end", or "error: " with the kind's number and message
};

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
  if (out) *out = reader.get();
  return EventStream(std::move(reader));
}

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
    EventStream s = scripted({"{\"kind\":\"ready\"}"});
    EXPECT_EQ(next(s), kUnexpectedEof + "relay stream closed midway through a frame");
  }
  {
    EventStream s = scripted({"\n"});
    EXPECT_EQ(next(s), kInvalidData + "EOF while parsing a value at line 1 column 0");
  }
  {
    EventStream s = scripted({"{\"kind\":\"nope\"}\n"});
    EXPECT_EQ(next(s).rfind(kInvalidData + "unknown variant `nope`", 0), 0u);
  }
}

TEST(ReadEventFrame, TwoEventsFromOneReadAndOneEventFromManyReads) {
  ScriptedReader* reader = nullptr;
  EventStream s = scripted({"{\"kind\":\"ready\"}\n{\"kind\":\"completed\"}\n"}, &reader);
  EXPECT_EQ(next(s), R"({"kind":"ready"})");
  EXPECT_EQ(next(s), R"({"kind":"completed"})");
  EXPECT_EQ(reader->reads, 1);

  std::string big(20000, 'x');
  std::string line = R"({"kind":"stdout","data":")" + big + "\"}\n";
  EventStream s2 = scripted({line.substr(0, 5), line.substr(5)}, &reader);
  EXPECT_EQ(next(s2), line.substr(0, line.size() - 1));
  EXPECT_EQ(reader->reads, 4);  // 5 bytes, then 8192 + 8192 + the rest
}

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
  class Endless final : public target_launch::RelayStdoutReader {
   public:
    std::size_t served = 0;
    IoResult<std::size_t> read(char* buffer, std::size_t size) override {
      std::fill_n(buffer, size, 'x');
      served += size;
      return size;
    }
  };
  auto endless = std::make_unique<Endless>();
  Endless* source = endless.get();
  EventStream s(std::move(endless));
  EXPECT_EQ(next(s), kInvalidData + "relay stream line exceeds 67108864 bytes");
  EXPECT_LE(source->served, EventStream::max_line + 2 * 8192);
}

TEST(ReadEventFrame, WokenPipeDeliversRemainingLinesThenEnds) {
  Pipe output;
  Pipe wake;
  output.write("{\"kind\":\"ready\"}\n{\"kind\":\"completed\"}\n{\"kind\":");
  int wake_fd = wake.read_end.get();
  EventStream s(std::make_unique<target_launch::WakeablePipeReader>(std::move(output.read_end), wake_fd));
  wake.write_end.reset();  // wake the reader, while the relay's pipe stays open
  EXPECT_EQ(next(s), R"({"kind":"ready"})");
  EXPECT_EQ(next(s), R"({"kind":"completed"})");
  EXPECT_EQ(next(s), kUnexpectedEof + "relay stream closed midway through a frame");
}

TEST(WriteCommandFrame, OneLinePerCommand) {
  Pipe pipe;
  RelayCommand command(Evaluate{Language::R, "cat('a\\nb')\nx <- 1\n"});
  ASSERT_TRUE(write_command_frame(pipe.write_end.get(), command));
  ASSERT_TRUE(write_command_frame(pipe.write_end.get(), RelayCommand(Interrupt{3})));
  pipe.write_end.reset();
  std::string received;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe.read_end.get(), buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(received, write_message(command) + "\n" + R"({"kind":"interrupt","request_id":3})" + "\n");
}

TEST(WriteCommandFrame, RelayThatExitedGivesBrokenPipe) {
  std::signal(SIGPIPE, SIG_IGN);  // as every tarvick process does
  Pipe pipe;
  pipe.read_end.reset();
  auto written = write_command_frame(pipe.write_end.get(), RelayCommand(Stdin{"x"}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace tarvick::worker_relay
