#include "server/serve.hpp"

#include "mcp/session.hpp"
#include "server/request_handler.hpp"
#include "server/server.hpp"
#include "server_transport/stdio_transport.hpp"

namespace tarvick::server {

Result<std::unique_ptr<Runtime>> Runtime::build() {
  auto runtime = std::make_unique<Runtime>();
  if (auto started = runtime->pool.start(); !started) return std::unexpected(std::move(started.error()));
  return runtime;
}

Result<void> shutdown_workers(WorkerClient& client, Channel<std::chrono::steady_clock::time_point>::Receiver closed) {
  std::optional<std::chrono::steady_clock::time_point> instant = closed.receive();
  // Counted from the end of input, so that retirement and the drain of
  // answers overlap.
  auto deadline = instant.value_or(std::chrono::steady_clock::now()) + std::chrono::seconds(1);
  return client.shutdown(deadline);
}

namespace {

/// The worker shutdown, started before anything can fail so that every way
/// out of `serve` waits for it.
class ShutdownTask {
 public:
  ShutdownTask(BlockingPool& pool, std::shared_ptr<WorkerClient> client,
               Channel<std::chrono::steady_clock::time_point>::Receiver closed)
      : job_(pool.spawn([client = std::move(client), closed = std::move(closed)]() mutable {
          return shutdown_workers(*client, std::move(closed));
        })) {}

  Result<void> wait() {
    auto outcome = job_.wait();
    if (!outcome) return fail("process shutdown task failed: " + outcome.error());
    return std::move(*outcome);
  }

 private:
  BlockingJob<Result<void>> job_;
};

/// A failure of the main path, with the shutdown's own failure after it.
Result<void> with_shutdown(Error error, ShutdownTask& shutdown) {
  if (auto stopped = shutdown.wait(); !stopped) error.additionally(stopped.error().message());
  return std::unexpected(std::move(error));
}

}  // namespace

Result<void> serve(Runtime& runtime, ServerStart start, const WorkerClientFactory& factory,
                   McpChannel channel, RecordingStart recording) {
  start.mcp_input = channel.input;
  auto built = build_server(std::move(start), factory, std::move(recording));
  if (!built) return std::unexpected(std::move(built.error()));
  std::shared_ptr<Server> server = std::move(*built);

  auto [closed_sender, closed_receiver] = Channel<std::chrono::steady_clock::time_point>::create();
  ShutdownTask shutdown(runtime.pool, server->worker_client, std::move(closed_receiver));

  auto opened = server_transport::StdioTransport::open(channel.input, channel.output, runtime.pool,
                                                       std::move(closed_sender), server->admissions);
  if (!opened) return with_shutdown(Error("failed to open the MCP channel: " + opened.error().message()), shutdown);
  std::shared_ptr<server_transport::StdioTransport> transport = std::move(*opened);
  auto handler = std::make_shared<RequestHandler>(server);

  if (auto session = mcp::handshake(*transport, *handler, server->peer); !session) {
    transport->close();
    return with_shutdown(std::move(session.error()), shutdown);
  }
  mcp::serve(transport, handler, runtime.pool);
  return shutdown.wait();
}

}  // namespace tarvick::server
