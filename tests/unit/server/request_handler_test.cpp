// Routing and the per-request protocol rules, handler by handler.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "fake_worker_client.hpp"
#include "mcp/message.hpp"
#include "scratch_directory.hpp"
#include "server/request_handler.hpp"

namespace tarvick::server {
namespace {

// Drives a real RequestHandler over a Server made by build_server, with only the worker client
// faked, and compares the answers as JSON text. A request line is parsed, given a send admission
// when it is a `tools/call`, handled, and its reply settled as written before the next line goes
// in. The server, the fake's list of calls and the notices are shared by the requests of one test,
// so earlier requests shape later answers and the order of steps matters. The last test calls
// build_server directly to check that refused settings stop it before the worker client factory
// runs.
class Handler : public ::testing::Test {
 protected:
  // Runs with the default clock. A test may call build again: that replaces the server and
  // handler, but client_ and the project directory carry over.
  void SetUp() override { build(); }

  /// The server, recording under the temporary project; `clock` replaces
  /// the recorder's.
  void build(transcript::Clock clock = {}) {
    ::unsetenv("TARVICK_LANGUAGES");
    // The variable is cleared first because build_server reads it: a value inherited from the
    // shell could make the build refuse.
    RecordingStart recording{project_, {}};
    recording.options.print_notice = [this](std::string_view line) { notices_.emplace_back(line); };
    // An empty clock leaves the recorder's own in place.
    if (clock) recording.options.clock = std::move(clock);
    auto built = build_server(ServerStart{}, factory_of(client_), std::move(recording));
    // ASSERT_TRUE needs a function returning void, so the results go into members. On a refusal it
    // returns before server_ and handler_ are replaced.
    ASSERT_TRUE(built.has_value()) << built.error().message();
    server_ = std::move(*built);
    handler_ = std::make_unique<RequestHandler>(server_);
  }

  /// The `event` of each line of the session's event log.
  std::vector<std::string> recorded_events() {
    // Stays empty when the recorder has no session directory, so a caller can compare against an
    // empty list.
    std::vector<std::string> kinds;
    std::optional<std::string> directory = server_->recorder->session_directory();
    if (!directory) return kinds;
    std::ifstream in(*directory + "/internal/events.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line);
      // EXPECT and not ASSERT, since this function returns a value. A line that does not parse
      // fails the test and is left out of the list.
      EXPECT_TRUE(parsed) << line;
      if (parsed) kinds.emplace_back(parsed->find("event")->as_string());
    }
    return kinds;
  }

  /// The answer to one request line, as the JSON of its result or error.
  std::string answer(const std::string& line) {
    auto parsed = mcp::parse_line(line);
    EXPECT_EQ(parsed.kind, mcp::ParsedLine::Kind::Session) << line;
    // The line must hold a request: std::get throws on any other kind of message.
    auto& request = std::get<mcp::Request>(*parsed.message);
    // There is no transport here to admit the call, so the admission is attached by hand before
    // handling. The check looks at the method alone, so a call naming an unknown tool gets one
    // too.
    if (request.method == "tools/call") {
      request.extensions.insert(*server_->admissions->admit_send(request.id));
    }
    mcp::RequestContext context;
    mcp::Outcome outcome = handler_->handle(request, context);
    // The answer is written, which settles a `send`'s reply.
    if (auto* ticket = context.answer_extensions().find<server_transport::ResponseWriteTicket>()) {
      // The ticket is found in the context only after handling, and answers without one skip this
      // block. begin_write has to come first because it hands out the pending write that is then
      // settled.
      server_transport::AnswerWrite write = server_->admissions->begin_write(*ticket);
      EXPECT_EQ(write.kind, server_transport::AnswerWrite::Kind::Tracked);
      if (write.pending) write.pending->settle_written();
    }
    // A result comes back bare, without its envelope. An error is written with no id, so the
    // expected error texts do not depend on the id of the request.
    if (outcome) return json::to_string(*outcome);
    return mcp::write_message(mcp::ErrorResponse{std::nullopt, outcome.error()});
  }

  // The version is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
  // An empty one is fine.
  std::string initialize(const std::string& version) {
    return answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + version +
                  R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  }

