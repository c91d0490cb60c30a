// The transport's writes: a tracked answer settles its reply by the write's
// outcome, a cancelled call's answer is withheld, and a line given up
// part-way at the end of input is ended before the next one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "stdio_wire.hpp"

namespace tarvick::server_transport {
namespace {

mcp::Response answer(std::int64_t id, const ResponseWriteTicket& ticket) {
  mcp::Response response{mcp::RequestId(id), json::Value(json::Object{})};
  response.extensions.insert(ticket);
  return response;
}

TEST(StdioWrites, ATrackedAnswerSettlesItsReplyAndACancelledOneIsWithheld) {
  Wire wire;
  ASSERT_TRUE(wire.script.admit("A", 1));
  ASSERT_TRUE(wire.script.admit("B", 2));
  ASSERT_EQ(wire.script.dispatch("A"), Dispatch::Dispatched);
  ASSERT_EQ(wire.script.dispatch("B"), Dispatch::Dispatched);
  wire.script.register_reply("A");
  wire.script.register_reply("B");
  wire.script.complete("A");
  wire.script.complete("B");
  wire.script.cancel(2);
  ASSERT_TRUE(mcp::send_and_wait(*wire.transport, answer(1, *wire.script.calls.at("A").ticket)).has_value());
  ASSERT_TRUE(mcp::send_and_wait(*wire.transport, answer(2, *wire.script.calls.at("B").ticket)).has_value());
  EXPECT_EQ(wire.drain(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(fate_name(wire.script.fate("A")), fate_name(Fate::Written));
  EXPECT_EQ(fate_name(wire.script.fate("B")), fate_name(Fate::HandedBack));
}

TEST(StdioWrites, ALineGivenUpAtTheEndOfInputIsEndedBeforeTheNext) {
  Wire wire;
  ASSERT_GE(::fcntl(wire.out.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_TRUE(wire.script.admit("A", 1));
  ASSERT_EQ(wire.script.dispatch("A"), Dispatch::Dispatched);
  wire.script.register_reply("A");
  wire.script.complete("A");
  mcp::Response big = answer(1, *wire.script.calls.at("A").ticket);
  big.result = json::Value::string(std::string(20000, 'x'));
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<IoResult<void>> outcome;
  wire.transport->send(std::move(big), [&](IoResult<void> written) {
    std::lock_guard lock(mutex);
    outcome = std::move(written);
    changed.notify_all();
  });
  // The end of input closes admissions: the blocked write gives up, and the
  // reply it carried goes back.
  wire.in.write_end.reset();
  EXPECT_FALSE(wire.transport->receive().has_value());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return outcome.has_value(); }));
  }
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(fate_name(wire.script.fate("A")), fate_name(Fate::HandedBack));
  std::string partial = wire.drain();
  ASSERT_FALSE(partial.empty());
  EXPECT_EQ(partial.find('\n'), std::string::npos);
  ASSERT_TRUE(mcp::send_and_wait(*wire.transport, mcp::Response{mcp::RequestId(5), json::Value(json::Object{})}));
  EXPECT_EQ(wire.drain(), "\n{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n");
}

// An answer goes out from the thread that sends it while nothing else is
// written; what the output cannot take at once is finished by the writer,
// and answers sent meanwhile come after it, each whole and in order.
TEST(StdioWrites, AnAnswerThatDoesNotFitAtOnceKeepsItsPlaceBeforeTheNext) {
  Wire wire;
  ASSERT_GE(::fcntl(wire.out.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  const std::size_t sizes[] = {20000, 10, 9000, 5};
  std::string expected;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> written;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    mcp::Response response{mcp::RequestId(static_cast<std::int64_t>(i)),
                           json::Value::string(std::string(sizes[i], 'a' + static_cast<char>(i)))};
    expected += mcp::write_message(response) + "\n";
    // Nothing reads yet: the first answer fills the pipe and the rest queue.
    wire.transport->send(std::move(response), [&, i](IoResult<void> outcome) {
      EXPECT_TRUE(outcome.has_value()) << i;
      std::lock_guard lock(mutex);
      written.push_back(static_cast<int>(i));
      changed.notify_all();
    });
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[65536];
  while (output.size() < expected.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the answers were not all written: " << output.size();
    pollfd readable{wire.out.read_end.get(), POLLIN, 0};
    ASSERT_GE(::poll(&readable, 1, 100), 0);
    if (readable.revents == 0) continue;
    ssize_t n = ::read(wire.out.read_end.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    output.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(output, expected);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return written.size() == std::size(sizes); }))
      << "not every write was settled";
  EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tarvick::server_transport
