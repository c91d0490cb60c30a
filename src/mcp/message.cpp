/*
 * Turns one line of input into a classified JSON-RPC message, and messages back into JSON text.
 * Reading checks the whole line once without building values, picks the envelope's members as raw
 * text, and decides kind and shape on that text. A payload is built last, after its shape has
 * passed and its value count is within the limit. A line that yields no message is skipped, called
 * invalid, or refused with an error that carries the request's id. Writing assembles an object
 * member by member from the same message types.
 */
#include "mcp/message.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json/raw.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace tarvick::mcp {
namespace {

using json::Kind;
using json::Value;

// A name listed here is no longer passed over as an extension, and it falls to the cursor rule at
// the end of `params_fit` unless it gets a branch there. The array size must match the list: a
// larger one would leave empty names, which match an empty method.
constexpr std::array<std::string_view, 18> kRequestMethods = {
    "initialize",         "ping",           "completion/complete", "logging/setLevel",
    "prompts/get",        "prompts/list",   "resources/list",      "resources/templates/list",
    "resources/read",     "resources/subscribe", "resources/unsubscribe", "tools/call",
    "tools/list",         "server/discover", "tasks/get",          "tasks/cancel",
    "tasks/update",       "subscriptions/listen"};

// A "notifications/" name missing from this list is skipped, whether or not the message has an id.
constexpr std::array<std::string_view, 5> kNotificationMethods = {
    "notifications/cancelled", "notifications/progress", "notifications/initialized",
    "notifications/roots/list_changed", "notifications/tasks/status"};

using json::RawValue;

/// The first members under some keys of an object's checked text, and
/// whether it has others; nothing else of it is kept or built.
template <std::size_t N>
class Picked {
 public:
  // A null object leaves all members absent and no others, so callers can pass missing parameters
  // straight in. Should the read fail after all, `true` makes `has_only` refuse the object.
  Picked(const RawValue* object, const std::array<std::string_view, N>& keys) : keys_(keys) {
    // The text was checked whole: reading it again cannot fail.
    if (object != nullptr) others_ = json::first_members(*object, keys, found_).value_or(true);
  }
  // The pointer leads into this object and dies with it. A key outside `keys_` looks just like an
  // absent member, so a new lookup also needs its key in the array. A member that is JSON null is
  // still returned.
  const RawValue* get(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys_[i] == key) return found_[i] ? &*found_[i] : nullptr;
    }
    return nullptr;
  }
  /// Whether every member is under one of `allowed`.
  bool has_only(std::initializer_list<std::string_view> allowed) const {
    if (others_) return false;
    // A picked key can be out of place too: an envelope with "result" and "params" has no unknown
    // members, yet fails when only "jsonrpc", "id" and "result" are allowed.
    for (std::size_t i = 0; i < N; ++i) {
      if (found_[i] && std::find(allowed.begin(), allowed.end(), keys_[i]) == allowed.end()) return false;
    }
    return true;
  }

 private:
  // Held by reference, so the array must outlive this object; the constant arrays below do.
  const std::array<std::string_view, N>& keys_;
  std::array<std::optional<RawValue>, N> found_{};
  bool others_ = false;
};

// The length appears again as `Picked<6>` in the helpers below, so a new key changes those too. A
// top-level member not listed here makes `has_only` fail.
constexpr std::array<std::string_view, 6> kEnvelopeKeys = {"jsonrpc", "id", "method", "params", "result", "error"};
// The keys `params_fit` asks about. Parameters under other keys are not checked there and do not
// make a message invalid.
constexpr std::array<std::string_view, 11> kParamKeys = {
    "_meta", "protocolVersion", "capabilities", "clientInfo", "name", "arguments",
    "uri",   "level",           "ref",          "argument",   "cursor"};
constexpr std::array<std::string_view, 2> kClientInfoKeys = {"name", "version"};
constexpr std::array<std::string_view, 3> kErrorKeys = {"message", "code", "data"};

// The kinds these checks ask about, from a checked value's first byte.
bool is_null(const RawValue& value) { return value.text == "null"; }
bool is_string(const RawValue* value) { return value != nullptr && value->text.starts_with('"'); }
bool is_object(const RawValue* value) { return value != nullptr && value->text.starts_with('{'); }
// JSON null counts as absent, so an optional member may be left out or sent as null.
bool absent_or_null(const RawValue* value) { return value == nullptr || is_null(*value); }
bool absent_or_object(const RawValue* value) { return absent_or_null(value) || is_object(value); }
bool absent_or_string(const RawValue* value) { return absent_or_null(value) || is_string(value); }

/// A scalar or a string as a value; a container comes back empty.
Value scalar(const RawValue& raw) { return json::shallow_value(raw).value_or(Value()); }
// Decodes the string, since the raw text still has its quotes. The callers test `is_string` first.
std::string text(const RawValue& raw) { return std::string(scalar(raw).as_string()); }
/// A payload built whole, its strings copied.
Value built(const RawValue& raw) { return json::parse(raw.text).value_or(Value()); }
// Keeps an absent payload apart from a built null, so that `write_message` can leave the member
// out.
std::optional<Value> built_if_present(const RawValue* raw) {
  if (raw == nullptr) return std::nullopt;
  return built(*raw);
}

