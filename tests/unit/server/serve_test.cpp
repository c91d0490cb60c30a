// `serve` over pipes with a recording worker client: the session's lines,
// and the worker shutdown on every way out.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_worker_client.hpp"
#include "scratch_directory.hpp"
#include "server/serve.hpp"

namespace tarvick::server {
namespace {

using Clock = std::chrono::steady_clock;

struct Session {
  Result<void> result;
  std::string output;
  Clock::time_point input_closed;
  /// Lines of the session's event log.
  std::size_t recorded_events = 0;
};

/// What `serve` runs on in a test: pipes for its input and output, its
/// runtime and a project directory for its recording.
struct ServeSetup {
  IoResult<Pipe> in = make_pipe();
  IoResult<Pipe> out = make_pipe();
  Result<std::unique_ptr<Runtime>> runtime = Runtime::build();
  testing_support::ScratchDirectory scratch;

  bool ready() const { return in && out && runtime; }
  Result<void> serve(const WorkerClientFactory& factory) {
    return server::serve(**runtime, ServerStart{}, factory, McpChannel{in->read_end.get(), out->write_end.get()},
                         RecordingStart{scratch.path(), {}});
  }
  bool write(const std::string& text) {
    return ::write(in->write_end.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
};

/// Runs `serve` with `input` on its standard input, closed afterwards.
Session run_session(const std::string& input, std::shared_ptr<FakeWorkerClient> client) {
  ServeSetup setup;
  EXPECT_TRUE(setup.ready());
  Session session{Result<void>(), "", Clock::time_point()};
  std::string project = setup.scratch.path();
  std::thread server([&] { session.result = setup.serve(factory_of(client)); });
  EXPECT_TRUE(setup.write(input));
  session.input_closed = Clock::now();
  setup.in->write_end.reset();
  server.join();
  setup.out->write_end.reset();
  char buffer[4096];
  for (ssize_t n; (n = ::read(setup.out->read_end.get(), buffer, sizeof buffer)) > 0;) session.output.append(buffer, n);
  std::filesystem::path sessions = project + "/.agents/tarvick/sessions";
  if (std::filesystem::exists(sessions)) {
    for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
      std::ifstream in(entry.path() / "internal/events.jsonl");
      for (std::string line; std::getline(in, line);) ++session.recorded_events;
    }
  }
  return session;
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})"
    "\n";

/// The shutdown ran once, with a deadline one second after input ended.
void expect_shutdown_after(const FakeWorkerClient& client, Clock::time_point closed) {
  ASSERT_EQ(client.deadlines.size(), 1u);
  EXPECT_GE(client.deadlines[0], closed + std::chrono::seconds(1));
  EXPECT_LE(client.deadlines[0], Clock::now() + std::chrono::seconds(1));
}

TEST(Serve, InputClosedBeforeInitializeStillShutsTheWorkerDown) {
  auto client = std::make_shared<FakeWorkerClient>();
  Session session = run_session("", client);
  ASSERT_FALSE(session.result.has_value());
  EXPECT_EQ(session.result.error().message(), "connection closed: initialize request");
  EXPECT_EQ(session.output, "");
  expect_shutdown_after(*client, session.input_closed);
}

TEST(Serve, UnexpectedFirstMessagesEndTheHandshake) {
  struct Case {
    std::string input;
    std::string output;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n", "",
            "expect initialized request, but received: notification \"notifications/initialized\""},
           {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/list\"}\n",
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32602,\"message\":\"request _meta is missing or has "
            "malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities\"}}\n",
            "expect initialized request, but received: request \"tools/list\" (id 4)"}}) {
    auto client = std::make_shared<FakeWorkerClient>();
    client->shutdown_result = fail("worker relay did not stop");
    Session session = run_session(c.input, client);
    ASSERT_FALSE(session.result.has_value());
    EXPECT_EQ(session.result.error().message(), c.error + "; additionally worker relay did not stop");
    EXPECT_EQ(session.output, c.output);
    EXPECT_EQ(client->deadlines.size(), 1u);
  }
}

TEST(Serve, SessionAnswersThenRetiresTheWorker) {
  auto client = std::make_shared<FakeWorkerClient>();
  Session session = run_session(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\r\n" + kInitialize +
          "\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"send\"}}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}",
      client);
  ASSERT_TRUE(session.result.has_value()) << session.result.error().message();
  EXPECT_TRUE(session.output.starts_with(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","))
      << session.output;
  // The call runs on the pool, so its answer and the last ping's may come in
  // either order.
  EXPECT_NE(session.output.find("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
                                "\"ran\"}],\"isError\":false}}\n"),
            std::string::npos);
  EXPECT_NE(session.output.find("{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"), std::string::npos);
  EXPECT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(session.recorded_events, 3u);  // the session, the call and its result
  expect_shutdown_after(*client, session.input_closed);
}

