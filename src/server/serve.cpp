#include "server/serve.hpp"

#include <algorithm>
#include <optional>

#include "common/deadline.hpp"
#include "mcp/session.hpp"
#include "server/request_handler.hpp"
#include "server/server.hpp"
#include "server_transport/stdio_transport.hpp"
#include "transcript/document_writer.hpp"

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

/// Whether the client is still there, as the worker client's construction
/// watches it. The construction gives up when the MCP input closes with
/// nothing left to read; but the handshake now reads that input meanwhile,
/// so for a pipe or a socket the construction watches a private pipe in its
/// place, whose write end goes when the input ended before the session
/// began. Any other input is handed on as it is (and is not watched).
class ClientPresence {
 public:
  static Result<ClientPresence> for_input(int input) {
    IoResult<bool> watched = is_pipe_or_socket(input);
    if (!watched) return fail("failed to inspect MCP input: " + watched.error().message());
    ClientPresence presence;
    presence.watched_fd_ = input;
    if (!*watched) return presence;
    IoResult<Pipe> pipe = make_pipe();
    if (!pipe) return fail("failed to create the MCP input watch: " + pipe.error().message());
    presence.watched_fd_ = pipe->read_end.get();
    presence.watched_ = std::move(pipe->read_end);
    presence.present_ = std::move(pipe->write_end);
    return presence;
  }

  /// What the construction watches in place of the MCP input.
  int watched_fd() const { return watched_fd_; }
  /// The client left before the session began: a construction still
  /// running is cancelled.
  void left() { present_.reset(); }

 private:
  int watched_fd_ = -1;
  UniqueFd watched_;
  UniqueFd present_;
};

/// The worker client, built on the pool while the handshake goes on:
/// finding R and asking its reticulate what it can supply take seconds, and
/// an MCP client expects its `initialize` answered long before that. Once
/// the client exists the server is completed with it, and from then on
/// every way out waits for the client's shutdown.
class ServerCompletion {
 public:
  ServerCompletion(BlockingPool& pool, const WorkerClientFactory& factory, const ServerStart& start,
                   ServerUnderConstruction pending, Channel<std::chrono::steady_clock::time_point>::Receiver closed)
      : pool_(pool),
        start_(start),
        pending_(std::move(pending)),
        closed_(std::move(closed)),
        job_(pool.spawn([&factory, start]() { return factory(start); })) {}

  /// Completes the server once; later calls give the same outcome.
  Result<void> complete() {
    if (!outcome_) outcome_ = finish();
    return *outcome_;
  }

  /// A failure of the main path. The construction's own failure comes
  /// first: a client that closes its input cancels the construction and
  /// ends the handshake at the same moment, and the cancellation is what
  /// the user needs to read. Otherwise the shutdown's failure follows.
  Result<void> fail_with(Error error) {
    if (auto completed = complete(); !completed) return completed;
    if (auto stopped = shutdown_->wait(); !stopped) error.additionally(stopped.error().message());
    return std::unexpected(std::move(error));
  }

  /// After the service loop: the shutdown's outcome.
  Result<void> finish_serving() { return shutdown_->wait(); }

 private:
  Result<void> finish() {
    auto built = job_.wait();
    if (!built) return fail("worker client construction failed: " + built.error());
    if (!*built) return std::unexpected(std::move(built->error()));
    std::shared_ptr<Server> server = complete_server(std::move(pending_), start_, std::move(**built));
    shutdown_.emplace(pool_, server->worker_client, std::move(closed_));
    return {};
  }

  BlockingPool& pool_;
  const ServerStart& start_;
  ServerUnderConstruction pending_;
  Channel<std::chrono::steady_clock::time_point>::Receiver closed_;
  BlockingJob<Result<std::shared_ptr<WorkerClient>>> job_;
  std::optional<Result<void>> outcome_;
  std::optional<ShutdownTask> shutdown_;
};

}  // namespace

Result<void> serve(Runtime& runtime, ServerStart start, const WorkerClientFactory& factory, McpChannel channel,
                   RecordingStart recording, FailedStartBounds bounds) {
  // The session record's Quarto document is replaced on a thread of its own,
  // off the path of the call being recorded; it outlives the server.
  std::optional<transcript::DocumentWriter> document_writer;
  if (!recording.options.run_document_work) {
    document_writer.emplace();
    recording.options.run_document_work = document_writer->runner();
  }
  auto pending = begin_server(start, std::move(recording));
  if (!pending) return std::unexpected(std::move(pending.error()));
  std::shared_ptr<Server> server = pending->server;

  auto presence = ClientPresence::for_input(channel.input);
  if (!presence) return std::unexpected(std::move(presence.error()));
  ServerStart construction_start = start;
  construction_start.mcp_input = presence->watched_fd();

  auto [closed_sender, closed_receiver] = Channel<std::chrono::steady_clock::time_point>::create();
  // Every way out below goes through the completion, which waits for the
  // construction job before `factory` and `start` go away.
  ServerCompletion completion(runtime.pool, factory, construction_start, std::move(*pending),
                              std::move(closed_receiver));

  auto opened = server_transport::StdioTransport::open(channel.input, channel.output, runtime.pool,
                                                       std::move(closed_sender), server->admissions);
  if (!opened) return completion.fail_with(Error("failed to open the MCP channel: " + opened.error().message()));
  std::shared_ptr<server_transport::StdioTransport> transport = std::move(*opened);
  auto handler = std::make_shared<RequestHandler>(server);

  // The client learns a failed start from the answers to its requests: the
  // one it may have sent while the server was being built, and every one
  // after it while it keeps asking within the grace, up to the hold (a client
  // whose request timed out meanwhile asks again). The same text ends the
  // process.
  auto answer_failure = [&](std::string_view failure) {
    auto last = saturating_deadline(std::chrono::steady_clock::now(), bounds.hold);
    auto keep_reading = [&] {
      transport->end_input_at(std::min(saturating_deadline(std::chrono::steady_clock::now(), bounds.grace), last));
    };
    keep_reading();
    mcp::answer_failed_start(*transport, failure, keep_reading);
    transport->close();
  };
  bool waited_for_server = false;
  auto session = mcp::handshake(*transport, *handler, server->peer, [&] {
    waited_for_server = true;
    return completion.complete();
  });
  if (!session) {
    // A request that negotiated itself waited for the server and was
    // answered with its failure (the outcome is known then: no wait here).
    if (waited_for_server) {
      if (auto completed = completion.complete(); !completed) {
        answer_failure(completed.error().message());
        return completed;
      }
    }
    transport->close();
    if (session.error().message() == mcp::kInputEndedBeforeSession) presence->left();
    return completion.fail_with(std::move(session.error()));
  }
  if (auto completed = completion.complete(); !completed) {
    answer_failure(completed.error().message());
    return completed;
  }
  mcp::serve(transport, handler, runtime.pool);
  return completion.finish_serving();
}

}  // namespace tarvick::server
