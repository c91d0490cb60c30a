#pragma once
/// The `send` tool record as registered: the base description followed by
/// the execution-target paragraph, and the generated schema adjusted to what
/// this server offers.

#include <string_view>

#include "mcp/tool_router.hpp"
#include "server/worker_client.hpp"

namespace tarvick::server {

/// `control` becomes a plain string enumeration; the properties of disabled
/// languages go, and `requirements` goes without dynamic resolution.
mcp::Tool send_tool(const EnabledLanguages& languages, bool dynamic_resolution, std::string_view target_paragraph);

}  // namespace tarvick::server
