#include "server/send_arguments.hpp"

#include <array>
#include <string_view>

#include "common/json/describe.hpp"

namespace tarvick::server {
namespace {

using json::Kind;
using json::Value;
using Status = std::expected<void, std::string>;

constexpr std::array<std::string_view, 7> kFields = {"r", "python", "sql", "control", "requirements", "stdin",
                                                     "timeout_ms"};
constexpr std::array<std::string_view, 3> kRequirementFields = {"duckdb", "r", "python"};
constexpr std::array<std::string_view, 2> kControls = {"interrupt", "restart"};

/// What a value is in a failure; null reads as the unit value.
std::string found(const Value& value) { return value.is(Kind::Null) ? "unit value" : json::describe(value); }

std::unexpected<std::string> type_error(const Value& value, std::string_view expected) {
  return std::unexpected(json::invalid_type(found(value), expected));
}

Status read_text(const Value& value, std::optional<std::string>& out) {
  if (value.is(Kind::Null)) return {};
  if (!value.is(Kind::String)) return type_error(value, "a string");
  out = std::string(value.as_string());
  return {};
}

Status read_control(const Value& value, std::optional<SendControl>& out) {
  if (value.is(Kind::Null)) return {};
  const Value* name = &value;
  if (value.is(Kind::Object)) {
    const json::Object& members = value.as_object();
    if (members.size() != 1) return std::unexpected(json::invalid_value("map", "map with a single key"));
    for (std::size_t i = 0; i < kControls.size(); ++i) {
      if (members[0].key.view() != kControls[i]) continue;
      if (!members[0].value.is(Kind::Null)) return type_error(members[0].value, "unit");
      out = static_cast<SendControl>(i);
      return {};
    }
    return std::unexpected(json::unknown_variant(members[0].key.view(), kControls));
  }
  if (!name->is(Kind::String)) return type_error(value, "string or map");
  for (std::size_t i = 0; i < kControls.size(); ++i) {
    if (name->as_string() == kControls[i]) {
      out = static_cast<SendControl>(i);
      return {};
    }
  }
  return std::unexpected(json::unknown_variant(name->as_string(), kControls));
}

Status read_list(const Value& value, std::vector<std::string>& out) {
  if (!value.is(Kind::Array)) return type_error(value, "a sequence");
  for (const Value& item : value.as_array()) {
    if (!item.is(Kind::String)) return type_error(item, "a string");
    out.emplace_back(item.as_string());
  }
  return {};
}

std::vector<std::string>& requirement_list(Requirements& requirements, std::size_t index) {
  switch (index) {
    case 0: return requirements.duckdb;
    case 1: return requirements.r;
    default: return requirements.python;
  }
}

Status read_requirements(const Value& value, std::optional<Requirements>& out) {
  if (value.is(Kind::Null)) return {};
  Requirements requirements;
  if (value.is(Kind::Array)) {
    const json::Array& items = value.as_array();
    for (std::size_t i = 0; i < items.size() && i < kRequirementFields.size(); ++i) {
      if (auto read = read_list(items[i], requirement_list(requirements, i)); !read) return read;
    }
    if (items.size() > kRequirementFields.size()) {
      return std::unexpected(json::invalid_length(items.size(), "fewer elements in array"));
    }
    out = std::move(requirements);
    return {};
  }
  if (!value.is(Kind::Object)) return type_error(value, "struct Requirements");
  std::array<bool, 3> seen{};
  for (const json::Member& member : value.as_object()) {
    std::size_t index = kRequirementFields.size();
    for (std::size_t i = 0; i < kRequirementFields.size(); ++i) {
      if (member.key.view() == kRequirementFields[i]) index = i;
    }
    if (index == kRequirementFields.size()) {
      return std::unexpected(json::unknown_field(member.key.view(), kRequirementFields));
    }
    if (seen[index]) return std::unexpected(json::duplicate_field(member.key.view()));
    seen[index] = true;
    if (auto read = read_list(member.value, requirement_list(requirements, index)); !read) return read;
  }
  out = std::move(requirements);
  return {};
}

Status read_timeout(const Value& value, std::uint64_t& out) {
  if (value.is(Kind::Unsigned)) {
    out = value.as_unsigned();
    return {};
  }
  if (value.is(Kind::Signed)) return std::unexpected(json::invalid_value(found(value), "u64"));
  return type_error(value, "u64");
}

Status read_field(std::size_t index, const Value& value, SendArguments& out) {
  switch (index) {
    case 0: return read_text(value, out.r);
    case 1: return read_text(value, out.python);
    case 2: return read_text(value, out.sql);
    case 3: return read_control(value, out.control);
    case 4: return read_requirements(value, out.requirements);
    case 5: return read_text(value, out.stdin_text);
    default: return read_timeout(value, out.timeout_ms);
  }
}

}  // namespace

std::expected<SendArguments, std::string> read_send_arguments(const Value* arguments) {
  SendArguments out;
  if (arguments == nullptr) return out;
  if (!arguments->is(Kind::Object)) return type_error(*arguments, "struct SendArguments");
  std::array<bool, kFields.size()> seen{};
  for (const json::Member& member : arguments->as_object()) {
    std::size_t index = kFields.size();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (member.key.view() == kFields[i]) index = i;
    }
    if (index == kFields.size()) return std::unexpected(json::unknown_field(member.key.view(), kFields));
    // A member given as null counts as given: a second one is a duplicate.
    if (seen[index]) return std::unexpected(json::duplicate_field(member.key.view()));
    seen[index] = true;
    if (auto read = read_field(index, member.value, out); !read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

}  // namespace tarvick::server
