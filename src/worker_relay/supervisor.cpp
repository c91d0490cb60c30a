#include "worker_relay/supervisor.hpp"

#include <signal.h>

#include <cerrno>

#include "common/io_error.hpp"
#include "common/poison.hpp"

namespace tarvick::worker_relay {

using event_writer::EnqueueMode;

WorkerIo::~WorkerIo() {
  if (pid > 0 && !reaped) stop_direct_worker(pid, "relay failed while starting worker I/O");
}

namespace {

/// Stops the worker and records how it ended.
void stop_worker(Supervisor& s, std::string_view leading) {
  s.stop = stop_direct_worker(s.io.pid, leading);
  s.io.reaped = true;
}

/// A thread could not be started: the relay fails and the worker goes.
bool start_failed(Supervisor& s, const std::string& message) {
  s.failures.report(message);
  s.shared->worker_stopping = true;
  stop_worker(s, message);
  return false;
}

}  // namespace

bool start_threads(Supervisor& s, sideband::WorkerSideband relay_side, UniqueFd worker_stdin,
                   UniqueFd worker_stdout, UniqueFd worker_stderr) {
  WorkerIo& io = s.io;
  io.stdout_reader.pipe = std::move(worker_stdout);
  io.stderr_reader.pipe = std::move(worker_stderr);
  io.sideband_reader.sideband.emplace(std::move(relay_side.reader));

  // 1. worker stdin writer
  if (auto r = set_nonblocking(worker_stdin.get()); !r) return start_failed(s, r.error().message());
  {
    auto cancel = create_cancel_pipe("worker stdin");
    if (!cancel) return start_failed(s, cancel.error().message());
    auto [sender, receiver] = StdinChannel::create();
    io.stdin_writer.queue = sender;
    WorkerStdinInputs in{std::move(receiver), s.failures, s.shared, std::move(worker_stdin),
                         std::move(cancel->read_end)};
    io.stdin_writer.cancel = std::move(*cancel);
    io.stdin_writer.thread = Task<>::spawn([in = std::move(in)]() mutable { write_worker_stdin(std::move(in)); });
    io.stdin_writer.started = true;
  }
  // 2. worker sideband writer
  {
    auto cancel = create_cancel_pipe("worker sideband writer");
    if (!cancel) return start_failed(s, cancel.error().message());
    auto [sender, receiver] = SidebandChannel::create();
    io.sideband_writer.queue = sender;
    WorkerSidebandWriterInputs in{std::move(receiver), s.failures, relay_side.writer, s.shared,
                                  std::move(cancel->read_end)};
    io.sideband_writer.cancel = std::move(*cancel);
    io.sideband_writer.thread =
        Task<>::spawn([in = std::move(in)]() mutable { write_worker_sideband(std::move(in)); });
    io.sideband_writer.started = true;
  }
  // 3, 4. worker stdout and stderr readers
  for (auto [slot, stream] : {std::pair{&io.stdout_reader, OutputStream::Stdout},
                              std::pair{&io.stderr_reader, OutputStream::Stderr}}) {
    if (auto r = set_nonblocking(slot->pipe.get()); !r) return start_failed(s, r.error().message());
    auto cancel = create_cancel_pipe("worker output");
    if (!cancel) return start_failed(s, cancel.error().message());
    WorkerOutputInputs in{s.failures, s.writer.queue, s.shared, std::move(slot->pipe), std::move(cancel->read_end),
                          stream};
    slot->cancel = std::move(*cancel);
    slot->thread = Task<>::spawn([in = std::move(in)]() mutable { read_worker_output(std::move(in)); });
    slot->started = true;
  }
  // 5. relay stdin reader
  {
    auto cancel = create_cancel_pipe("relay stdin");
    if (!cancel) return start_failed(s, cancel.error().message());
    RelayStdinInputs in{s.failures, s.control_sender, io.sideband_writer.queue, io.stdin_writer.queue,
                        std::move(cancel->read_end), 0};
    io.relay_stdin.cancel = std::move(*cancel);
    io.relay_stdin.thread = Task<>::spawn([in = std::move(in)]() mutable { read_relay_stdin(std::move(in)); });
    io.relay_stdin.started = true;
  }
  // 6. worker sideband reader
  {
    auto cancel = create_cancel_pipe("worker sideband");
    if (!cancel) return start_failed(s, cancel.error().message());
    WorkerSidebandReaderInputs in{s.failures, s.control_sender, std::move(*io.sideband_reader.sideband),
                                  s.writer.queue, s.shared, std::move(cancel->read_end)};
    io.sideband_reader.sideband.reset();
    io.sideband_reader.cancel = std::move(*cancel);
    io.sideband_reader.thread =
        Task<>::spawn([in = std::move(in)]() mutable { read_worker_sideband(std::move(in)); });
    io.sideband_reader.started = true;
  }
  // 7. worker exit watcher
  io.exit_watcher = Task<>::spawn([control = s.control_sender, pid = io.pid] { watch_worker_exit(control, pid); });
  io.exit_watcher_started = true;
  return true;
}

void supervise(Supervisor& s) {
  std::optional<Clock::time_point> deadline;
  for (;;) {
    std::optional<RelayControl> request;
    if (deadline) {
      auto outcome = s.control.receive_until(*deadline, request);
      if (outcome == ControlChannel::Outcome::TimedOut) {
        stop_worker(s, "");
        return;
      }
    } else {
      request = s.control.receive();
    }
    if (!request) {
      stop_worker(s, "relay control channel stopped");
      return;
    }

    if (auto* interrupt = std::get_if<control::Interrupt>(&*request)) {
      InterruptResult result{interrupt->request_id, std::nullopt};
      if (kill(s.io.pid, SIGINT) != 0) result.error = "failed to interrupt worker: " + os_error_text(errno);
      if (!s.writer.queue->enqueue(result, EnqueueMode::Supervisor)) {
        stop_worker(s, "");
        return;
      }
    } else if (auto* shutdown = std::get_if<control::Shutdown>(&*request)) {
      if (shutdown->announce && !s.writer.queue->enqueue(ShutdownStarted{}, EnqueueMode::Supervisor)) {
        stop_worker(s, "");
        return;
      }
      s.shared->worker_stopping = true;
      s.io.stdin_writer.queue.send(std::nullopt);
      s.io.sideband_writer.queue.send(ServerMessage(ShutdownWorker{}));
      deadline = shutdown->deadline;
    } else if (std::holds_alternative<control::SidebandClosed>(*request)) {
      s.shared->worker_stopping = true;
      if (!deadline) deadline = Clock::now() + std::chrono::seconds(1);
    } else if (auto* failure = std::get_if<control::Failure>(&*request)) {
      s.shared->worker_stopping = true;
      stop_worker(s, failure->message);
      return;
    } else if (auto* exit = std::get_if<control::WorkerExit>(&*request)) {
      s.shared->worker_stopping = true;
      if (exit->error) {
        stop_worker(s, *exit->error);
      } else {
        s.stop = reap_exited_worker(s.io.pid);
        s.io.reaped = true;
      }
      return;
    }
  }
}

namespace {

void note_abnormal(std::optional<std::string>& accumulated, Task<>& thread, const char* text) {
  if (!thread.join()) append_error(accumulated, std::string(text));
}

/// The output stream of a reader that never started is drained here.
void finish_output(Supervisor& s, ReaderSlot& slot, OutputStream stream, std::optional<std::string>& accumulated) {
  if (slot.started) {
    slot.cancel->cancel();
    note_abnormal(accumulated, slot.thread, "worker output reader task failed");
    return;
  }
  if (!slot.pipe) return;
  if (auto r = set_nonblocking(slot.pipe.get()); !r) {
    append_error(accumulated, r.error().message());
  } else {
    append_error(accumulated,
                 drain_worker_output(slot.pipe.get(), stream, *s.writer.queue, s.shared->retirement_deadline.get()));
  }
  slot.pipe.reset();
}

}  // namespace

Result<void> tear_down(Supervisor& s) {
  WorkerIo& io = s.io;
  std::optional<std::string> accumulated;

  if (s.stop.error) s.failures.report(*s.stop.error);
  s.shared->worker_stopping = true;
  event_writer::retire_stdout(s.writer);
  if (!s.shared->retirement_deadline.set(Clock::now() + std::chrono::milliseconds(100))) {
    throw InvariantViolation("worker transports should retire only once");
  }

  for (ReaderSlot* slot : {&io.sideband_reader, &io.stdout_reader, &io.stderr_reader}) {
    if (slot->started) slot->cancel->cancel();
  }
  if (io.relay_stdin.started) {
    io.relay_stdin.cancel->cancel();
    note_abnormal(accumulated, io.relay_stdin.thread, "relay stdin reader task failed");
  }
  if (io.stdin_writer.started) {
    io.stdin_writer.queue.send(std::nullopt);
    io.stdin_writer.cancel->cancel();
    note_abnormal(accumulated, io.stdin_writer.thread, "worker stdin writer task failed");
  }
  io.stdin_writer.queue.reset();
  if (io.sideband_writer.started) {
    io.sideband_writer.queue.send(std::nullopt);
    io.sideband_writer.cancel->cancel();
    note_abnormal(accumulated, io.sideband_writer.thread, "worker sideband writer task failed");
  }
  io.sideband_writer.queue.reset();
  if (io.sideband_reader.started) {
    note_abnormal(accumulated, io.sideband_reader.thread, "worker sideband reader task failed");
  } else {
    io.sideband_reader.sideband.reset();
  }
  finish_output(s, io.stdout_reader, OutputStream::Stdout, accumulated);
  finish_output(s, io.stderr_reader, OutputStream::Stderr, accumulated);
  if (io.exit_watcher_started) note_abnormal(accumulated, io.exit_watcher, "worker exit watcher task failed");

  auto& events = *s.writer.queue;
  events.enqueue(StdoutClosed{}, EnqueueMode::Supervisor);
  events.enqueue(StderrClosed{}, EnqueueMode::Supervisor);
  std::optional<std::string> first_failure = s.failures.take_first_failure();
  if (first_failure) events.enqueue(Fatal{*first_failure}, EnqueueMode::Supervisor);
  events.enqueue(WorkerSidebandClosed{}, EnqueueMode::Supervisor);
  if (s.stop.wait_status) events.enqueue(exit_event(*s.stop.wait_status), EnqueueMode::Supervisor);

  events.finish();
  append_error(accumulated, event_writer::join(s.writer));
  if (s.stop.error != first_failure) append_error(accumulated, s.stop.error);
  if (accumulated) return fail(std::move(*accumulated));
  return {};
}

}  // namespace tarvick::worker_relay
