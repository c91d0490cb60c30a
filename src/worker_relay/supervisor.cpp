/*
 * Carries one worker's run through three stages. start_threads hands the threads their inputs and
 * keeps their cancel pipes in WorkerIo; supervise takes requests from the control channel until
 * the worker has been stopped or reaped, and leaves the outcome in s.stop. tear_down must follow
 * even a failed start: it goes by the `started` flags to join the threads that run and to release
 * or drain what the others would have used, then queues the closing events. The stages and most
 * threads share worker_stopping and the event queue.
 */
#include "worker_relay/supervisor.hpp"

#include <signal.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/poison.hpp"
#include "common/process/orphans.hpp"

namespace tarvick::worker_relay {

using event_writer::EnqueueMode;

// The defaulted move copies pid and leaves it set in the source, whose destructor would then stop
// the worker. So pid is filled in only once the WorkerIo is in its final place, as run_relay does.
WorkerIo::~WorkerIo() {
  if (pid > 0 && !reaped) stop_direct_worker(pid, "relay failed while starting worker I/O");
}

namespace {

/// Stops the worker and records how it ended.
void stop_worker(Supervisor& s, std::string_view leading) {
  s.stop = stop_direct_worker(s.io.pid, leading);
  // Set whatever outcome s.stop holds, so the destructor does not try to stop the worker a second
  // time.
  s.io.reaped = true;
}

/// Queues the supervisor's events held back for want of room, in order; false
/// when the event stream can take nothing more. Those that still find no
/// room wait for the writer's EventRoom.
bool send_held_back(Supervisor& s) {
  while (!s.held_back.empty()) {
    switch (s.writer.queue->admit(s.held_back.front(), EnqueueMode::Supervisor)) {
      case event_writer::Admission::Queued:
      case event_writer::Admission::Dropped:
        s.held_back.pop_front();
        break;
      case event_writer::Admission::NoRoom:
        // The event stays at the front, so later ones cannot overtake it; having no room is not a
        // failure.
        return true;
      case event_writer::Admission::Closed:
        return false;
    }
  }
  return true;
}

/// A thread could not be started: the relay fails and the worker goes.
bool start_failed(Supervisor& s, const std::string& message) {
  s.failures.report(message);
  s.shared->worker_stopping = true;
  stop_worker(s, message);
  return false;
}

/// Starts a thread into its slot; a thread that cannot be created is a start
/// failure like any other ("failed to start {role} thread: {error}").
template <class Body>
bool spawn_into(Supervisor& s, Task<>& slot, const char* role, Body body) {
  // The body owns the thread's inputs. If the spawn throws, they are destroyed with it, and the
  // slot's `started` stays false, so the teardown does not join a thread that never ran.
  try {
    slot = Task<>::spawn(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    start_failed(s, fmt::format("failed to start {} thread: {}", role, os_error_text(e.code().value())));
    return false;
  }
}

}  // namespace

// The order matters: the relay stdin reader copies the stdin queue and the outbox made in steps 1
// and 2. Each `started` flag is set only after its spawn succeeded, because the teardown decides
// by it whether to join.
bool start_threads(Supervisor& s, sideband::WorkerSideband relay_side, UniqueFd worker_stdin,
                   UniqueFd worker_stdout, UniqueFd worker_stderr) {
  WorkerIo& io = s.io;
  // Stored before the first step that can fail, so that after an early failure the teardown still
  // finds the output pipes to drain and the sideband reader to release.
  io.output = std::make_shared<WorkerOutput>(std::move(worker_stdout), std::move(worker_stderr));
  io.sideband_reader.sideband.emplace(std::move(relay_side.reader));

  // 1. worker stdin writer
  if (auto r = set_nonblocking(worker_stdin.get()); !r) return start_failed(s, r.error().message());
  {
    auto cancel = create_cancel_pipe("worker stdin");
    if (!cancel) return start_failed(s, cancel.error().message());
    auto [sender, receiver] = StdinChannel::create();
    io.stdin_writer.queue = sender;
    WorkerStdinInputs in{std::move(receiver), s.failures, s.shared, s.writer.queue, std::move(worker_stdin),
                         std::move(cancel->read_end)};
    // The read end has already gone to the thread's inputs; the slot takes the rest for the
    // teardown. The two moves must stay in this order, or the thread would get an emptied
    // descriptor.
    io.stdin_writer.cancel = std::move(*cancel);
    if (!spawn_into(s, io.stdin_writer.thread, "worker stdin writer",
                    [in = std::move(in)]() mutable { write_worker_stdin(std::move(in)); })) {
      return false;
    }
    io.stdin_writer.started = true;
  }
  // 2. worker sideband writer
  {
    auto cancel = create_cancel_pipe("worker sideband writer");
    if (!cancel) return start_failed(s, cancel.error().message());
    auto [sender, receiver] = SidebandChannel::create();
    io.sideband_writer.queue = sender;
    io.sideband_outbox = std::make_shared<SidebandOutbox>(sender, relay_side.writer);
    WorkerSidebandWriterInputs in{std::move(receiver), io.sideband_outbox, s.failures, relay_side.writer, s.shared,
                                  std::move(cancel->read_end)};
    io.sideband_writer.cancel = std::move(*cancel);
    if (!spawn_into(s, io.sideband_writer.thread, "worker sideband writer",
                    [in = std::move(in)]() mutable { write_worker_sideband(std::move(in)); })) {
      return false;
    }
    io.sideband_writer.started = true;
  }
  // 3, 4. worker stdout and stderr readers
  for (auto [slot, stream] : {std::pair{&io.stdout_reader, OutputStream::Stdout},
                              std::pair{&io.stderr_reader, OutputStream::Stderr}}) {
    if (auto r = set_nonblocking(io.output->fd(stream)); !r) return start_failed(s, r.error().message());
    auto cancel = create_cancel_pipe("worker output");
    if (!cancel) return start_failed(s, cancel.error().message());
    WorkerOutputInputs in{s.failures, s.writer.queue, s.shared, io.output, std::move(cancel->read_end), stream};
    slot->cancel = std::move(*cancel);
    if (!spawn_into(s, slot->thread, "worker output reader",
                    [in = std::move(in)]() mutable { read_worker_output(std::move(in)); })) {
      return false;
    }
    slot->started = true;
  }
  // 5. relay stdin reader
  {
    auto cancel = create_cancel_pipe("relay stdin");
    if (!cancel) return start_failed(s, cancel.error().message());
    RelayStdinInputs in{s.failures, s.control_sender, io.sideband_outbox, io.stdin_writer.queue,
                        std::move(cancel->read_end), 0};
    io.relay_stdin.cancel = std::move(*cancel);
    if (!spawn_into(s, io.relay_stdin.thread, "relay stdin reader",
                    [in = std::move(in)]() mutable { read_relay_stdin(std::move(in)); })) {
      return false;
    }
    io.relay_stdin.started = true;
  }
  // 6. worker sideband reader
  {
    auto cancel = create_cancel_pipe("worker sideband");
    if (!cancel) return start_failed(s, cancel.error().message());
    WorkerSidebandReaderInputs in{s.failures, s.control_sender, std::move(*io.sideband_reader.sideband),
                                  s.writer.queue, s.shared, std::move(cancel->read_end), io.output};
    // Moving the reader out leaves the optional engaged, so it is emptied by hand. From here on
    // the thread's inputs own the reader, even if the spawn fails.
    io.sideband_reader.sideband.reset();
    io.sideband_reader.cancel = std::move(*cancel);
    if (!spawn_into(s, io.sideband_reader.thread, "worker sideband reader",
                    [in = std::move(in)]() mutable { read_worker_sideband(std::move(in)); })) {
      return false;
    }
    io.sideband_reader.started = true;
  }
  // 7. worker exit watcher
  if (!spawn_into(s, io.exit_watcher, "worker exit watcher",
                  [control = s.control_sender, pid = io.pid] { watch_worker_exit(control, pid); })) {
    return false;
  }
  io.exit_watcher_started = true;
  // 8. signal thread
  {
    auto cancel = create_cancel_pipe("relay signals");
    if (!cancel) return start_failed(s, cancel.error().message());
    RelaySignalInputs in{std::move(io.signals), std::move(cancel->read_end), io.pid, io.keeper, s.shared};
    io.signals_cancel = std::move(*cancel);
    if (!spawn_into(s, io.signal_thread, "relay signal",
                    [in = std::move(in)]() mutable { handle_relay_signals(std::move(in)); })) {
      return false;
    }
    io.signals_started = true;
  }
  return true;
}

// Waits without limit until a shutdown or a closed sideband sets a deadline; from then on the
// worker has until that moment to end by itself. Each way out has stopped or reaped the worker
// first.
void supervise(Supervisor& s) {
  std::optional<Clock::time_point> deadline;
  for (;;) {
    std::optional<RelayControl> request;
    // A deadline of max() means no limit and takes the untimed wait, just as no deadline does.
    if (deadline && *deadline != Clock::time_point::max()) {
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
      protocol::InterruptResult result{interrupt->request_id, std::nullopt};
      if (int error = signal_worker(s.io.pid, SIGINT); error != 0) {
        result.error = "failed to interrupt worker: " + os_error_text(error);
      }
      // Goes through held_back even when the queue has room, so that results keep their order: if
      // the result of request 7 is still waiting, that of request 8 lines up behind it. A failed
      // signal is told in the result and does not end the run.
      s.held_back.push_back(std::move(result));
      if (!send_held_back(s)) {
        stop_worker(s, "");
        return;
      }
    } else if (std::holds_alternative<control::EventRoom>(*request)) {
      if (!send_held_back(s)) {
        stop_worker(s, "");
        return;
      }
    } else if (auto* shutdown = std::get_if<control::Shutdown>(&*request)) {
      if (shutdown->announce) {
        s.held_back.emplace_back(protocol::ShutdownStarted{});
        if (!send_held_back(s)) {
          stop_worker(s, "");
          return;
        }
      }
      s.shared->worker_stopping = true;
      // An empty item in place of text marks the end of the worker's input. The flag above is set
      // first, so the other threads can see that the worker is stopping before it reacts to either
      // message.
      s.io.stdin_writer.queue.send(std::nullopt);
      s.io.sideband_outbox->post(protocol::ServerMessage(protocol::ShutdownWorker{}));
      // A later shutdown replaces the deadline, whether it is earlier or later than the old one.
      deadline = shutdown->deadline;
    } else if (std::holds_alternative<control::SidebandClosed>(*request)) {
      s.shared->worker_stopping = true;
      // A worker without a sideband gets one second to exit. A deadline set by a shutdown stays,
      // even one of max().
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
        // An exited worker needs no stopping. Reaping it here puts its wait status into s.stop,
        // from which tear_down makes the exit event.
        s.stop = reap_exited_worker(s.io.pid);
        s.io.reaped = true;
      }
      return;
    }
  }
}

namespace {

// Blocks until the thread ends, so a thread that waits on a cancel pipe must be woken before this
// is called.
void note_abnormal(std::optional<std::string>& accumulated, Task<>& thread, const char* text) {
  if (!thread.join()) append_error(accumulated, std::string(text));
}

/// Ends every process of the worker's tree that left its group: the signal
/// thread does it when it runs, so that one thread alone reaps orphans.
void end_orphans(Supervisor& s, std::optional<std::string>& accumulated) {
  WorkerIo& io = s.io;
  // Published before the signal thread is woken, so that its last round can tell whether the
  // worker's pid is still to be spared.
  s.shared->worker_reaped = io.reaped;
  if (io.signals_started) {
    io.signals_cancel->cancel();
    note_abnormal(accumulated, io.signal_thread, "relay signal thread failed");
  } else {
    // The keeper is the relay's own helper and must survive this. An unreaped worker is spared
    // too, so that its exit status is not collected here.
    std::vector<pid_t> spare{io.keeper};
    if (!io.reaped) spare.push_back(io.pid);
    (void)process::end_children(spare);
  }
  // With the tree gone and no thread left to take them, a request to end
  // ends the relay at once again, in whatever the rest of its teardown waits.
  sigset_t ending;
  // Only this thread's mask changes, which is enough for a signal sent to the process. One that is
  // already pending is delivered at the unblocking, so this must come after the orphans are gone.
  sigemptyset(&ending);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, signal);
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

/// The output stream of a reader that never started is drained here.
void finish_output(Supervisor& s, ReaderSlot& slot, OutputStream stream, std::optional<std::string>& accumulated) {
  if (slot.started) {
    slot.cancel->cancel();
    note_abnormal(accumulated, slot.thread, "worker output reader task failed");
    return;
  }
  if (!s.io.output || s.io.output->fd(stream) < 0) return;
  // The start may have failed before this stream was made non-blocking. If the sideband writer
  // could not be started, for example, neither output reader ran and both streams are drained
  // here.
  if (auto r = set_nonblocking(s.io.output->fd(stream)); !r) {
    append_error(accumulated, r.error().message());
  } else {
    append_error(accumulated, drain_worker_output(*s.io.output, stream, *s.writer.queue));
  }
}

}  // namespace

// Failures of the teardown itself gather in `accumulated` and become the result; failures reported
// during the run go to the host as the fatal event.
Result<void> tear_down(Supervisor& s) {
  WorkerIo& io = s.io;
  std::optional<std::string> accumulated;

  if (s.stop.error) s.failures.report(*s.stop.error);
  s.shared->worker_stopping = true;
  // The worker is reaped: what its children left in its group goes too, so
  // the pipes they shared reach their end and no process of its tree stays.
  if (io.reaped) kill_worker_group(io.pid);
  end_orphans(s, accumulated);
  event_writer::retire_stdout(s.writer);

  // All three are woken before any is joined, so they wind down side by side while the threads
  // below are ended.
  for (ReaderSlot* slot : {&io.sideband_reader, &io.stdout_reader, &io.stderr_reader}) {
    if (slot->started) slot->cancel->cancel();
  }
  // This reader feeds both writers, so it ends first; after that it can queue nothing behind their
  // end markers.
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
    io.sideband_outbox->close();
    io.sideband_writer.cancel->cancel();
    note_abnormal(accumulated, io.sideband_writer.thread, "worker sideband writer task failed");
  }
  io.sideband_writer.queue.reset();
  io.sideband_outbox.reset();
  if (io.sideband_reader.started) {
    note_abnormal(accumulated, io.sideband_reader.thread, "worker sideband reader task failed");
  } else {
    // The reader was never handed to a thread, or went with inputs that failed to start; in the
    // second case this does nothing.
    io.sideband_reader.sideband.reset();
  }
  finish_output(s, io.stdout_reader, OutputStream::Stdout, accumulated);
  finish_output(s, io.stderr_reader, OutputStream::Stderr, accumulated);
  if (io.exit_watcher_started) note_abnormal(accumulated, io.exit_watcher, "worker exit watcher task failed");

