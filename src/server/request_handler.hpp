#pragma once
/// The server's answer to every client request: the protocol-version rules
/// of each request, routing by method, and the ordered path of a `send`
/// call.

#include <memory>

#include "mcp/session.hpp"
#include "server/server.hpp"

namespace tarvick::server {

class RequestHandler final : public mcp::RequestHandler {
 public:
  /// Holds the server state: a handler still running after the drain keeps it.
  explicit RequestHandler(std::shared_ptr<Server> server) : owner_(std::move(server)), server_(*owner_) {}
  /// Tool calls may block (the worker client's steps); the rest answer at once.
  bool blocks(const mcp::Request& request) const override { return request.method == "tools/call"; }
  mcp::Outcome handle(mcp::Request& request, mcp::RequestContext& context) override;

 private:
  mcp::Outcome call_tool(mcp::Request& request, mcp::RequestContext& context);
  /// A `send` call: admitted and dispatched in arrival order, recorded,
  /// answered by the tool (unreadable arguments as an error result, "failed
  /// to deserialize parameters: {}"), and its answer's write left to settle
  /// the reply.
  mcp::Outcome send_path(mcp::Request& request, mcp::RequestContext& context);

  std::shared_ptr<Server> owner_;
  Server& server_;
};

}  // namespace tarvick::server
