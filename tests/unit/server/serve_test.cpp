// `serve` over pipes with a recording worker client: the session's lines,
// and the worker shutdown on every way out.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_worker_client.hpp"
#include "scratch_directory.hpp"
#include "server/serve.hpp"

namespace tarvick::server {
namespace {

using Clock = std::chrono::steady_clock;

// What one finished run leaves behind. `run_session` fills it in stages: the server thread stores
// `result`, and `output` and `recorded_events` are gathered after that thread has been joined, so
// a test reads it without any locking.
struct Session {
  Result<void> result;
  std::string output;
  // Taken just before the write end is closed, so the server cannot have seen the end of input
  // earlier than this. That makes it a sound lower bound for the shutdown deadline.
  Clock::time_point input_closed;
  /// Lines of the session's event log.
  std::size_t recorded_events = 0;
};

/// What `serve` runs on in a test: pipes for its input and output, its
/// runtime and a project directory for its recording.
struct ServeSetup {
  // Each of these three members may hold an error instead of a value, and the methods below
  // dereference them without looking. A test must therefore check `ready()` before it calls
  // `serve` or `write`.
  IoResult<Pipe> in = make_pipe();
  IoResult<Pipe> out = make_pipe();
  Result<std::unique_ptr<Runtime>> runtime = Runtime::build();
  testing_support::ScratchDirectory scratch;

