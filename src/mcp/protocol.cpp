/*
 * Decides which protocol revisions count as known or as new enough, and checks that a request's
 * `_meta` carries a usable version and client capabilities. The check yields the names of the bad
 * fields, from which the error answer is built; an empty list means both fields are well formed.
 */
#include "mcp/protocol.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tarvick::mcp {

bool is_known_version(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

int compare_versions(std::string_view a, std::string_view b) {
  // Bytes past the tenth are not compared, only counted: "2026-07-28-x" against "2026-07-28" ties
  // on ten bytes and returns 1 for its length, 12 against 10.
  std::size_t n = std::min({a.size(), b.size(), std::size_t{10}});
  if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool supports_protocol_2026_07_28(std::optional<std::string_view> version) {
  return version && compare_versions(*version, kMetaProtocolVersion) >= 0;
}

namespace {

/// A client capabilities object: an object whose known members are objects.
bool is_client_capabilities(const json::Value& value) {
  if (!value.is(json::Kind::Object)) return false;
  for (std::string_view key : {"experimental", "roots", "sampling", "elicitation", "extensions", "tasks"}) {
    const json::Value* member = value.find(key);
    // An absent member is fine, but one present as JSON null fails.
    if (member != nullptr && !member->is(json::Kind::Object)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> missing_meta_fields(const Request& request) {
  const json::Value* meta = request.meta();
  const json::Value* version = meta ? meta->find(kMetaVersionKey) : nullptr;
  const json::Value* capabilities = meta ? meta->find(kMetaCapabilitiesKey) : nullptr;
  std::vector<std::string_view> missing;
  // Only the type is checked here, so a string outside the known revisions passes too.
  if (version == nullptr || !version->is(json::Kind::String)) missing.push_back(kMetaVersionKey);
  if (capabilities == nullptr || !is_client_capabilities(*capabilities)) missing.push_back(kMetaCapabilitiesKey);
  return missing;
}

ErrorObject meta_fields_error(const std::vector<std::string_view>& missing) {
  return error(code::kInvalidParams,
               fmt::format("request _meta is missing or has malformed required fields: {}", fmt::join(missing, ", ")));
}

}  // namespace tarvick::mcp
