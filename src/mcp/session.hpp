#pragma once
/// The session of the MCP server over a transport: the handshake that
/// establishes it, then the service loop that routes every request to the
/// handler and drains answers once input ends.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/blocking_pool.hpp"
#include "common/error.hpp"
#include "mcp/message.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"

namespace tarvick::mcp {

/// The cancellation signal of one request, raised when the client sends
/// "notifications/cancelled" for it.
class Cancellation {
 public:
  void raise();
  bool raised() const;
  /// Calls `wake` when the signal is raised (at once if it already is), so
  /// that a waiter on another condition can look again.
  void on_raise(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool raised_ = false;
  std::vector<std::function<void()>> wakers_;
};

/// What a handler has of its request besides the request itself.
class RequestContext {
 public:
  /// Raised when the client cancels the request.
  Cancellation& cancellation() { return cancellation_; }
  /// Lets the service loop read the next message. A handler on the pool
  /// calls it once the steps that must see the session as the request found
  /// it are done (its admission's dispatch decision) and before it waits for
  /// anything; its return releases the loop as well.
  void release_loop();
  /// The loop's side: waits until released.
  void wait_released();
  /// Values the handler sends along with its answer to the transport.
  Extensions& answer_extensions() { return answer_extensions_; }

 private:
  Cancellation cancellation_;
  Extensions answer_extensions_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
};

/// The answer to a request: a result object or an error.
using Outcome = std::expected<json::Value, ErrorObject>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  /// Whether handling may block; such requests are handled on the blocking
  /// pool, the others on the service loop's thread.
  virtual bool blocks(const Request& request) const = 0;
  virtual Outcome handle(Request& request, RequestContext& context) = 0;
};

/// The handshake's failure when input ends before the session began.
inline constexpr std::string_view kInputEndedBeforeSession = "connection closed: initialize request";

/// Reads messages until the session is established: "ping" is answered and
/// waited past, "initialize" or a request carrying its own negotiation in
/// `_meta` is handled and answered. Fails with "connection closed: initialize
/// request" at end of input, "expect initialized request, but received: {}"
/// for anything else (after a -32602 answer to a request without the `_meta`
/// fields), and "Send message error {}, when {}" when an answer cannot be
/// written. `ready` runs before a request other than "initialize" or "ping"
/// is handled, since such a request may need what the server is still
/// building; its failure answers that request with error -32603 carrying it,
/// and ends the handshake.
Result<void> handshake(Transport& transport, RequestHandler& handler, Peer& peer,
                       const std::function<Result<void>()>& ready = [] { return Result<void>(); });

/// After the session began, when the server could not be built: reads on
/// until input ends (the caller bounds that), answers "ping" with an empty
/// result and every other request with error -32603 carrying `failure`,
/// calling `answered` after each request it answered (so that the caller can
/// keep a client that asks in time). Notifications are passed over, a
/// cancellation too: the client's messages are read in order, so what it
/// cancels was answered already. A client that has its `initialize`
/// answered sends "notifications/initialized" before anything else; a
/// server already gone by then makes that write fail. A client whose first
/// request timed out while the server was being built asks again, and its
/// request may be waiting already: each learns why only from a server still
/// there.
void answer_failed_start(
    Transport& transport, std::string_view failure, const std::function<void()>& answered = [] {});

/// Serves requests until input ends: blocking requests on `pool`, the rest
/// here, each answered through the transport; a cancellation reaches the
/// request's signal. The next message is read once a blocking request's
/// handler has released the loop, so that end of input cannot overtake the
/// first steps of a request that came before it. At end of input waits up to `drain` for the requests in
/// flight and their answers, then closes the transport.
/// Transport and handler are shared with the jobs, which may outlive the
/// call when the drain ends first.
void serve(std::shared_ptr<Transport> transport, std::shared_ptr<RequestHandler> handler, BlockingPool& pool,
           std::chrono::milliseconds drain = std::chrono::seconds(5));

}  // namespace tarvick::mcp
