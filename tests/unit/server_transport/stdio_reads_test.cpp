// The transport's reads of long lines: a line at the cap is read, one over
// it is passed over unanswered without being held whole, and a request
// holding too many values is answered under its id without being built or
// admitted; reading goes on with the next line in every case.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "pipe_fixture.hpp"
#include "stdio_wire.hpp"

namespace tarvick::server_transport {
namespace {

const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
const std::string kInvalidRequest = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Writes `size` bytes of an array of blanks (valid JSON, no message:
/// answered "Invalid request" when read), then `end`, piece by piece as a
/// client would; the pipe holds far less than the line.
void write_blank_array(int fd, std::size_t size, std::string_view end) {
  std::string piece(1 << 20, ' ');
  write_all(fd, "[");
  for (std::size_t left = size - 2; left > 0;) {
    std::size_t n = std::min(left, piece.size());
    write_all(fd, std::string_view(piece).substr(0, n));
    left -= n;
  }
  write_all(fd, "]");
  write_all(fd, end);
}

TEST(StdioReads, LinesAtTheCapAreReadAndLongerOnesPassedOver) {
  constexpr std::size_t cap = mcp::kMaxLineBytes;
  struct Case {
    const char* name;
    std::size_t size;
    std::string_view end;
    bool answered;
    /// The line feed comes in a read of its own, after the transport has
    /// taken the line and its carriage return.
    bool line_feed_apart = false;
  } cases[] = {
      {"at the cap", cap, "\n", true},
      {"at the cap, with a carriage return", cap, "\r\n", true},
      {"at the cap, its carriage return and line feed read apart", cap, "\r\n", true, true},
      {"one byte over", cap + 1, "\n", false},
      {"one byte over, its carriage return and line feed read apart", cap + 1, "\r\n", false, true},
      {"far over", cap + (4 << 20), "\r\n", false},
  };
  for (const Case& c : cases) {
    Wire wire;
    const int fd = wire.in.write_end.get();
    if (c.line_feed_apart) ASSERT_TRUE(testing_support::hold_one_buffer(fd)) << c.name;
    bool taken_apart = false;
    std::thread client([&] {
      if (!c.line_feed_apart) {
        write_blank_array(fd, c.size, std::string(c.end) + kPing + "\n");
        return;
      }
      write_blank_array(fd, c.size, "\r");
      taken_apart = testing_support::wait_until_taken(fd, std::chrono::seconds(60));
      write_all(fd, "\n" + kPing + "\n");
    });
    std::optional<mcp::Message> next = wire.transport->receive();
    client.join();
    if (c.line_feed_apart) EXPECT_TRUE(taken_apart) << c.name << ": the transport did not take the line's start";
    ASSERT_TRUE(next.has_value()) << c.name;
    auto* request = std::get_if<mcp::Request>(&*next);
    ASSERT_NE(request, nullptr) << c.name;
    EXPECT_EQ(request->id, mcp::RequestId(2)) << c.name;
    EXPECT_EQ(wire.drain(), c.answered ? kInvalidRequest + "\n" : "") << c.name;
  }
}

TEST(StdioReads, ALineOverTheCapAtTheEndOfInputEndsIt) {
  Wire wire;
  std::thread client([&] {
    write_blank_array(wire.in.write_end.get(), mcp::kMaxLineBytes + 2, "");
    wire.in.write_end.reset();
  });
  EXPECT_FALSE(wire.transport->receive().has_value());
  client.join();
  EXPECT_EQ(wire.drain(), "");
}

TEST(StdioReads, ARequestHoldingTooManyValuesIsAnsweredUnderItsIdAndNotAdmitted) {
  std::string values = "1";
  for (std::size_t i = 1; i < mcp::kMaxMessageValues; ++i) values += ",1";
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":[)" + values + "]}}",
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"send","arguments":{"r":[)" + values + "]}}}",
  };
  Wire wire;
  std::thread client([&] {
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    input += kPing + "\n";
    for (std::string_view rest = input; !rest.empty();) {
      ssize_t n = ::write(wire.in.write_end.get(), rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  std::optional<mcp::Message> next = wire.transport->receive();
  client.join();
  ASSERT_TRUE(next.has_value());
  ASSERT_NE(std::get_if<mcp::Request>(&*next), nullptr);
  EXPECT_EQ(std::get<mcp::Request>(*next).id, mcp::RequestId(2));
  const std::string refusal = R"("error":{"code":-32602,"message":"request parameters hold more than 16384 JSON values"}})";
  EXPECT_EQ(wire.drain(), R"({"jsonrpc":"2.0","id":7,)" + refusal + "\n" + R"({"jsonrpc":"2.0","id":8,)" + refusal + "\n");
  // The refused `send` was never admitted: its id is free for the next one.
  EXPECT_TRUE(wire.script.admit("again", 8));
}

}  // namespace
}  // namespace tarvick::server_transport
