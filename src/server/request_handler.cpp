#include "server/request_handler.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/poison.hpp"
#include "output/notices.hpp"
#include "server/server_info.hpp"

namespace tarvick::server {
namespace {

using json::Value;
using mcp::put;

Value empty_object() { return Value(json::Object{}); }

Value empty_list(std::string_view key) {
  json::Object out;
  put(out, key, Value(json::Array{}));
  return Value(std::move(out));
}

/// Recording never fails a call: a recording step that ends abnormally
/// switches recording off with its reason, and the call goes on.
template <class Step>
void guarded_recording(transcript::TranscriptRecorder& recorder, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    recorder.disable_recording(fmt::format("transcript task failed: {}", e.what()));
  } catch (...) {
    recorder.disable_recording("transcript task failed: unknown failure");
  }
}

/// Records a dispatched `send` with its request id and parameters; the
/// handle has no id when nothing was recorded.
transcript::Call record_call(Server& server, const mcp::Request& request) {
  transcript::Call call;
  if (!server.recorder || !request.params) return call;
  const Value* meta = request.meta();
  const json::Object no_meta;
  const json::Object& request_meta = meta != nullptr && meta->is(json::Kind::Object) ? meta->as_object() : no_meta;
  guarded_recording(*server.recorder, [&] {
    call = server.recorder->record_tool_call(request.id.to_json(), request_meta, *request.params);
  });
  return call;
}

/// Records what the call came to. The result is lent to the recorder and
/// taken back whole, whatever the recording did.
void record_outcome(Server& server, const transcript::Call& call, mcp::Outcome& outcome) {
  if (!server.recorder || !call.id()) return;
  if (outcome) {
    transcript::ToolOutcome lent = transcript::ToolResult{std::move(*outcome)};
    guarded_recording(*server.recorder, [&] { server.recorder->record_tool_result(call, lent); });
    *outcome = std::move(std::get<transcript::ToolResult>(lent).value);
    return;
  }
  const mcp::ErrorObject& error = outcome.error();
  transcript::McpError recorded{error.code, error.message, std::nullopt};
  if (error.data) recorded.data = json::owned_copy(*error.data);
  guarded_recording(*server.recorder, [&] { server.recorder->record_tool_result(call, recorded); });
}

/// The lines standard error got when recording or its projections
/// stopped or started afresh, in the form of the reply's other notices:
/// each bracketed on a line of its own, without the program's name that
/// begins them there.
std::string as_reply_notices(std::string_view lines) {
  constexpr std::string_view program = "tarvick: ";
  std::string text;
  for (;;) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    if (line.starts_with(program)) line.remove_prefix(program.size());
    text += output::bracket_message(line);
    text += '\n';
    if (end == std::string_view::npos) return text;
    lines.remove_prefix(end + 1);
  }
}

/// What standard error said about the recording is said once in the reply
/// that follows, ahead of the reply's own text: a client rarely sees the
/// server's standard error, and the status line stays last.
void add_recording_notice(Server& server, mcp::Outcome& outcome) {
  if (!server.recorder || !outcome || !outcome->is(json::Kind::Object)) return;
  json::Object& result = outcome->as_object();
  Value* content = nullptr;
  for (json::Member& member : result) {
    if (member.key.view() == "content" && member.value.is(json::Kind::Array)) content = &member.value;
  }
  if (content == nullptr) return;
  std::optional<std::string> notice = server.recorder->take_reply_notice();
  if (!notice) return;
  std::string told = as_reply_notices(*notice);
  json::Array& items = content->as_array();
  // A reply that starts a line itself (the status line of an empty one) ends
  // the notice's last line.
  if (!items.empty()) {
    const Value* text = items.front().find("text");
    if (text != nullptr && text->is(json::Kind::String) && text->as_string().starts_with('\n')) told.pop_back();
  }
  json::Object item;
  put(item, "type", Value(json::String::borrowed("text")));
  put(item, "text", Value::string(std::move(told)));
  items.insert(items.begin(), Value(std::move(item)));
}

mcp::ErrorObject unsupported_version(std::string_view requested) {
  json::Array supported;
  for (std::string_view v : mcp::kProtocolVersions) supported.push_back(Value(json::String::borrowed(v)));
  json::Object data;
  put(data, "requested", Value::string(std::string(requested)));
  put(data, "supported", Value(std::move(supported)));
  mcp::ErrorObject error = mcp::error(mcp::code::kUnsupportedProtocolVersion, "Unsupported protocol version");
  error.data = Value(std::move(data));
  return error;
}

std::optional<std::string> declared_version(const mcp::Request& request) {
  const Value* meta = request.meta();
  const Value* version = meta ? meta->find(mcp::kMetaVersionKey) : nullptr;
  if (version == nullptr || !version->is(json::Kind::String)) return std::nullopt;
  return std::string(version->as_string());
}