  bool ready() const { return in && out && runtime; }
  // Blocks until the server ends. The channel gets bare descriptors through `get()`, while the
  // pipes stay with this setup, so the setup has to outlive the thread that runs this call.
  Result<void> serve(const WorkerClientFactory& factory, FailedStartBounds bounds = {}) {
    return server::serve(**runtime, ServerStart{}, factory, McpChannel{in->read_end.get(), out->write_end.get()},
                         RecordingStart{scratch.path(), {}}, bounds);
  }
  // A short write counts as a failure, since it would leave the server with a message cut in the
  // middle. An empty text passes, because `::write` returns 0 and the size is 0.
  bool write(const std::string& text) {
    return ::write(in->write_end.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
};

/// Runs `serve` with `input` on its standard input, closed afterwards.
Session run_session(const std::string& input, std::shared_ptr<FakeWorkerClient> client) {
  // The steps run in a fixed order: start the server, write the input, close it, join, and then
  // collect the output and the event log. Nothing reads the output before the join, so a session's
  // answers must fit in the pipe's buffer.
  ServeSetup setup;
  EXPECT_TRUE(setup.ready());
  Session session{Result<void>(), "", Clock::time_point()};
  std::string project = setup.scratch.path();
  // The lambda stores into the local `session` by reference, so the join below has to come before
  // `session` is read or returned.
  std::thread server([&] { session.result = setup.serve(factory_of(client)); });
  // `setup` still holds the read end of this pipe. A server that has already given up therefore
  // leaves the text lying in the pipe, and the write does not fail for want of a reader.
  EXPECT_TRUE(setup.write(input));
  session.input_closed = Clock::now();
  // Gives the server its end of input. The join that follows relies on it, because a session that
  // was answered normally runs until its input ends.
  setup.in->write_end.reset();
  server.join();
  // The read loop below stops when `read` returns 0, which happens once no write end is open.
  // Without this reset the loop would block after the last byte.
  setup.out->write_end.reset();
  char buffer[4096];
  for (ssize_t n; (n = ::read(setup.out->read_end.get(), buffer, sizeof buffer)) > 0;) session.output.append(buffer, n);
  // Read while `setup` and its scratch directory still exist. The count adds up the lines of every
  // session directory found, and stays 0 when the server ended before it made one.
  std::filesystem::path sessions = project + "/.agents/tarvick/sessions";
  if (std::filesystem::exists(sessions)) {
    for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
      std::ifstream in(entry.path() / "internal/events.jsonl");
      for (std::string line; std::getline(in, line);) ++session.recorded_events;
    }
  }
  return session;
}

// One complete message on one line, with id 1, which the expected answers below repeat. The
// newline is an ordinary literal of its own, because inside a raw string `\n` would be two
// characters and would not end the line.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})"
    "\n";

/// The shutdown ran once, with a deadline one second after input ended.
void expect_shutdown_after(const FakeWorkerClient& client, Clock::time_point closed) {
  // The size is asserted first because the next lines index the vector. The server adds its second
  // at some moment between `closed` and now: with input closed at 10.0 s and this check at 10.3 s,
  // the deadline must lie from 11.0 s to 11.3 s.
  ASSERT_EQ(client.deadlines.size(), 1u);
  EXPECT_GE(client.deadlines[0], closed + std::chrono::seconds(1));
  EXPECT_LE(client.deadlines[0], Clock::now() + std::chrono::seconds(1));
}

TEST(Serve, InputClosedBeforeInitializeStillShutsTheWorkerDown) {
  auto client = std::make_shared<FakeWorkerClient>();
  // With nothing written, the end of input is the first thing the server meets. The worker client
  // has been built by then, so it must be shut down although no session ever began.
  Session session = run_session("", client);
  ASSERT_FALSE(session.result.has_value());
  EXPECT_EQ(session.result.error().message(), "connection closed: initialize request");
  EXPECT_EQ(session.output, "");
  expect_shutdown_after(*client, session.input_closed);
}

// The two inputs differ in what the client is owed. A notification has no id and gets no answer,
// so the output stays empty, while a request is answered with an error under its own id before the
// server ends.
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
    // Makes the shutdown fail as well, so that the final message has to carry both errors: the
    // handshake's first, then the shutdown's after "; additionally". Neither may hide the other.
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
  // The input also varies its framing: a ping before `initialize`, a line ended by CRLF, an empty
  // line (the newline that ends `kInitialize` is followed by another), and a last message that
  // ends with the input instead of a newline.
  Session session = run_session(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\r\n" + kInitialize +
          "\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"send\"}}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}",
      client);
  ASSERT_TRUE(session.result.has_value()) << session.result.error().message();
  // The order of these two answers is fixed, unlike that of the later ones. The comparison stops
  // after the protocol version, so the rest of the `initialize` result may change without breaking
  // this test.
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

// The session itself goes well here, so the shutdown's error is the whole message, with no ";
// additionally" in front of it as in the handshake test.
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
  // The `initialize` is already on its way when construction fails, yet it must get no answer, and
  // the worker client must see no shutdown. The environment belongs to the whole process, so the
  // variable is removed right after the run, before an assertion can leave the test.
  Session session = run_session(kInitialize, client);
  ::unsetenv("TARVICK_LANGUAGES");
  ASSERT_FALSE(session.result.has_value());
  EXPECT_EQ(session.output, "");
  EXPECT_TRUE(client->deadlines.empty());
}

/// The next line `fd` gives within ten seconds, without its newline; empty
/// when none came.
std::string read_line_within_ten_seconds(int fd, std::string& buffer) {
  // One deadline covers the whole line, however many reads it takes, so output that trickles in
  // cannot stretch the wait beyond ten seconds.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    // The buffer is searched before the descriptor, as one read may have brought several lines.
    // With "a\nbc" in the buffer this returns "a" and leaves "bc" for the next call, so a caller
    // must pass the same buffer every time.
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    // The cast rounds down, so less than a millisecond left becomes 0 and counts as expired. That
    // also keeps a negative timeout, which would wait without end, away from `poll`.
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
  // Carries in `_meta` the two fields that the error in the handshake test names as missing. That
  // lets the request open the session by itself, without an `initialize` before it.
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
      // The factory holds the construction back until the test releases it, so an answer read
      // before then shows that the handshake does not wait for the worker client. The limit of ten
      // seconds turns a server that does wait into a failure instead of a hang.
      if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return fail("the test never released the worker client");
      }
      return client;
    };
    ServeSetup setup;
    ASSERT_TRUE(setup.ready());
    Result<void> result;
    std::thread server([&] { result = setup.serve(factory); });
    // Shared by all the reads of this case, because bytes that arrive after one answer's newline
    // belong to the next answer.
    std::string buffer;
    const int answers = setup.out->read_end.get();
    ASSERT_TRUE(setup.write(c.early));
    EXPECT_TRUE(read_line_within_ten_seconds(answers, buffer).starts_with(c.early_answer_start));
    // True for the first case, whose early input contains `kInitialize`. The second sends just a
    // ping early, so waiting for a second answer there would use up the ten seconds.
    if (c.early.find("initialize") != std::string::npos) {
      EXPECT_TRUE(read_line_within_ten_seconds(answers, buffer)
                      .starts_with("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\""));
    }
    // Written before the release, so the list request can already be waiting when the worker
    // client appears, and must still be answered afterwards.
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
  // learns the failure from the answer to its next request, and to every
  // request after it until its input ends.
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
      {"a request is answered with the failure", kInitialize + initialized + list, true, failure + "\n", false},
      {"a ping is answered, then each request", kInitialize + initialized + ping_then_calls, true,
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n" + failure + "\n" +
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"R was not found"}})" + "\n",
       false},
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
    // Everything is written before `serve` starts, because `serve` runs on this same thread below.
    // The input must therefore fit in the pipe's buffer.
    ASSERT_TRUE(setup.write(c.input));
    // An early close lets the server meet the end of input right after the last message and finish
    // inside the grace. The last case keeps the pipe open, so there the passing of time has to end
    // the server.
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
    // The answer to `initialize` is checked by its beginning, and everything after its newline is
    // compared exactly. An extra answer, or one to the "initialized" notification, would therefore
    // fail the case.
    auto first_end = output.find('\n');
    ASSERT_NE(first_end, std::string::npos) << output;
    EXPECT_TRUE(output.starts_with("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{")) << output;
    EXPECT_EQ(output.substr(first_end + 1), c.answers);
  }
}

