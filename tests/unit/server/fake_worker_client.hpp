#pragma once
// A worker client that records what the server asks of it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/worker_client.hpp"

namespace tarvick::server {

class FakeWorkerClient final : public WorkerClient {
 public:
  std::optional<json::Object> describe_runtime() const override { return std::nullopt; }
  bool dynamic_resolution() const override { return resolution; }
  ToolResult send(SendCall call) override {
    std::lock_guard lock(mutex);
    ToolResult result = respond ? respond(call) : ToolResult{{output::TextContent{"ran"}}, false};
    calls.push_back(std::move(call));
    return result;
  }
  Result<void> shutdown(std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard lock(mutex);
    deadlines.push_back(deadline);
    return shutdown_result;
  }

  /// Answers a call in place of "ran" (for example, after recording images).
  std::function<ToolResult(SendCall&)> respond;
  bool resolution = false;
  Result<void> shutdown_result;
  std::mutex mutex;
  std::vector<SendCall> calls;
  std::vector<std::chrono::steady_clock::time_point> deadlines;
};

/// A factory handing out one shared fake.
inline WorkerClientFactory factory_of(std::shared_ptr<FakeWorkerClient> client) {
  return [client](const ServerStart&) -> Result<std::shared_ptr<WorkerClient>> { return client; };
}

}  // namespace tarvick::server
