#include "mcp/message.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace tarvick::mcp {
namespace {

using json::Kind;
using json::Value;

constexpr std::array<std::string_view, 18> kRequestMethods = {
    "initialize",         "ping",           "completion/complete", "logging/setLevel",
    "prompts/get",        "prompts/list",   "resources/list",      "resources/templates/list",
    "resources/read",     "resources/subscribe", "resources/unsubscribe", "tools/call",
    "tools/list",         "server/discover", "tasks/get",          "tasks/cancel",
    "tasks/update",       "subscriptions/listen"};

constexpr std::array<std::string_view, 5> kNotificationMethods = {
    "notifications/cancelled", "notifications/progress", "notifications/initialized",
    "notifications/roots/list_changed", "notifications/tasks/status"};

bool has_only(const json::Object& object, std::initializer_list<std::string_view> allowed) {
  for (const json::Member& member : object) {
    bool known = false;
    for (std::string_view name : allowed) known = known || member.key.view() == name;
    if (!known) return false;
  }
  return true;
}

bool is_string(const Value* value) { return value != nullptr && value->is(Kind::String); }
bool is_object(const Value* value) { return value != nullptr && value->is(Kind::Object); }
bool absent_or(const Value* value, Kind kind) { return value == nullptr || value->is(Kind::Null) || value->is(kind); }

/// The parameter rules of the MCP request methods: which members must be
/// present with which type. Other methods take any parameters.
bool params_fit(std::string_view method, const std::optional<Value>& params) {
  bool known = false;
  for (std::string_view m : kRequestMethods) known = known || m == method;
  if (!known) return true;
  if (params && !params->is(Kind::Object)) return false;
  const Value* p = params ? &*params : nullptr;
  auto member = [&](std::string_view key) { return p ? p->find(key) : nullptr; };
  if (!absent_or(member("_meta"), Kind::Object)) return false;
  if (method == "initialize") {
    const Value* client = member("clientInfo");
    return is_string(member("protocolVersion")) && is_object(member("capabilities")) && is_object(client) &&
           is_string(client->find("name")) && is_string(client->find("version"));
  }
  if (method == "tools/call") return is_string(member("name")) && absent_or(member("arguments"), Kind::Object);
  if (method == "prompts/get") return is_string(member("name"));
  if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe") {
    return is_string(member("uri"));
  }
  if (method == "logging/setLevel") return is_string(member("level"));
  if (method == "completion/complete") return is_object(member("ref")) && is_object(member("argument"));
  if (method == "tasks/get" || method == "tasks/cancel" || method == "tasks/update") return p != nullptr;
  // The list methods take an optional cursor.
  return absent_or(member("cursor"), Kind::String);
}

std::optional<Value> params_of(const Value& object) {
  const Value* params = object.find("params");
  if (params == nullptr || params->is(Kind::Null)) return std::nullopt;
  return *params;
}

ParsedLine message(Message m) { return ParsedLine{ParsedLine::Kind::Session, std::move(m)}; }
ParsedLine invalid() { return ParsedLine{ParsedLine::Kind::Invalid, std::nullopt}; }
ParsedLine skip() { return ParsedLine{ParsedLine::Kind::Skip, std::nullopt}; }

ParsedLine read_error_response(const Value& object) {
  if (!has_only(object.as_object(), {"jsonrpc", "id", "error"})) return invalid();
  std::optional<RequestId> id;
  if (const Value* raw = object.find("id"); raw != nullptr && !raw->is(Kind::Null)) {
    id = RequestId::from_json(*raw);
    if (!id) return invalid();
  }
  const Value* body = object.find("error");
  if (!is_object(body) || !is_string(body->find("message"))) return invalid();
  const Value* code = body->find("code");
  ErrorObject error;
  if (code == nullptr) return invalid();
  if (code->is(Kind::Signed)) {
    error.code = code->as_signed();
  } else if (code->is(Kind::Unsigned) && code->as_unsigned() <= std::numeric_limits<std::int64_t>::max()) {
    error.code = static_cast<std::int64_t>(code->as_unsigned());
  } else {
    return invalid();
  }
  error.message = std::string(body->find("message")->as_string());
  if (const Value* data = body->find("data")) error.data = *data;
  return message(ErrorResponse{std::move(id), std::move(error)});
}

}  // namespace