/// The parameter rules of the MCP request methods: which members must be
/// present with which type. Other methods take any parameters.
bool params_fit(std::string_view method, const RawValue* params) {
  bool known = false;
  for (std::string_view m : kRequestMethods) known = known || m == method;
  if (!known) return true;
  if (params != nullptr && !is_object(params)) return false;
  // With no parameters all lookups give null: "tools/list" passes, as its cursor is optional,
  // while "tools/call" fails for want of a name.
  Picked member(params, kParamKeys);
  if (!absent_or_object(member.get("_meta"))) return false;
  if (method == "initialize") {
    const RawValue* client = member.get("clientInfo");
    if (!is_string(member.get("protocolVersion")) || !is_object(member.get("capabilities")) || !is_object(client)) {
      return false;
    }
    Picked info(client, kClientInfoKeys);
    return is_string(info.get("name")) && is_string(info.get("version"));
  }
  if (method == "tools/call") return is_string(member.get("name")) && absent_or_object(member.get("arguments"));
  if (method == "prompts/get") return is_string(member.get("name"));
  if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe") {
    return is_string(member.get("uri"));
  }
  if (method == "logging/setLevel") return is_string(member.get("level"));
  if (method == "completion/complete") return is_object(member.get("ref")) && is_object(member.get("argument"));
  // Only the presence of parameters is required here; beyond "_meta", their members are not looked
  // at.
  if (method == "tasks/get" || method == "tasks/cancel" || method == "tasks/update") return params != nullptr;
  // The list methods take an optional cursor.
  return absent_or_string(member.get("cursor"));
}

/// The parameters, unless absent or null.
const RawValue* params_of(const Picked<6>& envelope) {
  const RawValue* params = envelope.get("params");
  return absent_or_null(params) ? nullptr : params;
}

/// Whether a payload would cost more to build than any message may.
bool too_many_values(const RawValue* payload) {
  // The count comes with the checked text, so the limit applies before anything is built. A
  // payload of exactly `kMaxMessageValues` still passes.
  return payload != nullptr && payload->values > kMaxMessageValues;
}

ParsedLine message(Message m) { return ParsedLine{ParsedLine::Kind::Session, std::move(m)}; }
ParsedLine invalid() { return ParsedLine{ParsedLine::Kind::Invalid, std::nullopt}; }
ParsedLine skip() { return ParsedLine{ParsedLine::Kind::Skip, std::nullopt}; }
// Only a request is refused this way, because its sender waits for an answer under this id;
// oversized notifications and responses are skipped.
ParsedLine refused(RequestId id) {
  return ParsedLine{ParsedLine::Kind::Refused, ErrorResponse{std::move(id), too_many_values_error()}};
}

std::optional<RequestId> request_id(const RawValue& raw) { return RequestId::from_json(scalar(raw)); }

ParsedLine read_error_response(const Picked<6>& envelope) {
  if (!envelope.has_only({"jsonrpc", "id", "error"})) return invalid();
  std::optional<RequestId> id;
  // An error may come without an id, or with a null one, when it belongs to no known request. An
  // id of another unusable type is invalid.
  if (const RawValue* raw = envelope.get("id"); !absent_or_null(raw)) {
    id = request_id(*raw);
    if (!id) return invalid();
  }
  const RawValue* body = envelope.get("error");
  Picked member(body, kErrorKeys);
  if (!is_object(body) || !is_string(member.get("message"))) return invalid();
  const RawValue* code_text = member.get("code");
  ErrorObject error;
  if (code_text == nullptr) return invalid();
  // The code must be an integer that fits a signed 64-bit number; a string or a larger number
  // makes the response invalid.
  Value code = scalar(*code_text);
  if (code.is(Kind::Signed)) {
    error.code = code.as_signed();
  } else if (code.is(Kind::Unsigned) && code.as_unsigned() <= std::numeric_limits<std::int64_t>::max()) {
    error.code = static_cast<std::int64_t>(code.as_unsigned());
  } else {
    return invalid();
  }
  // Tested after the shape, so an error that is both malformed and oversized is reported as
  // invalid, not skipped.
  if (too_many_values(body)) return skip();
  error.message = text(*member.get("message"));
  if (const RawValue* data = member.get("data")) error.data = built(*data);
  return message(ErrorResponse{std::move(id), std::move(error)});
}

}  // namespace

// Accepts strings and integers within the signed 64-bit range: 9223372036854775807 is taken,
// 9223372036854775808 gives nothing. Other kinds, null included, give nothing.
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

// Splits numbers by sign, because the JSON value holds negative and non-negative integers as
// different kinds: -3 goes through `negative`, 7 becomes unsigned. The string "7" stays a string.
Value RequestId::to_json() const {
  if (const auto* number = std::get_if<std::int64_t>(&value_)) {
    return *number < 0 ? Value::negative(*number) : Value(static_cast<std::uint64_t>(*number));
  }
  return Value::string(std::get<std::string>(value_));
}

