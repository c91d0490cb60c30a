#pragma once
/// The relay's supervisor: what it holds while the worker runs, and the
/// three stages of a run (start the threads, react to requests, tear down).

#include <sys/types.h>

#include <deque>
#include <optional>
#include <string>

#include "common/task.hpp"
#include "sideband/sideband.hpp"
#include "worker_relay/control.hpp"
#include "worker_relay/event_writer/writer.hpp"
#include "worker_relay/threads/threads.hpp"
#include "worker_relay/worker_stop.hpp"

namespace tarvick::worker_relay {

/// A reader thread's slot: not started (the sideband reader's holds its
/// reader; the output pipes are in `WorkerIo::output`), started (it holds the
/// thread and its wake-up), or taken by the teardown.
struct ReaderSlot {
  std::optional<sideband::SidebandReader> sideband;
  std::optional<CancelPipe> cancel;
  Task<> thread;
  bool started = false;
};

template <class Item>
struct WriterSlot {
  typename Channel<Item>::Sender queue;
  std::optional<CancelPipe> cancel;
  Task<> thread;
  bool started = false;
};

/// The worker and the threads that serve it.
struct WorkerIo {
  pid_t pid = -1;
  bool reaped = false;
  WriterSlot<std::optional<std::string>> stdin_writer;
  WriterSlot<std::optional<std::string>> sideband_writer;
  std::shared_ptr<SidebandOutbox> sideband_outbox;
  /// The worker's standard output and error, from the readers' start on.
  std::shared_ptr<WorkerOutput> output;
  ReaderSlot stdout_reader;
  ReaderSlot stderr_reader;
  ReaderSlot relay_stdin;
  ReaderSlot sideband_reader;
  Task<> exit_watcher;
  bool exit_watcher_started = false;
  /// The signal thread's signalfd until it starts, the group keeper it
  /// spares, and the thread.
  UniqueFd signals;
  pid_t keeper = -1;
  std::optional<CancelPipe> signals_cancel;
  Task<> signal_thread;
  bool signals_started = false;

  WorkerIo() = default;
  WorkerIo(WorkerIo&&) = default;
  /// A worker not yet reaped is killed and reaped: this only happens when the
  /// supervisor itself ends abnormally.
  ~WorkerIo();
};

struct Supervisor {
  ControlChannel::Receiver control;
  ControlSender control_sender;
  FailureReporter failures;
  std::shared_ptr<SharedRelayState> shared;
  event_writer::RelayEventWriter writer;
  WorkerIo io;
  StopOutcome stop;
  /// Interrupt results and `shutdown_started` that found no room in the event
  /// queue, in order; sent as the writer makes room, never dropped while the
  /// stream lives.
  std::deque<protocol::RelayEvent> held_back;
};

/// Starts the eight threads in order. On a failure the worker is stopped and
/// false is returned; the teardown follows either way.
bool start_threads(Supervisor& s, sideband::WorkerSideband relay_side, UniqueFd worker_stdin,
                   UniqueFd worker_stdout, UniqueFd worker_stderr);

/// Reacts to requests until the worker is reaped (or reaping failed).
void supervise(Supervisor& s);

/// Stops every thread in order, sends the closing events and gives the run's
/// outcome.
Result<void> tear_down(Supervisor& s);

}  // namespace tarvick::worker_relay
