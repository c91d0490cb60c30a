// The delivery of `send` replies through `serve`: a reply whose write fails
// goes back to the session's recovery slot, and the next poll, which waits
// for that write to settle, starts with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "output/merge.hpp"
#include "output/preview.hpp"
#include "output/worker_output.hpp"
#include "scratch_directory.hpp"
#include "server/serve.hpp"

namespace tarvick::server {
namespace {

using namespace std::chrono_literals;

/// Each call prints "line N" and replies with everything taken from the
/// tape, the recovery slot first, as the real send flow does; the reply is
/// registered for delivery with the recovery slot as its target.
class TapeWorkerClient final : public WorkerClient {
 public:
  std::optional<json::Object> describe_runtime() const override { return std::nullopt; }
  bool dynamic_resolution() const override { return false; }
  ToolResult send(SendCall call) override {
    int index = calls++;
    if (before_call) before_call(index);
    output::append_worker_text(*tape, output::Stream::Stdout, "line " + std::to_string(index) + "\n");
    output::Response reply = output::take_output(*tape);
    output::set_recovery_target(reply, tape);
    ToolResult result{output::preview::render_bounded(reply.preview), reply.is_error};
    call.register_delivery(output::ResponseDelivery::retain(std::move(reply)));
    if (after_register) after_register(index);
    return result;
  }
  Result<void> shutdown(std::chrono::steady_clock::time_point) override { return {}; }

  bool slot_filled() { return tape->lock()->recovery_slot.has_value(); }

  std::shared_ptr<output::WorkerOutput> tape = output::new_worker_output();
  std::function<void(int)> before_call;
  std::function<void(int)> after_register;
  std::atomic<int> calls = 0;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";

std::string send_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"send","arguments":{}}})" + "\n";
}

/// `serve` on a thread of its own with `client` behind it, recording its
/// session in a scratch project: a test writes nothing where it runs.
struct Served {
  Served(std::shared_ptr<WorkerClient> client, McpChannel channel) : runtime(Runtime::build()) {
    EXPECT_TRUE(runtime.has_value());
    thread = std::thread([this, client, channel] {
      result = serve(
          **runtime, ServerStart{},
          [client](const ServerStart&) -> Result<std::shared_ptr<WorkerClient>> { return client; }, channel,
          RecordingStart{project.path(), {}});
    });
  }
  /// Waits for `serve` to end (its input must be closed) and gives its result.
  Result<void> finish() {
    thread.join();
    return result;
  }

  /// Whether the session was recorded in the scratch project.
  bool recorded() const { return std::filesystem::exists(project.path() + "/.agents/tarvick/sessions"); }

  testing_support::ScratchDirectory project;
  Result<std::unique_ptr<Runtime>> runtime;
  Result<void> result;
  std::thread thread;
};

void write_all(int fd, const std::string& line) {
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(Delivery, AFailedWriteReturnsWithTheNextPollAndNothingIsDuplicated) {
  std::signal(SIGPIPE, SIG_IGN);
  auto in = make_pipe();
  auto good = make_pipe();
  auto broken = make_pipe();
  ASSERT_TRUE(in && good && broken);
  broken->read_end.reset();
  // Standard output is a descriptor of its own, pointed at the broken pipe
  // for the first call's answer only.
  UniqueFd out(::dup(good->write_end.get()));
  auto client = std::make_shared<TapeWorkerClient>();
  client->before_call = [&](int index) {
    ::dup2(index == 0 ? broken->write_end.get() : good->write_end.get(), out.get());
  };
  Served served(client, McpChannel{in->read_end.get(), out.get()});
  auto write = [&](const std::string& line) { write_all(in->write_end.get(), line); };
  write(kInitialize);
  EXPECT_TRUE(read_line(good->read_end.get()).starts_with(R"({"jsonrpc":"2.0","id":1,"result":)"));
  write(send_line(2));
  // The failed write hands the reply back.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!client->slot_filled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(client->slot_filled());
  write(send_line(3));
  EXPECT_EQ(read_line(good->read_end.get()),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"line 0\nline 1\n"}],)"
            R"("isError":false}})");
  in->write_end.reset();
  EXPECT_TRUE(served.finish().has_value());
  // Nothing else reached the client, and the slot was emptied by the poll.
  out.reset();
  good->write_end.reset();
  broken->write_end.reset();
  EXPECT_EQ(read_line(good->read_end.get()), "");
  EXPECT_FALSE(client->slot_filled());
  EXPECT_EQ(client->calls.load(), 2);
  EXPECT_TRUE(served.recorded());
}

TEST(Delivery, EndOfInputAnswersQueuedCallsAndHandsTheRunningReplyBack) {
  auto in = make_pipe();
  auto out = make_pipe();
  ASSERT_TRUE(in && out);
  auto client = std::make_shared<TapeWorkerClient>();
  // The first call has registered its reply and is still running when input
  // ends; the two after it queue behind that unsettled reply.
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool release = false;
  client->after_register = [&](int index) {
    if (index != 0) return;
    std::unique_lock lock(mutex);
    running = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  Served served(client, McpChannel{in->read_end.get(), out->write_end.get()});
  auto write = [&](const std::string& line) { write_all(in->write_end.get(), line); };
  write(kInitialize);
  EXPECT_TRUE(read_line(out->read_end.get()).starts_with(R"({"jsonrpc":"2.0","id":1,"result":)"));
  write(send_line(2));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running; }));
  }
  write(send_line(3) + send_line(4));
  in->write_end.reset();
  const std::string closed = R"(,"error":{"code":-32603,"message":"MCP input closed before request execution"}})";
  std::set<std::string> answers = {read_line(out->read_end.get()), read_line(out->read_end.get())};
  EXPECT_EQ(answers, (std::set<std::string>{R"({"jsonrpc":"2.0","id":3)" + closed,
                                            R"({"jsonrpc":"2.0","id":4)" + closed}));
  // Admissions closed while the first call ran: its reply is back already.
  EXPECT_TRUE(client->slot_filled());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(served.finish().has_value());
  EXPECT_EQ(client->calls.load(), 1);
  EXPECT_TRUE(served.recorded());
}

}  // namespace
}  // namespace tarvick::server
