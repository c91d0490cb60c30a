// The worker client as the server sees it.

#include "worker_client/send/session_client.hpp"

#include "worker_client/client/construction.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/client/python_interpreter.hpp"
#include "worker_client/client/shutdown.hpp"
#include "worker_client/send/send_flow.hpp"

namespace tarvick::worker_client::send {

// Adapts one shared `ClientRecord` to the interface the server calls, with no state of its own
// beyond the pointer to that record. Construction stores a spawn hook in the record, and cell
// tasks started later go to the pool through that hook. The remaining calls forward to the client,
// lifecycle and send functions, which work on the record directly.
SessionWorkerClient::SessionWorkerClient(std::shared_ptr<client::ClientRecord> client, BlockingPool& pool)
    : client_(std::move(client)) {
  // The hook sits in the shared record, so whoever holds the record spawns on this pool, and a
  // second adapter over the same record would replace it.
  client_->run_blocking = [&pool](std::function<void()> body) { pool.spawn(std::move(body)); };
}

std::optional<json::Object> SessionWorkerClient::describe_runtime() const {
  Result<std::optional<json::Object>> described = worker_client::client::describe_runtime(*client_);
  // The construction described the target once already.
  if (!described) throw InvariantViolation("target description");
  // An empty description passes through as nullopt; only an error has thrown.
  return std::move(*described);
}

std::optional<std::string> SessionWorkerClient::found_python_interpreter() const {
  return client::found_python_interpreter(*client_);
}

bool SessionWorkerClient::python_user_site_outside() const { return client::python_user_site_outside(*client_); }

void SessionWorkerClient::set_transcript_recorder(std::shared_ptr<transcript::TranscriptRecorder> recorder) {
  worker_client::client::set_transcript_recorder(*client_, std::move(recorder));
}

server::ToolResult SessionWorkerClient::send(server::SendCall call) { return run_send(client_, std::move(call)); }

Result<void> SessionWorkerClient::shutdown(std::chrono::steady_clock::time_point deadline) {
  Result<std::optional<client::lifecycle::ShutdownHandles>> handles =
      client::lifecycle::begin_shutdown(*client_, deadline);
  if (!handles) return std::unexpected(handles.error());
  // Without handles from `begin_shutdown`, default ones are passed, so `shutdown_process` still
  // runs. Both steps share one absolute deadline: if the first uses 2 s of 5 s, 3 s remain.
  return client::shutdown_process(*client_, handles->value_or(client::lifecycle::ShutdownHandles{}), deadline);
}

std::shared_ptr<server::WorkerClient> serve_worker_client(std::shared_ptr<client::ClientRecord> client,
                                                          BlockingPool& pool) {
  return std::make_shared<SessionWorkerClient>(std::move(client), pool);
}

}  // namespace tarvick::worker_client::send
