// Routing and the per-request protocol rules, handler by handler.

#include <gtest/gtest.h>

#include <string>

#include "common/json/writer.hpp"
#include "fake_worker_client.hpp"
#include "mcp/message.hpp"
#include "server/request_handler.hpp"

namespace tarvick::server {
namespace {

class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TARVICK_LANGUAGES");
    auto built = build_server(WorkerClientStart{}, factory_of(client));
    ASSERT_TRUE(built.has_value()) << built.error().message();
    server = std::move(*built);
    handler = std::make_unique<RequestHandler>(server);
  }

  /// The answer to one request line, as the JSON of its result or error.
  std::string answer(const std::string& line) {
    auto parsed = mcp::parse_line(line);
    EXPECT_EQ(parsed.kind, mcp::ParsedLine::Kind::Session) << line;
    auto& request = std::get<mcp::Request>(*parsed.message);
    if (request.method == "tools/call") {
      request.extensions.insert(*server->admissions->admit_send(request.id));
    }
    mcp::RequestContext context;
    mcp::Outcome outcome = handler->handle(request, context);
    // The answer is written, which settles a `send`'s reply.
    if (auto* ticket = context.answer_extensions().find<server_transport::ResponseWriteTicket>()) {
      server_transport::AnswerWrite write = server->admissions->begin_write(*ticket);
      EXPECT_EQ(write.kind, server_transport::AnswerWrite::Kind::Tracked);
      if (write.pending) write.pending->settle_written();
    }
    if (outcome) return json::to_string(*outcome);
    return mcp::write_message(mcp::ErrorResponse{std::nullopt, outcome.error()});
  }

  std::string initialize(const std::string& version) {
    return answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + version +
                  R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  }

  std::shared_ptr<FakeWorkerClient> client = std::make_shared<FakeWorkerClient>();
  std::shared_ptr<Server> server;
  std::unique_ptr<RequestHandler> handler;
};

std::string error_line(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

const std::string kMeta26 = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                            R"("io.modelcontextprotocol/clientCapabilities":{}})";

TEST_F(Handler, InitializeNegotiatesAndRemembersTheRequest) {
  EXPECT_EQ(initialize("2025-06-18"),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"tarvick","version":"0.0.4"}})");
  for (const char* outside : {"2024-10-07", "2025/06/18", ""}) {
    EXPECT_EQ(initialize(outside).substr(0, 34), R"({"protocolVersion":"2025-11-25","c)") << outside;
    EXPECT_EQ(server->peer.read().requested_version, std::optional<std::string>(outside));
  }
  EXPECT_EQ(initialize("2026-07-28").substr(0, 34), R"({"protocolVersion":"2026-07-28","c)");
}

TEST_F(Handler, ErrorTable) {
  initialize("2025-06-18");
  struct Case {
    std::string line;
    std::string answer;
  };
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
  EXPECT_TRUE(client->calls.empty());
}

TEST_F(Handler, UnsupportedDeclaredVersion) {
  initialize("2025-06-18");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}}})"),
            R"({"jsonrpc":"2.0","error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2099-01-01",)"
            R"("supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})");
}

TEST_F(Handler, DiscoverAndNewProtocolListing) {
  std::string discover = answer(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + kMeta26 + "}}");
  EXPECT_EQ(discover,
            R"({"resultType":"complete","supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],)"
            R"("capabilities":{"tools":{}},"ttlMs":0,"cacheScope":"private",)"
            R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tarvick","version":"0.0.4"}}})");
  std::string listed = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + kMeta26 + "}}");
  EXPECT_TRUE(listed.starts_with(R"({"resultType":"complete","tools":[{"name":"send",)")) << listed.substr(0, 80);
}

TEST_F(Handler, SendRouteDecodesArgumentsOrAnswersAnErrorResult) {
  initialize("2025-06-18");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send","arguments":{"r":"1"}}})"),
            R"({"content":[{"type":"text","text":"ran"}],"isError":false})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send"}})"),
            R"({"content":[{"type":"text","text":"ran"}],"isError":false})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"send","arguments":{"r":5}}})"),
            R"({"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: integer `5`, expected a string"}],"isError":true})");
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_EQ(client->calls[0].arguments.r, std::optional<std::string>("1"));
  EXPECT_EQ(client->calls[1].arguments, SendArguments{});
}

TEST_F(Handler, SendRouteNeedsTheDeliveryCallAndHandsItsRegistrarOn) {
  initialize("2025-06-18");
  auto parsed = mcp::parse_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send"}})");
  auto& request = std::get<mcp::Request>(*parsed.message);
  // Only the delivery call is missing.
  request.extensions.insert(transcript::Call());
  mcp::Outcome outcome = call_send_tool(*server, request);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, -32602);
  EXPECT_EQ(outcome.error().message, "missing extension tarvick::server_transport::ResponseDeliveryCall");
  EXPECT_TRUE(client->calls.empty());
  // Through the handler the call is dispatched and its reply can register.
  answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send"}})");
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_TRUE(static_cast<bool>(client->calls[0].register_delivery));
}

TEST_F(Handler, SendAfterInputClosedOrCancelledDoesNotRun) {
  initialize("2025-06-18");
  auto parsed = mcp::parse_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send"}})");
  auto& request = std::get<mcp::Request>(*parsed.message);
  request.extensions.insert(*server->admissions->admit_send(request.id));
  mcp::RequestContext cancelled;
  cancelled.cancellation().raise();
  auto outcome = handler->handle(request, cancelled);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, -32603);
  EXPECT_EQ(outcome.error().message, "request cancelled before execution");

  request.extensions.insert(*server->admissions->admit_send(request.id));
  server->admissions->close_admissions();
  mcp::RequestContext quiet;
  outcome = handler->handle(request, quiet);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "MCP input closed before request execution");
  EXPECT_TRUE(client->calls.empty());
}

TEST(BuildServer, RefusalsComeBeforeTheWorkerClient) {
  auto client = std::make_shared<FakeWorkerClient>();
  bool made = false;
  WorkerClientFactory factory = [&](const WorkerClientStart&) -> Result<std::shared_ptr<WorkerClient>> {
    made = true;
    return client;
  };
  ::setenv("TARVICK_LANGUAGES", "r;sql", 1);
  auto built = build_server(WorkerClientStart{}, factory);
  ::unsetenv("TARVICK_LANGUAGES");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "`TARVICK_LANGUAGES` must be a comma-separated subset of `r`, `python`, and `sql`");
  WorkerClientStart relay_only;
  relay_only.relay = "/relay";
  built = build_server(relay_only, factory);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "a custom relay requires a custom worker");
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace tarvick::server