// JSON text keeps the two id types apart: the number shows as 7, the string as "7" with its
// quotes.
std::string RequestId::display() const { return json::to_string(to_json()); }

const Value* Request::param(std::string_view key) const { return params ? params->find(key) : nullptr; }

// `as_const` selects the const overload; without it this function would call itself forever.
// Casting the const away is allowed because the request itself is not const here.
Value* Request::param(std::string_view key) { return const_cast<Value*>(std::as_const(*this).param(key)); }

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
  // The whole line is checked first and nothing is built: a line that is
  // not JSON costs nothing, and the message is classified from its text.
  json::Reader reader(line);
  auto checked = reader.skip_value();
  // Text left after the first value, as in `{} x`, fails `finish`, so the line is skipped.
  if (!checked || !reader.finish()) return skip();
  // Valid JSON that is not an object is invalid, so an array of messages is not taken as a batch.
  if (!is_object(&*checked)) return invalid();
  Picked envelope(&*checked, kEnvelopeKeys);

  const RawValue* method = envelope.get("method");
  const RawValue* id = envelope.get("id");
  std::string name;
  if (is_string(method)) {
    name = text(*method);
    bool request_method = is_mcp_request_method(name);
    bool notification_method = is_mcp_notification_method(name);
    // Messages of extensions that MCP does not know are passed over.
    if (id == nullptr && !request_method && !notification_method) return skip();
    // Both skips come before the version and shape checks, so an unknown notification is passed
    // over even when its envelope would be invalid.
    if (id != nullptr && !request_method && name.starts_with("notifications/") && !notification_method) {
      return skip();
    }
  }

  const RawValue* version = envelope.get("jsonrpc");
  if (!is_string(version) || text(*version) != "2.0") return invalid();

  if (method != nullptr) {
    if (!is_string(method)) return invalid();
    const RawValue* params = params_of(envelope);
    // An id of null counts as present: such a message is not read as a notification, and
    // `request_id` then finds it invalid.
    if (id != nullptr) {
      if (!envelope.has_only({"jsonrpc", "id", "method", "params"})) return invalid();
      auto request = request_id(*id);
      // A method outside the MCP list passes `params_fit`, so it still becomes a request and its
      // handler must deal with the unknown name.
      if (!request || !params_fit(name, params)) return invalid();
      // Comes after the id is read, since the refusal has to carry it.
      if (too_many_values(params)) return refused(std::move(*request));
      return message(Request{std::move(*request), std::move(name), built_if_present(params), {}});
    }
    if (!envelope.has_only({"jsonrpc", "method", "params"})) return invalid();
    // Unknown names without an id were skipped above, so this catches a request method sent
    // without one, such as "tools/call".
    if (!is_mcp_notification_method(name)) return invalid();
    if (params != nullptr && !is_object(params)) return invalid();
    if (too_many_values(params)) return skip();
    return message(Notification{std::move(name), built_if_present(params)});
  }
  // Looked at before the result, so a message with both ends up invalid through the `has_only`
  // check there.
  if (envelope.get("error") != nullptr) return read_error_response(envelope);
  const RawValue* result = envelope.get("result");
  if (id != nullptr && result != nullptr) {
    if (!envelope.has_only({"jsonrpc", "id", "result"})) return invalid();
    auto request = request_id(*id);
    if (!request) return invalid();
    if (too_many_values(result)) return skip();
    return message(Response{std::move(*request), built(*result)});
  }
  // Reached without a method or an error, when the id or the result is missing too.
  return invalid();
}

ErrorObject too_many_values_error() {
  return error(code::kInvalidParams, fmt::format("request parameters hold more than {} JSON values", kMaxMessageValues));
}

// Gives nothing for other notifications, and for a "requestId" that is missing or not a usable id,
// so the caller then has no request to cancel.
std::optional<RequestId> cancelled_request(const Notification& notification) {
  if (notification.method != "notifications/cancelled" || !notification.params) return std::nullopt;
  const Value* id = notification.params->find("requestId");
  return id ? RequestId::from_json(*id) : std::nullopt;
}

// Appends without looking for the key, so putting one twice leaves two members. Members stay in
// the order they are put.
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
          // An error that belongs to no request is written without the "id" member, not with a
          // null one.
          if (item.id) put(out, "id", item.id->to_json());
          put(out, "error", error_value(item.error));
        }
      },
      m);
  return json::to_string(Value(std::move(out)));
}

// Names the message by method, id or error code only; parameters, results and error texts stay out
// of the description.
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

// Carries no id, because an invalid message may not have a usable one.
ErrorResponse invalid_request_error() {
  return ErrorResponse{std::nullopt, error(code::kInvalidRequest, "Invalid request")};
}

ErrorObject error(std::int64_t code, std::string message) {
  return ErrorObject{code, std::move(message), std::nullopt};
}

}  // namespace tarvick::mcp