  // Every reader has ended. Once the host has taken the worker's output (or
  // stalled so long that the rest was dropped), the closing events follow,
  // saying what was lost.
  auto& events = *s.writer.queue;
  event_writer::LostOutput lost = events.wait_output_settled();
  // The result does not matter here: the worker is already stopped, and events held back have to
  // precede the closing ones.
  send_held_back(s);
  events.enqueue(protocol::StdoutClosed{}, EnqueueMode::Closing);
  events.enqueue(protocol::StderrClosed{}, EnqueueMode::Closing);
  std::optional<std::string> first_failure = s.failures.take_first_failure();
  // A copy, because the lost output is added to it while the comparison at the end needs the first
  // failure unchanged. With a stop error "x" and 10 bytes lost, `fatal` names both but
  // first_failure is still "x".
  std::optional<std::string> fatal = first_failure;
  if (lost.any()) {
    append_error(fatal, fmt::format("relay stdout stalled: dropped {} bytes of worker output and {} worker messages",
                                    lost.bytes, lost.messages));
  }
  if (fatal) events.enqueue(event_writer::fatal_event(*fatal), EnqueueMode::Closing);
  events.enqueue(protocol::WorkerSidebandClosed{}, EnqueueMode::Closing);
  // Without a wait status, as when reaping failed, there is no exit event.
  if (s.stop.wait_status) events.enqueue(exit_event(*s.stop.wait_status), EnqueueMode::Closing);

  // Must come before the join, which waits for the writer to end.
  events.finish();
  append_error(accumulated, event_writer::join(s.writer));
  // A stop error that was also the first failure has gone to the host as the fatal event and is
  // not repeated, so by itself it does not make the result an error. If another failure came
  // first, the stop error is added here.
  if (s.stop.error != first_failure) append_error(accumulated, s.stop.error);
  if (accumulated) return fail(std::move(*accumulated));
  return {};
}

}  // namespace tarvick::worker_relay