std::optional<RequestId> RequestId::from_json(const Value& value) {
  switch (value.kind()) {
    case Kind::Unsigned:
      if (value.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return RequestId(static_cast<std::int64_t>(value.as_unsigned()));
    case Kind::Signed: return RequestId(value.as_signed());
    case Kind::String: return RequestId(std::string(value.as_string()));
    default: return std::nullopt;
  }
}

Value RequestId::to_json() const {
  if (const auto* number = std::get_if<std::int64_t>(&value_)) {
    return *number < 0 ? Value::negative(*number) : Value(static_cast<std::uint64_t>(*number));
  }
  return Value::string(std::get<std::string>(value_));
}

std::string RequestId::display() const { return json::to_string(to_json()); }

const Value* Request::param(std::string_view key) const { return params ? params->find(key) : nullptr; }

const Value* Request::meta() const { return param("_meta"); }

bool is_mcp_request_method(std::string_view method) {
  for (std::string_view m : kRequestMethods) {
    if (m == method) return true;
  }
  return false;
}

bool is_mcp_notification_method(std::string_view method) {
  for (std::string_view m : kNotificationMethods) {
    if (m == method) return true;
  }
  return false;
}

ParsedLine parse_line(std::string_view line) {
  if (!utf8::is_valid(line)) return skip();
  auto parsed = json::parse(line);
  if (!parsed) return skip();
  Value& object = *parsed;
  if (!object.is(Kind::Object)) return invalid();

  const Value* method = object.find("method");
  const Value* id = object.find("id");
  if (is_string(method)) {
    std::string_view name = method->as_string();
    bool request_method = is_mcp_request_method(name);
    bool notification_method = is_mcp_notification_method(name);
    // Messages of extensions that MCP does not know are passed over.
    if (id == nullptr && !request_method && !notification_method) return skip();
    if (id != nullptr && !request_method && name.starts_with("notifications/") && !notification_method) {
      return skip();
    }
  }

  const Value* version = object.find("jsonrpc");
  if (!is_string(version) || version->as_string() != "2.0") return invalid();

  if (method != nullptr) {
    if (!method->is(Kind::String)) return invalid();
    std::string name(method->as_string());
    std::optional<Value> params = params_of(object);
    if (id != nullptr) {
      if (!has_only(object.as_object(), {"jsonrpc", "id", "method", "params"})) return invalid();
      auto request_id = RequestId::from_json(*id);
      if (!request_id || !params_fit(name, params)) return invalid();
      return message(Request{std::move(*request_id), std::move(name), std::move(params), {}});
    }
    if (!has_only(object.as_object(), {"jsonrpc", "method", "params"})) return invalid();
    if (!is_mcp_notification_method(name)) return invalid();
    if (params && !params->is(Kind::Object)) return invalid();
    return message(Notification{std::move(name), std::move(params)});
  }
  if (object.find("error") != nullptr) return read_error_response(object);
  if (id != nullptr && object.find("result") != nullptr) {
    if (!has_only(object.as_object(), {"jsonrpc", "id", "result"})) return invalid();
    auto request_id = RequestId::from_json(*id);
    if (!request_id) return invalid();
    return message(Response{std::move(*request_id), *object.find("result")});
  }
  return invalid();
}

std::optional<RequestId> cancelled_request(const Notification& notification) {
  if (notification.method != "notifications/cancelled" || !notification.params) return std::nullopt;
  const Value* id = notification.params->find("requestId");
  return id ? RequestId::from_json(*id) : std::nullopt;
}

void put(json::Object& object, std::string_view key, Value value) {
  object.push_back(json::Member{json::String::borrowed(key), std::move(value)});
}

namespace {

Value error_value(const ErrorObject& error) {
  json::Object body;
  put(body, "code", error.code < 0 ? Value::negative(error.code) : Value(static_cast<std::uint64_t>(error.code)));
  put(body, "message", Value::string(error.message));
  if (error.data) put(body, "data", *error.data);
  return Value(std::move(body));
}

}  // namespace

std::string write_message(const Message& m) {
  json::Object out;
  put(out, "jsonrpc", Value(json::String::borrowed("2.0")));
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Request>) {
          put(out, "id", item.id.to_json());
          put(out, "method", Value::string(item.method));
          if (item.params) put(out, "params", *item.params);
        } else if constexpr (std::is_same_v<T, Notification>) {
          put(out, "method", Value::string(item.method));
          if (item.params) put(out, "params", *item.params);
        } else if constexpr (std::is_same_v<T, Response>) {
          put(out, "id", item.id.to_json());
          put(out, "result", item.result);
        } else {
          if (item.id) put(out, "id", item.id->to_json());
          put(out, "error", error_value(item.error));
        }
      },
      m);
  return json::to_string(Value(std::move(out)));
}

std::string describe_message(const Message& m) {
  return std::visit(
      [](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Request>) {
          return fmt::format("request {} (id {})", json::debug_quote(item.method), item.id.display());
        } else if constexpr (std::is_same_v<T, Notification>) {
          return fmt::format("notification {}", json::debug_quote(item.method));
        } else if constexpr (std::is_same_v<T, Response>) {
          return fmt::format("response (id {})", item.id.display());
        } else {
          return fmt::format("error response (code {}, id {})", item.error.code,
                             item.id ? item.id->display() : std::string("none"));
        }
      },
      m);
}

ErrorResponse invalid_request_error() {
  return ErrorResponse{std::nullopt, error(code::invalid_request, "Invalid request")};
}

ErrorObject error(std::int64_t code, std::string message) {
  return ErrorObject{code, std::move(message), std::nullopt};
}

}  // namespace tarvick::mcp
