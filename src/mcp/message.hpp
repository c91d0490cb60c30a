#pragma once
/// The JSON-RPC 2.0 messages of an MCP session: requests, notifications,
/// responses and error responses, read from one line each and written as one
/// compact line each.

#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/value.hpp"

namespace tarvick::mcp {

/// A request id: a signed 64-bit number or a string.
class RequestId {
 public:
  explicit RequestId(std::int64_t number) : value_(number) {}
  explicit RequestId(std::string text) : value_(std::move(text)) {}

  /// Reads an id; nothing for any other JSON value.
  static std::optional<RequestId> from_json(const json::Value& value);
  json::Value to_json() const;
  /// "1" or "\"abc\"", for messages.
  std::string display() const;

  friend bool operator==(const RequestId&, const RequestId&) = default;

 private:
  std::variant<std::int64_t, std::string> value_;
};

/// Values that travel with a request from the transport to its handler, one
/// per type.
class Extensions {
 public:
  /// Inserts a value, replacing (and dropping) one of the same type.
  template <class T>
  void insert(T value) {
    for (std::any& slot : values_) {
      if (slot.type() == typeid(T)) {
        slot = std::move(value);
        return;
      }
    }
    values_.emplace_back(std::move(value));
  }
  template <class T>
  T* find() {
    for (std::any& slot : values_) {
      if (T* found = std::any_cast<T>(&slot)) return found;
    }
    return nullptr;
  }
  /// Removes the value of this type and returns it.
  template <class T>
  std::optional<T> take() {
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (T* found = std::any_cast<T>(&*it)) {
        std::optional<T> out(std::move(*found));
        values_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::any> values_;
};

struct Request {
  RequestId id;
  std::string method;
  /// The parameters as sent (an object for every MCP method), or nothing.
  std::optional<json::Value> params;
  Extensions extensions;

  /// The member of `params` with this key, or null.
  const json::Value* param(std::string_view key) const;
  /// The same member, for a handler that takes what it holds.
  json::Value* param(std::string_view key);
  /// The `_meta` member of `params`, or null.
  const json::Value* meta() const;
};

struct Notification {
  std::string method;
  std::optional<json::Value> params;
};

struct Response {
  RequestId id;
  json::Value result;
  /// Values that travel with an answer from its handler to the transport.
  Extensions extensions{};
};

struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

struct ErrorResponse {
  std::optional<RequestId> id;
  ErrorObject error;
  /// As for `Response`.
  Extensions extensions{};
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

/// JSON-RPC error codes the server answers with.
namespace code {
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;
}  // namespace code

/// The longest input line read, its line feed and one carriage return not
/// counted: as long as the longest line of the process protocol, which a
/// `send` cell's text must fit in on its way to the worker. A longer line is
/// dropped as it arrives, never held whole, and passed over like a line that
/// is not JSON.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

/// The most JSON values a message's payload (the parameters, the result or
/// the error object) may hold, counting every number, string, array and
/// object at any depth: far more than any message this server reads carries,
/// and few enough that building them costs a few MiB at most however the
/// line is made. Building is what costs: a value is 64 bytes, thirty times
/// the text of a small number in a list.
inline constexpr std::size_t kMaxMessageValues = 16384;

/// What one input line is.
struct ParsedLine {
  enum class Kind {
    /// A message of the session.
    Session,
    /// Not JSON, not UTF-8, or a notification of no MCP method: left
    /// unanswered. Also a notification or a response whose payload holds
    /// more than kMaxMessageValues values.
    Skip,
    /// JSON that is no valid message: answered with "Invalid request".
    Invalid,
    /// A valid request whose parameters hold more than kMaxMessageValues
    /// values: not built, and answered with the error response in `message`
    /// (code -32602, under the request's id).
    Refused,
  };
  Kind kind = Kind::Skip;
  std::optional<Message> message;
};

/// Reads one line, its line feed, carriage return and byte-order mark
/// already removed. The line is checked whole and classified before any part
/// of it is built, and only a message's own parts are built, so reading a
/// line costs a small multiple of its length whatever it holds.
ParsedLine parse_line(std::string_view line);

/// The answer to a request refused for holding too many values.
ErrorObject too_many_values_error();

/// Whether a method is one that MCP clients send as a request, or as a
/// notification.
bool is_mcp_request_method(std::string_view method);
bool is_mcp_notification_method(std::string_view method);

/// The request a "notifications/cancelled" names in its "requestId", if any.
std::optional<RequestId> cancelled_request(const Notification& notification);

/// A message as one compact JSON text, without line feed.
std::string write_message(const Message& message);

/// A short description of a message for failures: `request "tools/list"
/// (id 1)`, `notification "notifications/initialized"`, ...
std::string describe_message(const Message& message);

/// The id-less error answered to a line that is no valid message.
ErrorResponse invalid_request_error();

/// An error answer without data.
ErrorObject error(std::int64_t code, std::string message);

/// Appends a member to an object under a key that outlives it (a literal).
void put(json::Object& object, std::string_view key, json::Value value);

}  // namespace tarvick::mcp
