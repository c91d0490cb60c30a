/*
 * Serves one preparation session over standard input and output. After the opening message, `run`
 * starts a reader, a writer and an executor thread and passes their events to a `HostLoop`, which
 * queues jobs and answers. The executor makes the discovery and then runs one job at a time, so
 * the `HostDiscovery` it keeps between jobs needs no lock. While an operation runs, its controls
 * reach the loop as `HandleRegistered` events; its result follows as `OperationCompleted`. At the
 * end the executor is joined first, then the reader, then the writer, so that `Closed` is the last
 * message queued.
 */
#include "ssh/preparation/host/host.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "common/fd.hpp"
#include "launch_protocol/remote_workspace.hpp"
#include "launch_protocol/transfer.hpp"
#include "python_records/records.hpp"
#include "resolver/managed_duckdb/resolver.hpp"
#include "resolver/managed_python/resolve.hpp"
#include "resolver/managed_r/probe.hpp"
#include "resolver/process/runner.hpp"
#include "ssh/preparation/host/discovery.hpp"

namespace tarvick::ssh::preparation::host {

namespace {

using resolver::managed_r::ResolvedManagedR;
using resolver::process::ResolutionContext;
using launch_protocol::TransferStream;

// A request on its way from the loop to the executor; the id returns in the `Completed` message.
struct Job {
  std::uint64_t id = 0;
  Operation operation;
};

/// A stream over a copy of one of the standard descriptors.
Result<TransferStream> standard_stream(int fd, UniqueFd cancel, std::optional<SteadyTime> deadline) {
  // The stream takes ownership of its descriptor. Working on a copy keeps the standard one open,
  // so `run` can read the opening message through one stream and the reader thread can continue
  // with another.
  auto copy = launch_protocol::duplicate_descriptor(fd);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return launch_protocol::nonblocking_stream(std::move(*copy), std::move(cancel), deadline);
}

std::expected<Input, std::string> read_message(TransferStream& stream) {
  auto payload = launch_protocol::transfer::read_frame(stream, kMaxMessageBytes, kFrameLabel);
  if (!payload) return std::unexpected(payload.error().message());
  return decode_input(*payload);
}

// After an error part of a frame may already be out, so the stream must not be used for another
// message.
std::expected<void, std::string> write_message(TransferStream& stream, const Output& message) {
  auto json = encode_output(message);
  if (!json) return std::unexpected(std::move(json.error()));
  auto frame = launch_protocol::encode_record_frame(*json);
  if (!frame) return std::unexpected(frame.error().message());
  auto written = launch_protocol::transfer::write_all(stream, *frame);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Posts each message until a read or a decoding fails, which is reported once and ends the thread.
// Unlike the opening message, later ones have no deadline, since the client may have nothing to
// ask for a long time.
void read_messages(EventSender events, UniqueFd cancel) {
  auto stream = standard_stream(STDIN_FILENO, std::move(cancel), std::nullopt);
  if (!stream) {
    events.send(event::InputFailed{stream.error().message()});
    return;
  }
  for (;;) {
    auto message = read_message(*stream);
    if (!message) {
      events.send(event::InputFailed{std::move(message.error())});
      return;
    }
    if (!events.send(event::Input{std::move(*message)})) return;
  }
}

// Ends when the queue is closed, which lets `run` queue a last message, drop its sender and join
// this thread.
void write_messages(Channel<Output>::Receiver outputs, EventSender events, UniqueFd cancel) {
  auto stream = standard_stream(STDOUT_FILENO, std::move(cancel), std::nullopt);
  if (!stream) {
    events.send(event::OutputFailed{stream.error().message()});
    return;
  }
  while (auto message = outputs.receive()) {
    // One queued message can become several frames. A failure between them ends the thread, so
    // nothing is written after an incomplete set.
    for (const Output& piece : messages_to_write(std::move(*message))) {
      if (auto written = write_message(*stream, piece); !written) {
        events.send(event::OutputFailed{std::move(written.error())});
        return;
      }
    }
  }
}

}  // namespace

// Joins an operation's result with the fate of its controls and posts them as one event.
// `confirmed` is true when no control was registered and becomes false if any of them denies
// `was_stopped`. The control kind comes from the first one, in order of registration, that has a
// stop reason: with NotStopped followed by Interrupted, the message says Interrupted.
Result<void> complete(std::uint64_t id, OperationResult result, OperationHandles& handles, const EventSender& events) {
  std::vector<SharedOperationControl> controls;
  {
    // The copy lets the controls be questioned below without holding the lock.
    std::lock_guard lock(handles.mutex);
    controls = handles.controls;
  }
  output::Completed completed{id, std::move(result), std::nullopt, true};
  for (const auto& control : controls) {
    if (!control->was_stopped()) completed.confirmed = false;
  }
  for (const auto& control : controls) {
    StopReason reason = control->stop_reason();
    if (reason == StopReason::NotStopped) continue;
    completed.control = reason == StopReason::Interrupted ? ControlKind::Interrupted : ControlKind::Cancelled;
    break;
  }
  if (!events.send(event::OperationCompleted{std::move(completed)})) return fail(std::string(kOwnerStopped));
  return {};
}

namespace {

// The library, the R libraries and the requirements come from the request, but the `Rscript` is
// the one this host discovered.
ResolvedManagedR resolved_of(const ManagedR& managed, const std::string& rscript) {
  return ResolvedManagedR{managed.library, managed.r_libs.bytes, rscript, managed.requirements};
}

// Runs one operation on the executor's thread and turns its result into JSON. It also changes
// `discovery`: `Bootstrap` stores the checked resolver that `R` requires, and the two Python
// operations may store a `uv`. The last branch takes whatever type is left, so a new kind of
// operation needs its own branch above it.
std::expected<json::Value, std::string> perform(Operation& operation, HostDiscovery& discovery,
                                                const ControlSink& sink) {
  using Outcome = std::expected<json::Value, std::string>;
  auto error_of = [](const Error& error) { return Outcome(std::unexpect, error.message()); };
  ResolutionContext context{nullptr, sink};
  return std::visit(
      [&](auto& op) -> Outcome {
        using O = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<O, operation::Bootstrap>) {
          if (!discovery.resolver) return std::unexpected(std::string(kResolutionUnavailable));
          // A repeated `Bootstrap` finds the resolver stored and answers null without checking
          // again. A failed check stores nothing, so the next request tries anew.
          if (!discovery.bootstrap) {
            resolver::managed_r::BootstrapResolver bootstrap{discovery.rscript, discovery.resolver};
            auto checked = resolver::managed_r::check_resolver(bootstrap, discovery.uv, context);
            if (!checked) return error_of(checked.error());
            discovery.bootstrap = std::move(*checked);
          }
          return json::Value(json::Null{});
        } else if constexpr (std::is_same_v<O, operation::R>) {
          // An `R` request does not bootstrap by itself; a `Bootstrap` must have succeeded earlier
          // in the session.
          if (!discovery.bootstrap) return std::unexpected(std::string(kBootstrapMissing));
          resolver::process::ResolverControl control;
          auto resolved =
              resolver::managed_r::resolve_packages(*discovery.bootstrap, op.requirements, control, context);
          if (!resolved) return error_of(resolved.error());
          return write_managed_r(
              ManagedR{resolved->library, launch_protocol::OsString{resolved->r_libs}, resolved->requirements});
        } else if constexpr (std::is_same_v<O, operation::Python>) {
          // `refused` holds a value when the request may go on. The call has to precede the
          // resolution, because it may put a `uv` into `discovery.uv`, which the resolver reads.
          if (auto refused = bootstrap_precondition_error(discovery, op.r, sink); !refused) {
            return error_of(refused.error());
          }
          // A request without an R gets this far if a `uv` is already known; the resolver is then
          // given a null pointer.
          std::optional<ResolvedManagedR> r;
          if (op.r) r = resolved_of(*op.r, discovery.rscript);
          auto python = resolver::managed_python::resolve_managed_python(op.requirements, discovery.uv,
                                                                         r ? &*r : nullptr, context);
          if (!python) return error_of(python.error());
          return python_records::managed_python_to_value(*python);
        } else if constexpr (std::is_same_v<O, operation::PythonVersion>) {
          if (auto refused = bootstrap_precondition_error(discovery, op.r, sink); !refused) {
            return error_of(refused.error());
          }
          ResolvedManagedR r = resolved_of(op.r, discovery.rscript);
          auto version = resolver::managed_python::resolve_python_version(op.constraints, discovery.uv, &r, context);
          if (!version) return error_of(version.error());
          return json::Value::string(*version);
        } else {
          // DuckDB extensions need neither a bootstrap nor a `uv`, so no precondition is checked.
          ResolvedManagedR r = resolved_of(op.r, discovery.rscript);
          auto installed = resolver::managed_duckdb::resolve_extensions(r, op.extensions, context);
          if (!installed) return error_of(installed.error());
          return json::Value(json::Null{});
        }
      },
      operation);
}

/// The executor's body: the discovery, then every queued job.
Result<void> executor_thread(EventSender events, Channel<Job>::Receiver jobs) {
  // `discover` posts its own failure as the completion of request 0, and `run_operation` posts
  // those of the jobs, so the results here carry no news for the client. After a failed discovery
  // no job is taken.
  auto discovery = discover(events);
  if (!discovery) return std::unexpected(std::move(discovery.error()));
  while (auto job = jobs.receive()) (void)run_operation(job->id, std::move(job->operation), events, *discovery);
  return {};
}

/// A thread whose throwing body counts as a panic.
struct Worker {
  std::thread thread;
  // Held by a shared pointer because the `Worker` is moved on return and its thread may be
  // detached and outlive it.
  std::shared_ptr<std::atomic<bool>> panicked = std::make_shared<std::atomic<bool>>(false);