/// Writes `line` to `fd` again and again, as the pipe takes it, until
/// `stop`: a client that keeps talking for as long as the server reads.
class Chatter {
 public:
  Chatter(int fd, std::string line)
      : thread_([this, fd, line = std::move(line)] {
          while (!stop_.load()) {
            // The wait is cut into steps of 100 ms, so a full pipe that nobody reads any more
            // cannot keep the thread from noticing `stop_`.
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            if (::write(fd, line.data(), line.size()) < 0) return;
          }
        }) {}
  // Returns once the thread has ended, after which nothing uses the descriptor. The pipe must stay
  // open until then.
  ~Chatter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  // Declared after `stop_` on purpose: members are initialized in the order of declaration, and
  // the thread reads `stop_` as soon as it starts.
  std::thread thread_;
};

/// Reads `fd` until `stop`, keeping the lines that are not pings' answers.
class Drain {
 public:
  explicit Drain(int fd)
      : thread_([this, fd] {
          while (!stop_.load()) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            // Keeps every byte, the pings' answers included, which the held case below looks for.
            // Reading all along also keeps the pipe from filling up and blocking the server's
            // writes.
            read_.append(chunk, n);
          }
        }) {}
  /// What was read, once the reader stopped.
  std::string stop() {
    // The join comes before `read_` is returned, which is why the string needs no lock. A thread
    // can be joined once, so the destructor checks `joinable()` before it calls this.
    stop_.store(true);
    thread_.join();
    return read_;
  }
  ~Drain() {
    if (thread_.joinable()) stop();
  }

 private:
  std::atomic<bool> stop_{false};
  std::string read_;
  std::thread thread_;
};

