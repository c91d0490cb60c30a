#pragma once
/// Starting a worker from its launch plan (`launch_plan`): the process, the
/// launcher record, the worker's threads, its registration with the session
/// lifecycle, and the wait for its readiness.

#include <chrono>
#include <optional>

#include "common/error.hpp"
#include "worker_client/client/launch_plan.hpp"
#include "worker_client/client/relay_worker.hpp"

namespace tarvick::worker_client::client {

/// How long a target's worker may take to become ready.
inline constexpr std::chrono::seconds kTargetReadinessDeadline{30};

/// Which commitment the spawn makes once the worker is ready.
enum class SpawnKind { Session, Restart };

struct SpawnFailure {
  Error error;
  std::optional<WorkerOutcome> outcome;
};
/// Starts the worker and waits (holding no lock) until it is ready, or
/// until the start failed and everything it made was retired.
std::expected<RelayWorker, SpawnFailure> spawn_relay_worker(RelayWorkerRequest request,
                                                             SpawnKind kind = SpawnKind::Session);

}  // namespace tarvick::worker_client::client
