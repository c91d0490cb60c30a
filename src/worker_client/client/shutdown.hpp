#pragma once
/// Ending a worker from outside: a restart shuts the old relay down, and the
/// server's shutdown retires the worker and any operation still in flight.
/// Both work through the lifecycle's handles, never waiting for the "worker
/// lock" a running cell may hold, and report every failure joined.

#include "common/error.hpp"
#include "worker_client/client/lifecycle.hpp"

namespace tarvick::worker_client::client {

/// Relay shutdown by `deadline`, the operation cancelled, the ordered
/// retirement by the same deadline.
Result<void> shutdown_relay_worker(const lifecycle::ShutdownHandles& handles, Clock::time_point deadline);

/// The server's shutdown: the relay's shutdown, then the stop of the worker
/// in the slot.
Result<void> shutdown_process(ClientRecord& client, const lifecycle::ShutdownHandles& handles,
                              Clock::time_point deadline);

}  // namespace tarvick::worker_client::client
