#pragma once
/// The arguments of the `send` tool, read from the "arguments" object of a
/// call with the fixed failure texts clients see after "failed to
/// deserialize parameters: ".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value.hpp"

namespace tarvick::server {

enum class SendControl { Interrupt, Restart };

// The readers of the fields whose failures word a null as "unit value", as
// every failure of a call's built arguments does ("invalid type: unit value,
// expected u64").
json::Status read_requirement_list(json::Value& value, std::vector<std::string>& out);
/// Null is no control; the unit of `{"restart": null}` is null only.
json::Status read_send_control(json::Value& value, std::optional<SendControl>& out);
json::Status read_send_timeout(json::Value& value, std::uint64_t& out);

/// The `requirements` of a call, as the requirement rules and the
/// preparation read them too; an absent list is an empty one.
struct Requirements {
  std::vector<std::string> r;
  std::vector<std::string> python;
  std::vector<std::string> duckdb;

  static constexpr std::string_view record_name = "Requirements";
  /// In their order on the wire (the array form, the list of names).
  static constexpr auto fields() {
    using json::Presence;
    return std::tuple{
        json::field_read_by<&read_requirement_list>("duckdb", &Requirements::duckdb, Presence::DefaultEmpty),
        json::field_read_by<&read_requirement_list>("r", &Requirements::r, Presence::DefaultEmpty),
        json::field_read_by<&read_requirement_list>("python", &Requirements::python, Presence::DefaultEmpty)};
  }
  friend bool operator==(const Requirements&, const Requirements&) = default;
};

/// One `send` call's arguments, from the request to the worker client,
/// which takes the cell's source and the rest out of it as it goes.
struct SendArguments {
  std::optional<std::string> r;
  std::optional<std::string> python;
  std::optional<std::string> sql;
  std::optional<SendControl> control;
  std::optional<Requirements> requirements;
  std::optional<std::string> stdin_text;
  std::uint64_t timeout_ms = 60000;

  static constexpr auto fields() {
    using json::Presence;
    return std::tuple{json::field("r", &SendArguments::r, Presence::Optional),
                      json::field("python", &SendArguments::python, Presence::Optional),
                      json::field("sql", &SendArguments::sql, Presence::Optional),
                      json::field_read_by<&read_send_control>("control", &SendArguments::control, Presence::Optional),
                      json::field("requirements", &SendArguments::requirements, Presence::Optional),
                      json::field("stdin", &SendArguments::stdin_text, Presence::Optional),
                      json::field_read_by<&read_send_timeout>("timeout_ms", &SendArguments::timeout_ms,
                                                              Presence::Defaulted)};
  }
  /// Whether a cell is given (`r`, `python` or `sql`).
  bool has_cell() const { return r || python || sql; }
  friend bool operator==(const SendArguments&, const SendArguments&) = default;
};

/// Reads the arguments object, taking its texts: the seven fields in any
/// order, each at most once (a member given as null counts as given);
/// undeclared fields and wrong types fail with the reader's wording
/// ("unknown field `{}`, expected {}", "invalid type: {}, expected {}"...).
/// Nothing (no "arguments" member) reads as the empty call; any other value
/// than an object is refused, an array included.
std::expected<SendArguments, std::string> read_send_arguments(json::Value* arguments);

}  // namespace tarvick::server