/// The `send` tool: the arguments read (moving their texts out of the
/// request), then the worker client's send flow with the recorded call and
/// the registrar of its reply's delivery.
json::Value call_send_tool(Server& server, mcp::Request& request, mcp::Cancellation& cancellation,
                           const transcript::Call& recorded, server_transport::ResponseDeliveryCall delivery) {
  Value* arguments = request.param("arguments");
  if (arguments != nullptr && arguments->is(json::Kind::Null)) arguments = nullptr;
  auto decoded = read_send_arguments(arguments);
  // Unreadable arguments reach the client as an error result of the call,
  // not as a protocol error.
  if (!decoded) {
    return tool_result_json(error_result(fmt::format("failed to deserialize parameters: {}", decoded.error())));
  }
  DeliveryRegistrar registrar = [delivery = std::move(delivery)](output::ResponseDelivery reply) {
    delivery.register_delivery(std::move(reply));
  };
  // A wait for a cell ends when the client cancels the call. The request's
  // cancellation outlives the call, which registers wake-ups only while it
  // runs.
  CancelWatch on_cancel = [&cancellation](std::function<void()> wake) { cancellation.on_raise(std::move(wake)); };
  return tool_result_json(server.worker_client->send(SendCall{std::move(*decoded), server.languages, server.recorder,
                                                              recorded, std::move(registrar), std::move(on_cancel)}));
}

}  // namespace

mcp::Outcome RequestHandler::handle(mcp::Request& request, mcp::RequestContext& context) {
  const std::string& method = request.method;
  if (method == "initialize") return initialize(request, server_.peer);

  mcp::PeerInfo peer = server_.peer.read();
  std::optional<std::string> declared = declared_version(request);
  std::optional<std::string> effective = declared ? declared : peer.requested_version;
  bool new_protocol = mcp::supports_protocol_2026_07_28(effective);
  if (declared && !mcp::is_known_version(*declared)) return std::unexpected(unsupported_version(*declared));
  bool validated = false;
  if (method == "server/discover" || peer.started_without_initialize ||
      mcp::supports_protocol_2026_07_28(declared)) {
    std::vector<std::string_view> missing = mcp::missing_meta_fields(request);
    if (!missing.empty()) return std::unexpected(mcp::meta_fields_error(missing));
    validated = true;
  }
  bool legacy = !validated && !new_protocol;

  if (method == "server/discover") return server_info();
  if (method == "ping") {
    if (legacy) return empty_object();
    return std::unexpected(mcp::error(mcp::code::kMethodNotFound, "ping"));
  }
  if (method == "tools/list") {
    json::Array tools;
    for (const mcp::Tool* tool : server_.router.tools()) tools.push_back(mcp::tool_json(*tool));
    json::Object out;
    if (new_protocol) put(out, "resultType", Value(json::String::borrowed("complete")));
    put(out, "tools", Value(std::move(tools)));
    return Value(std::move(out));
  }
  if (method == "tools/call") return call_tool(request, context);
  if (method == "completion/complete") {
    json::Object completion;
    put(completion, "values", Value(json::Array{}));
    json::Object out;
    put(out, "completion", Value(std::move(completion)));
    return Value(std::move(out));
  }
  if (method == "prompts/list") return empty_list("prompts");
  if (method == "resources/list") return empty_list("resources");
  if (method == "resources/templates/list") return empty_list("resourceTemplates");
  if (method == "tasks/get" || method == "tasks/cancel" || method == "tasks/update") {
    return std::unexpected(tasks_unsupported(method));
  }
  // Prompts, resources, subscriptions, logging and every other method.
  return std::unexpected(mcp::error(mcp::code::kMethodNotFound, method));
}

mcp::Outcome RequestHandler::call_tool(mcp::Request& request, mcp::RequestContext& context) {
  const Value* name = request.param("name");
  std::string_view tool = name != nullptr && name->is(json::Kind::String) ? name->as_string() : std::string_view();
  // Only `send` is offered: any other name, "Send" included, is unknown.
  if (tool != "send") return std::unexpected(mcp::error(mcp::code::kInvalidParams, "tool not found"));
  return send_path(request, context);
}

mcp::Outcome RequestHandler::send_path(mcp::Request& request, mcp::RequestContext& context) {
  auto admission = request.extensions.take<server_transport::ResponseAdmissionCall>();
  if (!admission) throw InvariantViolation("tarvick operations must carry transport admission");
  server_transport::DispatchOutcome dispatched = server_.admissions->wait_for_dispatch(*admission, context);
  // The dispatch decision saw the session as the call found it; the loop may
  // read on while the call runs.
  context.release_loop();
  switch (dispatched.dispatch) {
    case server_transport::Dispatch::Closed:
      return std::unexpected(mcp::error(mcp::code::kInternalError, "MCP input closed before request execution"));
    case server_transport::Dispatch::Withdrawn:
    case server_transport::Dispatch::Waiting:
      return std::unexpected(mcp::error(mcp::code::kInternalError, "request cancelled before execution"));
    case server_transport::Dispatch::Dispatched: break;
  }
  // From here the call runs to its end, whatever the client cancels (a
  // cancellation only cuts its wait for a cell short); a handler that ends
  // abnormally drops the guard, which hands its reply back.
  server_transport::ResponseOperationGuard& guard = *dispatched.guard;
  // The call is recorded before the worker client sees it; this handler
  // already runs on the blocking pool, where the recorder's file work belongs.
  transcript::Call recorded = record_call(server_, request);
  mcp::Outcome outcome = call_send_tool(server_, request, context.cancellation(), recorded, guard.delivery_call());
  // Before the answer is written, so the record never lags the client.
  record_outcome(server_, recorded, outcome);
  add_recording_notice(server_, outcome);
  // The answer may be written now; its write settles the reply.
  context.answer_extensions().insert(guard.complete());
  return outcome;
}

}  // namespace tarvick::server