  // Declared before project_, whose initializer reads it. Members are destroyed in reverse order,
  // so the fixture lets go of handler_ and server_ before notices_, which the notice callback
  // fills through `this`, and before the directory.
  testing_support::ScratchDirectory scratch_;
  std::string project_ = scratch_.path();
  // One entry for each print_notice call, with the line's trailing newline kept.
  std::vector<std::string> notices_;
  // Shared with the factory, so a test can set its reply and read the calls it received. Its lists
  // survive a second build and have to be cleared by hand.
  std::shared_ptr<FakeWorkerClient> client_ = std::make_shared<FakeWorkerClient>();
  std::shared_ptr<Server> server_;
  std::unique_ptr<RequestHandler> handler_;
};

using Strings = std::vector<std::string>;

// The whole line for an error without id or data: error_line(-32601, "ping") gives
// {"jsonrpc":"2.0","error":{"code":-32601,"message":"ping"}}. The message is not escaped, so it
// must be free of quotes and backslashes.
std::string error_line(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

// A bare member, without braces around it, to be spliced into a `params` object. It carries both
// fields that the missing-`_meta` errors name, and an empty capabilities object is enough.
const std::string kMeta26 = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                            R"("io.modelcontextprotocol/clientCapabilities":{}})";

// A supported version is echoed. Anything else is answered with 2025-11-25, although 2026-07-28 is
// also supported and newer, while the peer state keeps the text the client really sent.
TEST_F(Handler, InitializeNegotiatesAndRemembersTheRequest) {
  EXPECT_EQ(initialize("2025-06-18"),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"tarvick","version":"0.0.4"}})");
  for (const char* outside : {"2024-10-07", "2025/06/18", ""}) {
    // The first 34 characters run through the version and up to the `c` of `capabilities`, enough
    // to pin the choice without repeating the rest.
    EXPECT_EQ(initialize(outside).substr(0, 34), R"({"protocolVersion":"2025-11-25","c)") << outside;
    EXPECT_EQ(server_->peer.read().requested_version, std::optional<std::string>(outside));
  }
  EXPECT_EQ(initialize("2026-07-28").substr(0, 34), R"({"protocolVersion":"2026-07-28","c)");
}

// Requests without `_meta` follow the session's 2025-06-18, while one that declares 2026-07-28 is
// judged by that version alone. So `ping` is an unknown method with kMeta26, yet the plain `ping`
// after it still answers {}: a declaration does not stick to the session.
TEST_F(Handler, ErrorTable) {
  initialize("2025-06-18");
  struct Case {
    std::string line;
    std::string answer;
  };
  // An unknown method is answered with its own name as the message. Tool names must match exactly,
  // so a capital letter or a trailing space is enough for "tool not found". The last rows are
  // successes, most of them empty lists for features with nothing to offer.
  for (const Case& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":1,"method":"vendor/thing"})", error_line(-32601, "vendor/thing")},
           {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p"}})", error_line(-32601, "prompts/get")},
           {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"info"}})",
            error_line(-32601, "logging/setLevel")},
           {R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"taskId":"t"}})", error_line(-32601, "tasks/get")},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Send"}})",
            error_line(-32602, "tool not found")},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send "}})",
            error_line(-32602, "tool not found")},
           {R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
            error_line(-32602, "request _meta is missing or has malformed required fields: "
                               "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities")},
           {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
            error_line(-32602, "request _meta is missing or has malformed required fields: "
                               "io.modelcontextprotocol/clientCapabilities")},
           {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + kMeta26 + "}}", error_line(-32601, "ping")},
           {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "{}"},
           {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", R"({"prompts":[]})"},
           {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})", R"({"resourceTemplates":[]})"},
           {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{},"argument":{}}})",
            R"({"completion":{"values":[]}})"},
       }) {
    EXPECT_EQ(answer(c.line), c.answer) << c.line;
  }
  // Neither of the two `tools/call` rows got as far as the worker client.
  EXPECT_TRUE(client_->calls.empty());
}

// The `_meta` here also lacks the client capabilities, yet the answer is about the version: that
// check comes before the one for missing fields. The expected text is written out because
// error_line has no `data`.
TEST_F(Handler, UnsupportedDeclaredVersion) {
  initialize("2025-06-18");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}}})"),
            R"({"jsonrpc":"2.0","error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2099-01-01",)"
            R"("supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})");
}

// No initialize comes first: the version and capabilities in each request's `_meta` take its
// place.
TEST_F(Handler, DiscoverAndNewProtocolListing) {
  std::string discover = answer(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + kMeta26 + "}}");
  EXPECT_EQ(discover,
            R"({"resultType":"complete","supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],)"
            R"("capabilities":{"tools":{}},"ttlMs":0,"cacheScope":"private",)"
            R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tarvick","version":"0.0.4"}}})");
  std::string listed = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + kMeta26 + "}}");
  // Only the start is compared, since the tool's schema and description follow and have tests of
  // their own.
  EXPECT_TRUE(listed.starts_with(R"({"resultType":"complete","tools":[{"name":"send",)")) << listed.substr(0, 80);
}

