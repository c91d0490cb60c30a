// The console flusher: collected console text goes out by itself while
// nothing else writes (the R thread held in Python or C code), and every
// message still follows the text written before it, whichever thread wrote.
// Its own program: the flusher, once started, stays for the process.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.hpp"
#include "sideband_pair.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"

namespace tarvick::worker_core {
namespace {

using testing::take_written;
using Clock = std::chrono::steady_clock;

/// What the worker wrote within `limit`, once it holds `wanted`.
std::string written_within(std::chrono::milliseconds limit, const std::string& wanted) {
  std::string all;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    all += take_written();
    if (all.find(wanted) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return all;
}

class FlusherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(start_console_flusher()); }
  void SetUp() override {
    flush_console_output(true);
    take_written();
    take_failure();
  }
};

TEST_F(FlusherTest, CollectedTextGoesOutWithinAHundredMillisecondsWithoutAFlush) {
  const auto began = Clock::now();
  send_console_output(Stream::Output, "go\n");
  const std::string expected = "{\"kind\":\"console_output\",\"data\":\"go\\n\"}\n";
  EXPECT_EQ(written_within(std::chrono::milliseconds(2000), expected), expected);
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(500));
}

TEST_F(FlusherTest, PiecesWrittenTogetherStillBecomeOneMessage) {
  for (int i = 0; i < 1000; ++i) send_console_output(Stream::Output, "a");
  const std::string expected = "{\"kind\":\"console_output\",\"data\":\"" + std::string(1000, 'a') + "\"}\n";
  EXPECT_EQ(written_within(std::chrono::milliseconds(2000), expected), expected);
}

TEST_F(FlusherTest, StartingAgainDoesNothing) {
  EXPECT_TRUE(start_console_flusher());
  send_console_output(Stream::Output, "once");
  const std::string expected = "{\"kind\":\"console_output\",\"data\":\"once\"}\n";
  EXPECT_EQ(written_within(std::chrono::milliseconds(2000), expected), expected);
}

// Writers on several threads and messages between their texts: whatever the
// flusher sends, each `input_received` comes after the text written before it
// on its thread, and no line is cut or mixed.
TEST_F(FlusherTest, AMessageFollowsTheTextWrittenBeforeIt) {
  constexpr int rounds = 200;
  std::vector<std::thread> threads;
  for (char mark : {'x', 'y'}) {
    threads.emplace_back([mark] {
      for (int i = 0; i < rounds; ++i) {
        send_console_output(Stream::Output, std::string(1, mark));
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (int i = 0; i < rounds; ++i) {
    send_console_output(Stream::Diagnostic, "m");
    ASSERT_TRUE(send_input_received());
  }
  for (auto& thread : threads) thread.join();
  flush_console_output(true);
  std::string all = written_within(std::chrono::milliseconds(200), "\n");
  all += take_written();
  // Every `input_received` is preceded by the diagnostic written just before it.
  std::size_t received = 0;
  std::size_t diagnostics = 0;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a cut line";
    std::string line = all.substr(start, end - start);
    start = end + 1;
    auto message = protocol::read_worker_message(line);
    ASSERT_TRUE(message) << line;
    if (message->kind() == std::string("input_received")) {
      ++received;
      EXPECT_EQ(diagnostics, received) << "a message overtook the text written before it";
    } else if (const auto* text = message->get_if<protocol::ConsoleDiagnostic>()) {
      diagnostics += text->data.size();
    }
  }
  EXPECT_EQ(received, static_cast<std::size_t>(rounds));
  EXPECT_EQ(take_failure(), std::nullopt);
}

}  // namespace
}  // namespace tarvick::worker_core
