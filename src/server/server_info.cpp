/*
 * Answers the client's two ways of learning about the server: initialize settles a protocol
 * version and records the peer, while server_info lists the supported versions and touches no
 * session state. Both take capabilities and name from the same helpers, so the two answers agree.
 */
#include "server/server_info.hpp"

#include "common/build_version.hpp"

namespace tarvick::server {
namespace {

using json::Value;
using mcp::put;

Value text(std::string_view s) { return Value(json::String::borrowed(s)); }

Value capabilities() {
  json::Object out;
  put(out, "tools", Value(json::Object{}));
  return Value(std::move(out));
}

Value implementation() {
  json::Object out;
  put(out, "name", text("tarvick"));
  put(out, "version", text(kBuildVersion));
  return Value(std::move(out));
}

}  // namespace

json::Value initialize(const mcp::Request& request, mcp::Peer& peer) {
  // Built afresh, so nothing from an earlier initialize survives except the flag carried over
  // below; that flag must be read before the write at the end replaces the record.
  mcp::PeerInfo info;
  // A session begun by a request with its own negotiation stays one.
  info.started_without_initialize = peer.read().started_without_initialize;
  const Value* version = request.param("protocolVersion");
  // A version that is missing or not a string leaves requested_version empty, and the default is
  // answered. A string that is_known_version rejects also gets the default, but stays in the
  // record as requested.
  if (version != nullptr && version->is(json::Kind::String)) info.requested_version = std::string(version->as_string());
  if (const Value* caps = request.param("capabilities")) info.capabilities = *caps;
  if (const Value* client = request.param("clientInfo")) info.client_info = *client;
  std::string_view answered = mcp::kDefaultProtocolVersion;
  if (info.requested_version && mcp::is_known_version(*info.requested_version)) answered = *info.requested_version;
  json::Object out;
  // Copied into its own string, since answered may view info.requested_version, which is moved
  // away below.
  put(out, "protocolVersion", Value::string(std::string(answered)));
  put(out, "capabilities", capabilities());
  put(out, "serverInfo", implementation());
  peer.write(std::move(info));
  return Value(std::move(out));
}

json::Value server_info() {
  json::Array versions;
  for (std::string_view v : mcp::kProtocolVersions) versions.push_back(text(v));
  json::Object meta;
  put(meta, "io.modelcontextprotocol/serverInfo", implementation());
  json::Object out;
  put(out, "resultType", text("complete"));
  put(out, "supportedVersions", Value(std::move(versions)));
  put(out, "capabilities", capabilities());
  put(out, "ttlMs", Value(std::uint64_t{0}));
  put(out, "cacheScope", text("private"));
  put(out, "_meta", Value(std::move(meta)));
  return Value(std::move(out));
}

mcp::ErrorObject tasks_unsupported(std::string_view method) {
  return mcp::error(mcp::code::kMethodNotFound, std::string(method));
}

}  // namespace tarvick::server
