/*
 * Runs an owner body over two pipes and checks how it treats the request frame at the front of its
 * input. Bad frames must leave the loop uncalled, put one retirement frame on the output and come
 * back as the returned error. A good frame must reach the loop decoded, with the bytes behind it
 * still unread. The helpers build a real request and frame it, so that cases can cut it at a
 * chosen byte. Write ends have to be closed before a pipe is drained, since draining reads to the
 * end.
 */
#include "target_owner/body.hpp"

#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "pipe_fixture.hpp"
#include "launch_protocol/transfer.hpp"

namespace tarvick::target_owner {
namespace {

using owner_contract::encode_request_frame;
using owner_contract::Request;
using testing_support::Pipe;

struct Session {
  static constexpr std::string_view record_name = "Session";
  std::string target;
  static constexpr auto fields() { return std::tuple{json::field("target", &Session::target)}; }
};

// Blocks until the last write end is closed. A read error ends it as well, with the bytes received
// so far.
std::string drain(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string valid_payload() {
  Request<Session> request;
  request.session.target = "t";
  request.name = "tarvick-1";
  auto frame = encode_request_frame(request);
  EXPECT_TRUE(frame);
  // Drops the four length bytes, so that record_frame can put its own in front.
  return frame->substr(4);
}

std::string record_frame(const std::string& payload) {
  auto frame = launch_protocol::encode_record_frame(payload);
  EXPECT_TRUE(frame);
  return *frame;
}

// An owner without a usable request creates nothing, reports a confirmed
// retirement with the error on its stream, and still fails with it.
TEST(OwnerBody, RequestThatCannotBeReadOrDecodedIsRefusedWithAReport) {
  // Makes a write to a closed pipe return an error instead of killing the test binary.
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The cut at 20 leaves the 4 length bytes and 16 of the payload. The bytes 00 10 00 01 announce
  // 1048577, one over the limit.
  const Case cases[] = {
      {"not JSON", record_frame("{\"session\""),
       "invalid Docker owner request: EOF while parsing an object at line 1 column 10"},
      {"not a request", record_frame(R"({"session":{"target":"t"}})"),
       "invalid Docker owner request: missing field `name`"},
      {"cut in the length", std::string("\0\0", 2), "truncated Docker frame length: failed to fill whole buffer"},
      {"cut in the payload", record_frame(valid_payload()).substr(0, 20),
       "truncated Docker frame payload: failed to fill whole buffer"},
      {"too large", std::string("\x00\x10\x00\x01", 4), "Docker frame exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe input;
    Pipe output;
    input.write(c.input);
    input.write_end.reset();
    bool ran = false;
    std::function<Result<void>(Request<Session>)> loop = [&](Request<Session>) -> Result<void> {
      ran = true;
      return {};
    };
    Result<void> result =
        run_owner<Session>("Docker", loop, OwnerStreams{input.read_end.get(), output.write_end.get()});
    // run_owner was given bare descriptor numbers, so the test still owns this end; left open, it
    // would make drain wait forever.
    output.write_end.reset();
    EXPECT_FALSE(ran);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    const std::string stream = drain(output.read_end.get());
    const std::string report = json::record_to_string(launch_protocol::Retired{true, c.error});
    EXPECT_TRUE(report.starts_with(R"({"confirmed":true,"error":")")) << report;
    // Comparing the whole stream also shows that nothing was written before or after the report.
    EXPECT_EQ(stream, launch_protocol::typed_frame_header(launch_protocol::FrameType::Retirement, report.size()) + report);
  }
}

TEST(OwnerBody, RequestIsReadExactlyAndTheInputAfterItStaysForTheLoop) {
  Pipe input;
  Pipe output;
  input.write(record_frame(valid_payload()) + "relay input");
  input.write_end.reset();
  std::string name;
  std::string rest;
  std::function<Result<void>(Request<Session>)> loop = [&](Request<Session> request) -> Result<void> {
    name = request.name;
    // Reads the same descriptor the request came from: a body that had read ahead would leave
    // fewer than these 11 bytes.
    rest = drain(input.read_end.get());
    return {};
  };
  Result<void> result = run_owner<Session>("Docker", loop, OwnerStreams{input.read_end.get(), output.write_end.get()});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(name, "tarvick-1");
  EXPECT_EQ(rest, "relay input");
}

}  // namespace
}  // namespace tarvick::target_owner
