#pragma once
/// Protocol revisions, the session's record of its client, and the `_meta`
/// fields that let a request carry its own negotiation.

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "mcp/message.hpp"

namespace tarvick::mcp {

/// The revisions this server speaks, oldest first.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                      "2025-11-25", "2026-07-28"};
/// The revision answered when the client asks for one outside the list.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
/// The first revision whose requests carry their negotiation in `_meta`.
inline constexpr std::string_view kMetaProtocolVersion = "2026-07-28";

inline constexpr std::string_view kMetaVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

bool is_known_version(std::string_view version);

/// Byte-wise order of revision texts: the first min(length, 10) bytes, then
/// the length. Purely lexical; dates are not parsed.
int compare_versions(std::string_view a, std::string_view b);

/// Whether `version` is "2026-07-28" or newer; false without a version.
bool supports_protocol_2026_07_28(std::optional<std::string_view> version);

/// The `_meta` fields of a request that are missing or malformed, in the
/// order protocol version, client capabilities.
std::vector<std::string_view> missing_meta_fields(const Request& request);

/// "request _meta is missing or has malformed required fields: {}".
ErrorObject meta_fields_error(const std::vector<std::string_view>& missing);

/// What the session knows of its client.
struct PeerInfo {
  /// The version the client asked for at "initialize", as sent.
  std::optional<std::string> requested_version;
  std::optional<json::Value> capabilities;
  std::optional<json::Value> client_info;
  /// The session began with a request that carried its own negotiation.
  bool started_without_initialize = false;
};

/// The peer record, read by every request and written by "initialize".
class Peer {
 public:
  PeerInfo read() const {
    std::shared_lock lock(mutex_);
    return info_;
  }
  void write(PeerInfo info) {
    std::unique_lock lock(mutex_);
    info_ = std::move(info);
  }

 private:
  mutable std::shared_mutex mutex_;
  PeerInfo info_;
};

}  // namespace tarvick::mcp
