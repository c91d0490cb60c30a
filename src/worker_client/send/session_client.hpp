#pragma once
/// The server's worker client: the session's `ClientRecord` behind the
/// server's interface. Every `send` runs the send flow; the shutdown retires
/// the worker and whatever operation is in flight by the deadline.

#include <memory>

#include "common/blocking_pool.hpp"
#include "server/worker_client.hpp"
#include "worker_client/client/client.hpp"

namespace tarvick::worker_client::send {

class SessionWorkerClient final : public server::WorkerClient {
 public:
  /// Cell tasks run on `pool`, which must outlive every `send` and the
  /// shutdown.
  SessionWorkerClient(std::shared_ptr<client::ClientRecord> client, BlockingPool& pool);

  std::optional<json::Object> describe_runtime() const override;
  void set_transcript_recorder(std::shared_ptr<transcript::TranscriptRecorder> recorder) override;
  bool dynamic_resolution() const override { return client_->dynamic_environment_resolution; }
  std::optional<std::string> found_python_interpreter() const override;
  bool python_user_site_outside() const override;
  server::ToolResult send(server::SendCall call) override;
  Result<void> shutdown(std::chrono::steady_clock::time_point deadline) override;

  const std::shared_ptr<client::ClientRecord>& client() const { return client_; }

 private:
  std::shared_ptr<client::ClientRecord> client_;
};

/// The server's client for a worker client built at start-up.
std::shared_ptr<server::WorkerClient> serve_worker_client(std::shared_ptr<client::ClientRecord> client,
                                                          BlockingPool& pool);

}  // namespace tarvick::worker_client::send