  template <class Body>
  static Worker start(Body body) {
    Worker worker;
    worker.thread = std::thread([panicked = worker.panicked, body = std::move(body)]() mutable {
      // An exception that leaves a thread's function ends the whole process. Caught here, it
      // becomes a flag that `run` reads after joining the executor.
      try {
        body();
      } catch (...) {
        panicked->store(true);
      }
    });
    return worker;
  }
};

}  // namespace

// Makes the sink through which an operation announces each control. The sink returns once the loop
// has acknowledged the control, so the announcer does not go on before the loop knows it. It must
// not be called on the loop's own thread, which would wait for itself, and it refers to `handles`,
// which therefore has to outlive it.
ControlSink register_handle(OperationHandles& handles, EventSender events) {
  return [&handles, events = std::move(events)](SharedOperationControl control) -> Result<void> {
    {
      // Recorded before the announcement, so that `complete` also counts a control whose
      // announcement failed.
      std::lock_guard lock(handles.mutex);
      handles.controls.push_back(control);
    }
    auto [ack_sender, ack_receiver] = Channel<bool>::create();
    if (!events.send(event::HandleRegistered{std::move(control), std::move(ack_sender)})) {
      return fail(std::string(kOwnerStopped));
    }
    if (!ack_receiver.receive()) return fail(std::string(kOwnerStopped));
    return {};
  };
}

// Tests in order: Python that is not managed is refused, a known `uv` passes, and otherwise an R
// together with a finished bootstrap lets reticulate supply one, which is adopted into
// `discovery.uv`.
Result<void> bootstrap_precondition_error(HostDiscovery& discovery, const std::optional<ManagedR>& r,
                                          const ControlSink& sink) {
  if (!discovery.managed) return fail(std::string(kManagedPythonDisabled));
  // A `uv` found already, on the search path or through reticulate, serves
  // as it does on the server's own host: asking reticulate again would
  // download one, which an offline host cannot.
  if (discovery.uv.executable) return {};
  if (r && discovery.bootstrap) {
    ResolutionContext context{nullptr, sink};
    auto uv = resolver::managed_r::resolve_reticulate_uv(discovery.rscript, resolved_of(*r, discovery.rscript),
                                                         discovery.uv, context);
    if (!uv) return std::unexpected(std::move(uv.error()));
    resolver::managed_r::adopt_uv(discovery.uv, *uv, true);
    return {};
  }
  // An R without a bootstrap gets the first text. Without an R the second applies, even if a
  // bootstrap was made.
  if (r) return fail(std::string(kBootstrapMissing));
  return fail(std::string(kPythonNeedsManagedR));
}

// Runs as request 0 and posts a completion on success and on failure alike, because the client's
// start waits for that answer. The Rscript, the resolver and the managed flag are filled in only
// from a good report.
Result<HostDiscovery> discover(const EventSender& events) {
  OperationHandles handles;
  ControlSink sink = register_handle(handles, events);
  HostDiscovery discovery;
  discovery.uv = resolver::managed_r::reticulate_uv_environment();
  ResolutionContext context{nullptr, sink};
  // Only the R home is discovered here: the R package resolver of a host is
  // `ir`, or `ir` through `uv`, from its search path, never one fetched
  // through reticulate.
  auto found = resolver::managed_r::discover_worker_r_home(discovery.uv, context, false);
  // An `Rscript` that was found but has no R home above it fails the discovery just as a missing
  // one does.
  Result<Discovery> report = found ? discovery_report(reticulate_python_setting(), found->rscript)
                                   : Result<Discovery>(std::unexpected(found.error()));
  if (report) {
    discovery.rscript = found->rscript;
    // Finding no resolver does not fail the discovery: the session opens, and a later `Bootstrap`
    // request is refused instead.
    discovery.resolver = resolver::managed_r::select_resolver(discovery.uv);
    if (discovery.resolver) discovery.resolver->rscript = discovery.rscript;
    discovery.managed = report->managed;
  }
  OperationResult result =
      report ? OperationResult(write_discovery(*report)) : OperationResult(std::unexpect, report.error().message());
  if (auto posted = complete(0, std::move(result), handles, events); !posted) return std::unexpected(posted.error());
  if (!report) return std::unexpected(std::move(report.error()));
  return discovery;
}

// Each operation has its own handles, so a control stopped in one request does not mark the next
// as cancelled. The completion is posted before the result is returned.
Result<json::Value> run_operation(std::uint64_t id, Operation operation, const EventSender& events,
                                  HostDiscovery& discovery) {
  OperationHandles handles;
  ControlSink sink = register_handle(handles, events);
  std::expected<json::Value, std::string> outcome = perform(operation, discovery, sink);
  // Copied rather than moved, since the outcome is used again for the return value.
  OperationResult result = outcome ? OperationResult(*outcome) : OperationResult(std::unexpect, outcome.error());
  if (auto posted = complete(id, std::move(result), handles, events); !posted) return std::unexpected(posted.error());
  if (!outcome) return fail(std::move(outcome.error()));
  return std::move(*outcome);
}

// Sets up the session, runs the loop on the calling thread and takes everything down. No thread
// exists until the opening message has been accepted, the workspace entered and the selections
// applied.
Result<void> run() {
  Input first;
  {
    // The deadline covers the opening message alone, so a client that connects and stays silent
    // does not hold the host forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kOpenTimeoutSeconds);
    auto stream = standard_stream(STDIN_FILENO, UniqueFd(), deadline);
    if (!stream) return std::unexpected(std::move(stream.error()));
    auto message = read_message(*stream);
    if (!message) return fail(std::move(message.error()));
    first = std::move(*message);
  }
  auto* open = std::get_if<input::Open>(&first);
  if (open == nullptr) return fail(std::string(kExpectedOpen));
  if (open->version != kProtocolVersion || open->build != kProtocolBuild) return fail(std::string(kIncompatible));
  if (auto entered = launch_protocol::enter_remote_workspace(open->workspace); !entered) return entered;
  // `setenv` must not run beside threads that read the environment, so this has to stay above the
  // first `Worker::start`.
  if (auto applied = apply_selections(open->selections); !applied) return applied;

  auto [event_sender, events] = Channel<HostEvent>::create();
  auto [output_sender, outputs] = Channel<Output>::create();
  // Two cancellation pipes rather than one: at a clean end the reader must be woken while the
  // writer still has `Closed` to write.
  auto reader_cancel = make_pipe();
  if (!reader_cancel) return fail(reader_cancel.error().message());
  auto writer_cancel = make_pipe();
  if (!writer_cancel) return fail(writer_cancel.error().message());

  Worker reader = Worker::start([sender = event_sender, cancel = std::move(reader_cancel->read_end)]() mutable {
    read_messages(std::move(sender), std::move(cancel));
  });
  Worker writer = Worker::start(
      [outputs = std::move(outputs), sender = event_sender, cancel = std::move(writer_cancel->read_end)]() mutable {
        write_messages(std::move(outputs), std::move(sender), std::move(cancel));
      });
  std::optional<Channel<Output>::Sender> to_writer(std::move(output_sender));
  // Queued before the executor exists, so it precedes the discovery's completion.
  if (!to_writer->send(output::Hello{})) {
    reader.thread.detach();
    writer.thread.detach();
    return fail("preparation output stopped");
  }
  auto [job_sender, jobs] = Channel<Job>::create();
  std::optional<Channel<Job>::Sender> to_executor(std::move(job_sender));
  // This moves away the last event sender held by `run`. If the threads and other holders drop
  // theirs, `receive` below ends instead of blocking forever.
  Worker executor = Worker::start([sender = std::move(event_sender), jobs = std::move(jobs)]() mutable {
    (void)executor_thread(std::move(sender), std::move(jobs));
  });

  HostLoop loop(
      [&](Output message) {
        if (to_writer) to_writer->send(std::move(message));
      },
      [&](std::uint64_t id, Operation operation) {
        return to_executor && to_executor->send(Job{id, std::move(operation)});
      });
  while (!loop.finished()) {
    auto event = events.receive();
    // Without further events the loop could not finish, so the session is given up: the queue and
    // both cancellation pipes are closed and the threads left to end by themselves.
    if (!event) {
      to_executor.reset();
      reader_cancel->write_end.reset();
      writer_cancel->write_end.reset();
      reader.thread.detach();
      writer.thread.detach();
      executor.thread.detach();
      return fail("preparation owner events stopped");
    }
    loop.handle(std::move(*event));
  }

  // Closing the job queue ends the executor's loop; the join waits for a job still in progress.
  to_executor.reset();
  executor.thread.join();
  // Read after the join, when the flag can no longer change. The client gets no `Closed` in this
  // case.
  if (executor.panicked->load()) {
    reader_cancel->write_end.reset();
    writer_cancel->write_end.reset();
    reader.thread.detach();
    writer.thread.detach();
    return fail("remote preparation executor panicked");
  }
  // The client may still hold the input open, so the reader has to be woken before it can be
  // joined.
  reader_cancel->write_end.reset();
  reader.thread.join();
  // After a clean end the writer is left to deliver `Closed`, which the client takes as the host's
  // last word. Otherwise it is woken, since it could be stuck on an output nobody reads.
  if (loop.clean()) {
    to_writer->send(output::Closed{});
  } else {
    writer_cancel->write_end.reset();
  }
  // Must come before the join: the writer waits for messages until its queue is closed.
  to_writer.reset();
  writer.thread.join();
  if (loop.final_error()) return fail(*loop.final_error());
  return {};
}

}  // namespace tarvick::ssh::preparation::host