TEST(Serve, ShutdownFailureIsTheResult) {
  auto client = std::make_shared<FakeWorkerClient>();
  client->shutdown_result = fail("failed to stop the worker: gone");
  Session session = run_session(kInitialize, client);
  ASSERT_FALSE(session.result.has_value());
  EXPECT_EQ(session.result.error().message(), "failed to stop the worker: gone");
}

TEST(Serve, ConstructionFailureReadsNothing) {
  ::setenv("TARVICK_LANGUAGES", "", 1);
  auto client = std::make_shared<FakeWorkerClient>();
  Session session = run_session(kInitialize, client);
  ::unsetenv("TARVICK_LANGUAGES");
  ASSERT_FALSE(session.result.has_value());
  EXPECT_EQ(session.output, "");
  EXPECT_TRUE(client->deadlines.empty());
}

/// The next line `fd` gives within ten seconds, without its newline; empty
/// when none came.
std::string read_line_within_ten_seconds(int fd, std::string& buffer) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return "";
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer.append(chunk, n);
  }
}

TEST(Serve, TheHandshakeIsAnsweredWhileTheWorkerClientIsBuilt) {
  const std::string list_with_meta =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})"
      "\n";
  struct Case {
    std::string name;
    /// Written, and answered, before the worker client exists.
    std::string early;
    std::string early_answer_start;
    /// Answered only once it exists.
    std::string late;
  };
  for (const Case& c : std::vector<Case>{
           {"initialize, then a list", "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n" + kInitialize,
            "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}",
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"},
           {"a list that negotiates itself", "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n",
            "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}", list_with_meta}}) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeWorkerClient>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    WorkerClientFactory factory = [&](const ServerStart&) -> Result<std::shared_ptr<WorkerClient>> {
      if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return fail("the test never released the worker client");
      }
      return client;
    };
    ServeSetup setup;
    ASSERT_TRUE(setup.ready());
    Result<void> result;
    std::thread server([&] { result = setup.serve(factory); });
    std::string buffer;
    const int answers = setup.out->read_end.get();
    ASSERT_TRUE(setup.write(c.early));
    EXPECT_TRUE(read_line_within_ten_seconds(answers, buffer).starts_with(c.early_answer_start));
    if (c.early.find("initialize") != std::string::npos) {
      EXPECT_TRUE(read_line_within_ten_seconds(answers, buffer)
                      .starts_with("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\""));
    }
    ASSERT_TRUE(setup.write(c.late));
    release.set_value();
    // Listed only once the worker client completed the server.
    EXPECT_NE(read_line_within_ten_seconds(answers, buffer).find("\"name\":\"send\""), std::string::npos);
    setup.in->write_end.reset();
    server.join();
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(client->deadlines.size(), 1u);
  }
}

TEST(Serve, AWorkerClientThatCannotBeBuiltEndsTheServerAfterTheHandshake) {
  // After the handshake the server reads on for a grace: a client that has
  // its `initialize` answered writes "notifications/initialized" next, and
  // learns the failure from the answer to its next request.
  const std::string initialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  const std::string failure = R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"R was not found"}})";
  struct Case {
    std::string name;
    std::string input;
    bool close_input;
    /// The lines after the answer to `initialize`.
    std::string answers;
    bool waits_out_the_grace;
  };
  const std::string list = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";
  const std::string ping_then_calls =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"send\",\"arguments\":{}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\"}\n";
  const std::vector<Case> cases{
      {"a request is answered with the failure", kInitialize + initialized + list, false, failure + "\n", false},
      {"a ping is answered, then the request", kInitialize + initialized + ping_then_calls, false,
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n" + failure + "\n", false},
      {"input that ends ends the wait", kInitialize + initialized, true, "", false},
      {"a client that asks nothing is waited for no longer than the grace", kInitialize + initialized, false, "",
       true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerClientFactory factory = [](const ServerStart&) -> Result<std::shared_ptr<WorkerClient>> {
      return fail("R was not found");
    };
    ServeSetup setup;
    ASSERT_TRUE(setup.ready());
    ASSERT_TRUE(setup.write(c.input));
    if (c.close_input) setup.in->write_end.reset();
    auto began = Clock::now();
    Result<void> result = setup.serve(factory);
    auto took = Clock::now() - began;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "R was not found");
    if (c.waits_out_the_grace) {
      EXPECT_GE(took, kFailedStartGrace);
    } else {
      EXPECT_LT(took, kFailedStartGrace);
    }
    setup.out->write_end.reset();
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(setup.out->read_end.get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    auto first_end = output.find('\n');
    ASSERT_NE(first_end, std::string::npos) << output;
    EXPECT_TRUE(output.starts_with("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{")) << output;
    EXPECT_EQ(output.substr(first_end + 1), c.answers);
  }
}

}  // namespace
}  // namespace tarvick::server
