#pragma once
/// Opening the server's SSH preparation session: `ssh` started with the
/// target's command and `ssh-prepare`, a reader and a writer thread on its
/// pipes, an observer of its exit, and the owner thread that pairs requests
/// with the host's messages; then the host's discovery, under the start-up's
/// control so that closing MCP input cancels it. After the owner has ended,
/// its thread joins the reader and the writer and reaps `ssh`, killing it
/// when it has not exited within 6 seconds.

#include <chrono>
#include <memory>
#include <utility>

#include "common/error.hpp"
#include "common/operation_control.hpp"
#include "ssh/preparation/client/requests.hpp"
#include "ssh/preparation/messages.hpp"
#include "ssh/target/session.hpp"

namespace tarvick::ssh::preparation::client {

/// How long the owner thread waits for `ssh` to exit after the session ended.
inline constexpr std::chrono::seconds kSshExitTimeout{6};

struct OpenedSession {
  std::shared_ptr<SshPreparationClient> client;
  Discovery discovery;
};

/// Starts the session for `session` announcing `selections`, hands the
/// discovery's control to `sink`, and waits for the discovery.
Result<OpenedSession> start_session(const target::SshSession& session, const Selections& selections,
                                    const ControlSink& sink);

/// The body of the thread the server's shutdown starts for the client: the
/// session is closed, and the call returns once `ssh` has been reaped.
Result<void> shutdown_task(std::shared_ptr<SshPreparationClient> client);

}  // namespace tarvick::ssh::preparation::client