// Arguments that fail to decode give a normal result with `isError` set, not a protocol error, and
// never reach the worker client. Missing arguments decode like an empty object.
TEST_F(Handler, SendRouteDecodesArgumentsOrAnswersAnErrorResult) {
  initialize("2025-06-18");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send","arguments":{"r":"1"}}})"),
            R"({"content":[{"type":"text","text":"ran"}],"isError":false})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send"}})"),
            R"({"content":[{"type":"text","text":"ran"}],"isError":false})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"send","arguments":{"r":5}}})"),
            R"({"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: integer `5`, expected a string"}],"isError":true})");
  // Three requests but two calls, as the one with `"r":5` stopped at decoding. ASSERT guards the
  // indexing below.
  ASSERT_EQ(client_->calls.size(), 2u);
  EXPECT_EQ(client_->calls[0].arguments.r, std::optional<std::string>("1"));
  EXPECT_EQ(client_->calls[1].arguments, SendArguments{});
}

TEST_F(Handler, SendHandsTheRegistrarOfItsReplyOn) {
  initialize("2025-06-18");
  // The call is dispatched and its reply can register.
  answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send"}})");
  ASSERT_EQ(client_->calls.size(), 1u);
  // Checks only that a registrar was set; it is not called.
  EXPECT_TRUE(static_cast<bool>(client_->calls[0].register_delivery));
}

// Calls the handler directly instead of through answer(), because the cancellation and the closing
// of input must fall between admission and handling.
TEST_F(Handler, SendAfterInputClosedOrCancelledDoesNotRun) {
  initialize("2025-06-18");
  auto parsed = mcp::parse_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send"}})");
  auto& request = std::get<mcp::Request>(*parsed.message);
  request.extensions.insert(*server_->admissions->admit_send(request.id));
  mcp::RequestContext cancelled;
  cancelled.cancellation().raise();
  auto outcome = handler_->handle(request, cancelled);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, -32603);
  EXPECT_EQ(outcome.error().message, "request cancelled before execution");

  // This admission is taken while admissions are still open, so what gets refused below is running
  // an admitted call, not admitting it.
  request.extensions.insert(*server_->admissions->admit_send(request.id));
  server_->admissions->close_admissions();
  // A new context that was not cancelled, so the closed input is the only reason left to refuse.
  mcp::RequestContext quiet;
  outcome = handler_->handle(request, quiet);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "MCP input closed before request execution");
  EXPECT_TRUE(client_->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(project_ + "/.agents"));  // neither call was recorded
}

// The events come in pairs around each dispatched `send`, after a single session_started. The call
// whose arguments fail to decode gets its pair too, although the worker client never sees it.
TEST_F(Handler, EachDispatchedSendIsRecordedAroundTheRoute) {
  initialize("2025-06-18");
  EXPECT_FALSE(std::filesystem::exists(project_ + "/.agents"));  // nothing before the first call
  answer(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"send","arguments":{"r":"1"}}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send","arguments":{"r":5}}})"),
            R"({"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: integer `5`, expected a string"}],"isError":true})");
  // Other requests and other tools are not recorded.
  answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  answer(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Send"}})");
  EXPECT_EQ(recorded_events(), (Strings{"session_started", "tool_call", "tool_result", "tool_call", "tool_result"}));
  // The worker client got the recorder and the call's handle.
  ASSERT_EQ(client_->calls.size(), 1u);
  EXPECT_EQ(client_->calls[0].recorder, server_->recorder);
  // The recorder counts calls itself: the first is 1 although its request id was "a".
  EXPECT_EQ(client_->calls[0].recorded_call.id(), std::optional<std::uint64_t>(1));
  std::ifstream in(*server_->recorder->session_directory() + "/internal/events.jsonl");
  std::string line;
  // Five reads leave the fifth line in `line`: session_started, two events for call 1, then
  // tool_call and tool_result for call 2.
  for (int i = 0; i < 5; ++i) std::getline(in, line);
  EXPECT_TRUE(line.starts_with(
      R"({"event":"tool_result","call_id":2,"result":{"content":[{"type":"text","text":"failed to deserialize parameters: )"))
      << line;
  EXPECT_TRUE(notices_.empty());
}

