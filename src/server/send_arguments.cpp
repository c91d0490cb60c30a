#include "server/send_arguments.hpp"

#include <array>

#include "common/json/describe.hpp"

namespace tarvick::server {
namespace {

using json::Kind;
using json::Value;

constexpr std::array<std::string_view, 2> kControls = {"interrupt", "restart"};

/// What a value is in a failure; null reads as the unit value.
std::string found(const Value& value) { return value.is(Kind::Null) ? "unit value" : json::describe(value); }

std::unexpected<std::string> type_error(const Value& value, std::string_view expected) {
  return std::unexpected(json::invalid_type(found(value), expected));
}

}  // namespace

json::Status read_requirement_list(Value& value, std::vector<std::string>& out) {
  if (!value.is(Kind::Array)) return type_error(value, "a sequence");
  for (Value& item : value.as_array()) {
    if (!item.is(Kind::String)) return type_error(item, "a string");
    out.push_back(std::move(item.string_ref()).take());
  }
  return {};
}

json::Status read_send_control(Value& value, std::optional<SendControl>& out) {
  if (value.is(Kind::Null)) return {};
  // Read at the document's level: the unit is null only, unlike the
  // protocol's variants, which also take an empty object.
  auto index = json::read_unit_variant_field(value, kControls, /*empty_map_is_unit=*/false);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<SendControl>(*index);
  return {};
}

json::Status read_send_timeout(Value& value, std::uint64_t& out) {
  if (value.is(Kind::Null)) return type_error(value, "u64");
  return json::read_u64_field(value, out);
}

std::expected<SendArguments, std::string> read_send_arguments(Value* arguments) {
  if (arguments == nullptr) return SendArguments{};
  if (!arguments->is(Kind::Object)) return type_error(*arguments, "struct SendArguments");
  // An object: the array form's length failure never applies. The arguments
  // are a document of their own, so their records are read at its level (an
  // over-long requirements array is refused with "fewer elements in array").
  json::Path path;
  return json::read_fields<SendArguments>(*arguments, "", &path);
}

}  // namespace tarvick::server
