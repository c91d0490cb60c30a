#pragma once
/// `serve` from construction to exit: build the server while the MCP session
/// is established, serve until input ends, and retire the worker beside the
/// drain.

#include <chrono>
#include <memory>

#include "common/blocking_pool.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "server/server.hpp"
#include "server/worker_client.hpp"

namespace tarvick::server {

/// What `serve` runs on: the pool for blocking work. Built by the entry
/// point on its thread, which then runs the service loop.
struct Runtime {
  BlockingPool pool;
  /// Starts the pool; a failure is the system error's text.
  static Result<std::unique_ptr<Runtime>> build();
};

/// The channel of MCP messages.
struct McpChannel {
  int input = 0;
  int output = 1;
};

/// How long a server that could not be built after its `initialize` was
/// answered keeps reading for the client's next request: after the failure,
/// and again after each request it answered with the failure.
inline constexpr std::chrono::seconds kFailedStartGrace{5};
/// The most such a server keeps reading after the failure, however the
/// client keeps asking: a client that never closes its input does not keep
/// a failed server for good.
inline constexpr std::chrono::seconds kFailedStartHold{60};

/// How long a server that could not be built keeps answering (the two
/// bounds above; shorter in tests).
struct FailedStartBounds {
  std::chrono::milliseconds grace = kFailedStartGrace;
  std::chrono::milliseconds hold = kFailedStartHold;
};

/// Runs the server to completion on the calling thread. The worker client
/// is built on the pool while the handshake is answered; requests beyond
/// `initialize` and `ping` wait for it. Its failure ends the server (before
/// the handshake's own failure, which the same cause may bring); after the
/// handshake, or once a request that negotiated itself waited for it, it
/// answers every request the client sent meanwhile or sends later, until
/// input ends or `bounds` run out (`mcp::answer_failed_start`).
/// The worker client's shutdown runs on every way out once the client exists:
/// after the service loop, after a failed handshake, and after a failed
/// transport set-up. Its failure is the result (appended to a handshake
/// failure). The session is recorded beside the working directory unless
/// `recording` says otherwise.
Result<void> serve(Runtime& runtime, ServerStart start, const WorkerClientFactory& factory, McpChannel channel = {},
                   RecordingStart recording = {}, FailedStartBounds bounds = {});

/// Waits for the instant at which input ended (the current time when the
/// transport went without one), then shuts the worker client down with a
/// deadline one second after it.
Result<void> shutdown_workers(WorkerClient& client, Channel<std::chrono::steady_clock::time_point>::Receiver closed);

}  // namespace tarvick::server
