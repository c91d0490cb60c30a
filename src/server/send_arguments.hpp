#pragma once
/// The arguments of the `send` tool, read from the "arguments" object of a
/// call with the fixed failure texts clients see after "failed to
/// deserialize parameters: ".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.hpp"

namespace tarvick::server {

enum class SendControl { Interrupt, Restart };

struct Requirements {
  std::vector<std::string> duckdb;
  std::vector<std::string> r;
  std::vector<std::string> python;
  friend bool operator==(const Requirements&, const Requirements&) = default;
};

struct SendArguments {
  std::optional<std::string> r;
  std::optional<std::string> python;
  std::optional<std::string> sql;
  std::optional<SendControl> control;
  std::optional<Requirements> requirements;
  std::optional<std::string> stdin_text;
  std::uint64_t timeout_ms = 60000;
  friend bool operator==(const SendArguments&, const SendArguments&) = default;
};

/// Reads the arguments object: the seven fields in any order, each at most
/// once; undeclared fields and wrong types fail with the reader's wording
/// ("unknown field `{}`, expected {}", "invalid type: {}, expected {}"...).
/// Nothing (no "arguments" member) reads as the empty call.
std::expected<SendArguments, std::string> read_send_arguments(const json::Value* arguments);

}  // namespace tarvick::server
