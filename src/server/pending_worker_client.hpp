#pragma once
/// The worker client until the real one is wired in: it answers the refusals
/// it can decide without a worker and "[idle]" for a call that asks for
/// nothing; a call that needs a worker is refused as not available in this
/// build. It starts no process, so its shutdown has nothing to retire.

#include "server/worker_client.hpp"

namespace tarvick::server {

class PendingWorkerClient final : public WorkerClient {
 public:
  std::optional<json::Object> describe_runtime() const override { return std::nullopt; }
  /// No resolver exists in this build.
  bool dynamic_resolution() const override { return false; }
  ToolResult send(SendCall call) override;
  Result<void> shutdown(std::chrono::steady_clock::time_point) override { return {}; }
};

/// The factory of the pending client: execution targets are refused as not
/// available in this build.
Result<std::shared_ptr<WorkerClient>> make_pending_worker_client(const WorkerClientStart& start);

}  // namespace tarvick::server