TEST(Serve, AFailureWhileARequestWaitsAnswersItAndEveryLaterRequest) {
  // A client whose first request timed out while the worker client was
  // being built asks again, perhaps cancelling the first: the failure
  // reaches it as the answer to each request, not as a closed connection.
  const std::string initialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  // `fmt` takes doubled braces as literal ones, so `request(2, "tools/list")` gives
  // {"jsonrpc":"2.0","id":2,"method":"tools/list"} and a newline. `failed` adds no newline,
  // because its text is compared with lines already stripped of theirs.
  auto request = [](int id, std::string_view method) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method) + "\n";
  };
  auto failed = [](int id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32603,"message":"the image lacks rmarkdown"}}}})",
                       id);
  };
  const std::string pinged = R"({"jsonrpc":"2.0","id":9,"result":{}})";
  struct Case {
    std::string name;
    /// Written while the worker client is being built (after `initialize`,
    /// unless the first request negotiates itself).
    std::string before;
    bool initializes = true;
    /// The answers read before the failure.
    std::vector<std::string> answered_before;
    /// Written once the construction failed.
    std::string after;
    /// The answers after the failure, in order.
    std::vector<std::string> answered_after;
  };
  // The cancelled request shows a rule worth keeping: id 2 still gets its failure, and the
  // cancellation, being a notification, gets no line of its own. Answers come in the order of the
  // requests, with a ping answered in its place among them.
  const std::vector<Case> cases{
      {"a waiting request, then several",
       initialized + request(2, "tools/list"),
       true,
       {},
       request(3, "tools/list") +
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"send","arguments":{}}})"
           "\n" +
           request(9, "ping") + request(5, "tools/list"),
       {failed(2), failed(3), failed(4), pinged, failed(5)}},
      {"a waiting request the client cancels",
       initialized + request(2, "tools/list") +
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"timed out"}})"
           "\n",
       true,
       {},
       request(3, "tools/list"),
       {failed(2), failed(3)}},
      {"a ping among the waiting requests is still answered",
       initialized + request(2, "tools/list") + request(9, "ping") + request(3, "tools/list"),
       true,
       {},
       request(4, "tools/list"),
       {failed(2), pinged, failed(3), failed(4)}},
      {"a waiting request that negotiated itself",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})"
       "\n",
       false,
       {},
       request(3, "tools/list"),
       {failed(2), failed(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    WorkerClientFactory factory = [&](const ServerStart&) -> Result<std::shared_ptr<WorkerClient>> {
      (void)released.wait_for(std::chrono::seconds(10));
      return fail("the image lacks rmarkdown");
    };
    ServeSetup setup;
    ASSERT_TRUE(setup.ready());
    Result<void> result;
    std::thread server([&] { result = setup.serve(factory); });
    std::string buffer;
    const int answers = setup.out->read_end.get();
    ASSERT_TRUE(setup.write((c.initializes ? kInitialize : "") + c.before));
    if (c.initializes) {
      EXPECT_TRUE(
          read_line_within_ten_seconds(answers, buffer).starts_with("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":"));
    }
    for (const std::string& line : c.answered_before) EXPECT_EQ(read_line_within_ten_seconds(answers, buffer), line);
    // Nothing waits for the factory to return before `after` is written, so the server may read
    // those requests just before or just after the failure. The expected answers are the same
    // either way.
    release.set_value();
    ASSERT_TRUE(setup.write(c.after));
    for (const std::string& line : c.answered_after) EXPECT_EQ(read_line_within_ten_seconds(answers, buffer), line);
    setup.in->write_end.reset();
    server.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "the image lacks rmarkdown");
  }
}

TEST(Serve, AFailedStartIsKeptOnlyWhileTheClientAsks) {
  // Bounds short enough for a test: the grace after the last request, and
  // the hold that ends the server however the client keeps asking.
  const FailedStartBounds bounds{std::chrono::milliseconds(400), std::chrono::seconds(4)};
  const std::string initialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  struct Case {
    std::string name;
    /// Written again and again after the handshake (nothing: the client
    /// sends nothing more).
    std::string chatter;
    /// Whether the server stays until the hold, rather than the grace.
    bool held;
  };
  // Shows what renews the grace. Notifications do not, so those runs must end between 400 ms and 4
  // s. Pings are requests and do, so that run goes on until the hold ends it at 4 s.
  const std::vector<Case> cases{
      {"a client that sends nothing more", "", false},
      {"a client that sends notifications only",
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})"
       "\n",
       false},
      {"a client that pings for ever", "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerClientFactory factory = [](const ServerStart&) -> Result<std::shared_ptr<WorkerClient>> {
      return fail("R was not found");
    };
    ServeSetup setup;
    ASSERT_TRUE(setup.ready());
    ASSERT_TRUE(setup.write(kInitialize + initialized));
    // Started before `serve`, which occupies this thread until the server ends. The handshake is
    // already in the pipe, so the chatter that starts next can only follow it.
    Drain drain(setup.out->read_end.get());
    std::optional<Chatter> chatter;
    if (!c.chatter.empty()) chatter.emplace(setup.in->write_end.get(), c.chatter);
    auto began = Clock::now();
    Result<void> result = setup.serve(factory, bounds);
    auto took = Clock::now() - began;
    // Both helper threads are stopped before `setup` goes out of scope and closes the descriptors
    // they use.
    chatter.reset();
    std::string output = drain.stop();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "R was not found");
    EXPECT_TRUE(output.starts_with("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{")) << output.substr(0, 200);
    if (c.held) {
      EXPECT_GE(took, bounds.hold);
      EXPECT_NE(output.find("{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n"), std::string::npos);
    } else {
      EXPECT_GE(took, bounds.grace);
      EXPECT_LT(took, bounds.hold);
    }
  }
}

}  // namespace
}  // namespace tarvick::server