TEST_F(Handler, AFailedRecordingStepLeavesTheAnswerAndSwitchesRecordingOff) {
  // The reply after the failure says it once, in the form of the reply's
  // other notices (bracketed, on a line of its own, without the program's
  // name standard error's line begins with), ahead of the reply's text, so
  // that the status line stays last.
  const std::string notice = "tarvick: transcript recording disabled: transcript task failed: clock stopped";
  // The same reason is expected in three forms: bracketed in the reply, prefixed with the
  // program's name in notices_, and bare in disabled_reason.
  const std::string told = "[transcript recording disabled: transcript task failed: clock stopped]";
  // A reply that starts a line itself ends the notice's line.
  for (const auto& [reply, notice_item] :
       {std::pair<std::string, std::string>{"ran\n[idle]", told + "\\n"}, {"\n[idle]", told}}) {
    SCOPED_TRACE(reply);
    // Both passes share the fixture, and build below renews the server but not these lists.
    notices_.clear();
    client_->calls.clear();
    // Holds `reply` by reference, so it may only run during this pass. The next pass installs a
    // new one before sending anything.
    client_->respond = [&](SendCall&) { return ToolResult{{output::TextContent{reply}}, false}; };
    build([]() -> transcript::Instant { throw std::runtime_error("clock stopped"); });
    initialize("2025-06-18");
    // Serializing the reply escapes its newline, which is also why notice_item above spells its
    // own as a backslash and an `n`.
    const std::string text = R"({"type":"text","text":)" + json::to_string(json::Value::string(reply)) + "}";
    // The notice is a separate item ahead of the reply, and only in the first answer. The second
    // is the plain reply again.
    const std::pair<int, std::string> answers[] = {
        {1, R"({"content":[{"type":"text","text":")" + notice_item + R"("},)" + text + R"(],"isError":false})"},
        {2, R"({"content":[)" + text + R"(],"isError":false})"},
    };
    for (const auto& [id, expected] : answers) {
      EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":"send","arguments":{"r":"1"}}})"),
                expected);
    }
    EXPECT_EQ(notices_, Strings{notice + "\n"});
    EXPECT_EQ(server_->recorder->disabled_reason(),
              std::optional<std::string>("transcript task failed: clock stopped"));
    ASSERT_EQ(client_->calls.size(), 2u);
    // Recording was off by the second call, so its handle has no id, but the call still reached
    // the worker client.
    EXPECT_FALSE(client_->calls[1].recorded_call.id());
  }
}

TEST_F(Handler, ImagesRetainedButNotReturnedDisableRecordingAndLeaveTheAnswer) {
  // The reply retains two images as the send flow does, and shows one.
  client_->respond = [](SendCall& call) {
    std::vector<transcript::RetainedArtifact> retained;
    for (int i = 0; i < 2; ++i) {
      // The result has two levels: the step may fail, and a success may still hold no artifact.
      // Both are tested before the double dereference.
      auto artifact = call.recorder->retain_result_image(call.recorded_call.id(), "iVBORw==", "image/png");
      EXPECT_TRUE(artifact && *artifact);
      if (artifact && *artifact) retained.push_back(**artifact);
    }
    // The handle is told of both artifacts while the result below carries only the first: 2
    // retained against 1 returned is what switches recording off.
    EXPECT_TRUE(call.recorded_call.retain_result_images(retained));
    return ToolResult{{output::ImageContent{"iVBORw==", "image/png", retained[0]}}, false};
  };
  initialize("2025-06-18");
  // The image is not text that could start a new line, so the notice ends its own line with a
  // newline.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send","arguments":{"r":"1"}}})"),
            R"({"content":[{"type":"text","text":"[transcript recording disabled: tool call 1 retained more )"
            R"(artifacts than it returned]\n"},{"type":"image","data":"iVBORw==","mimeType":"image/png"}],)"
            R"("isError":false})");
  EXPECT_EQ(notices_,
            Strings{"tarvick: transcript recording disabled: tool call 1 retained more artifacts than it returned\n"});
  // The files written before the check stay.
  std::filesystem::path artifacts =
      std::filesystem::directory_iterator(project_ + "/.agents/tarvick/sessions")->path() / "artifacts";
  // File names hold the call id and an image number, each padded to six digits. The path above
  // takes the first entry under `sessions`, which is enough because this test makes one session.
  EXPECT_TRUE(std::filesystem::exists(artifacts / "call-000001-image-000001.png"));
  EXPECT_TRUE(std::filesystem::exists(artifacts / "call-000001-image-000002.png"));
}

// Does without the fixture, whose SetUp clears the variable and expects the build to succeed.
TEST(BuildServer, RefusalsComeBeforeTheWorkerClient) {
  auto client = std::make_shared<FakeWorkerClient>();
  // Set only by the factory, so finding it still false at the end covers both refusals.
  bool made = false;
  WorkerClientFactory factory = [&](const ServerStart&) -> Result<std::shared_ptr<WorkerClient>> {
    made = true;
    return client;
  };
  ::setenv("TARVICK_LANGUAGES", "r;sql", 1);
  // The variable is unset right after this call and before any assertion, so a failing ASSERT
  // cannot leave it set for later tests.
  auto built = build_server(ServerStart{}, factory);
  ::unsetenv("TARVICK_LANGUAGES");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "`TARVICK_LANGUAGES` must be a comma-separated subset of `r`, `python`, and `sql`");
  // A relay without a worker of its own is the refused combination.
  ServerStart relay_only;
  relay_only.relay = "/relay";
  built = build_server(relay_only, factory);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "a custom relay requires a custom worker");
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace tarvick::server
