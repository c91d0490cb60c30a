#pragma once
/// A `send` whose `control` is "restart", from the moment the session moved
/// to restarting: the old relay shut down and its worker stopped, the
/// evaluation it ends settled into the restart's reply, the new worker
/// started, and then the stdin or cell of the same `send`. A restart that
/// cannot go on ends the session and says why.
///
/// The new worker starts under the "worker lock"; the rest of the `send`
/// runs once every `send` that shares session control has finished.

#include <memory>

#include "worker_client/client/client.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/send/cell.hpp"
#include "worker_client/send/session_control.hpp"

namespace tarvick::worker_client::send {

/// Moves the session to restarting (installing the requirements the request
/// asks for, if any) and replaces the worker; on the blocking pool.
Submission run_restart(const std::shared_ptr<client::ClientRecord>& client,
                       const client::lifecycle::SessionControlGuard& control, SessionControlRequest request);

}  // namespace tarvick::worker_client::send
