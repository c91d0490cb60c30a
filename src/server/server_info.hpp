#pragma once
/// What the server says about itself: its name and version, the revision it
/// answers "initialize" with, its capabilities (tools only), and the answer
/// to "server/discover".

#include "common/json/value.hpp"
#include "mcp/message.hpp"
#include "mcp/protocol.hpp"

namespace tarvick::server {

/// Stores the client's parameters as the peer record (replacing an earlier
/// one) and answers with the requested revision when this server speaks it,
/// else "2025-11-25".
json::Value initialize(const mcp::Request& request, mcp::Peer& peer);

/// The "server/discover" result.
json::Value server_info();

/// The answer to "tasks/get", "tasks/cancel" and "tasks/update": the tasks
/// extension is never advertised, so each is -32601 with its method name.
mcp::ErrorObject tasks_unsupported(std::string_view method);

}  // namespace tarvick::server
