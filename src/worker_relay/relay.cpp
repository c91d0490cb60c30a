#include "worker_relay/relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>
#include <sys/signalfd.h>

#include <array>
#include <cerrno>

#include "common/io_error.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/command.hpp"
#include "common/process/group_keeper.hpp"
#include "common/process/oom_preference.hpp"
#include "common/process/orphans.hpp"
#include "sideband/environment.hpp"
#include "worker_relay/supervisor.hpp"

namespace tarvick::worker_relay {

namespace {

/// A failure after the event writer exists and before any thread runs: the
/// host gets it as `fatal`, and the writer's own failure is appended.
Error fail_startup(event_writer::RelayEventWriter& writer, std::string message) {
  event_writer::retire_stdout(writer);
  writer.queue->enqueue(event_writer::fatal_event(message), event_writer::EnqueueMode::Closing);
  writer.queue->finish();
  std::optional<std::string> accumulated = std::move(message);
  append_error(accumulated, event_writer::join(writer));
  return Error(std::move(*accumulated));
}

/// Pipe A carries messages to the worker, pipe B back; the worker inherits
/// A's read end and B's write end.
struct SidebandPipes {
  UniqueFd worker_read;
  UniqueFd worker_write;
  sideband::WorkerSideband relay_side;
};

IoResult<SidebandPipes> create_sideband() {
  auto to_worker = make_pipe();
  if (!to_worker) return std::unexpected(to_worker.error());
  auto from_worker = make_pipe();
  if (!from_worker) return std::unexpected(from_worker.error());
  if (auto r = sideband::set_close_on_exec(to_worker->read_end.get(), false); !r) return std::unexpected(r.error());
  if (auto r = sideband::set_close_on_exec(from_worker->write_end.get(), false); !r) return std::unexpected(r.error());
  auto relay_side =
      sideband::WorkerSideband::from_descriptors(std::move(from_worker->read_end), std::move(to_worker->write_end));
  if (!relay_side) return std::unexpected(relay_side.error());
  return SidebandPipes{std::move(to_worker->read_end), std::move(from_worker->write_end), std::move(*relay_side)};
}

/// The relay's signals are taken by its signal thread: blocked in every
/// thread from the start (the threads inherit the mask), unblocked again in
/// the worker, and in the relay itself once nothing of the worker is left.
class RelaySignalMask {
 public:
  RelaySignalMask() {
    sigset_t set = relay_signals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~RelaySignalMask() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  RelaySignalMask(const RelaySignalMask&) = delete;
  RelaySignalMask& operator=(const RelaySignalMask&) = delete;

  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_{};
};

}  // namespace

Result<void> run_relay(const std::vector<std::string>& command) {
  if (command.empty()) return fail("worker relay command must include an executable");

  // Whatever of the worker's tree leaves its process group (a `setsid`, a
  // double fork) is handed to the relay when its parent dies, not to init,
  // so that the relay can end it with the rest.
  if (int error = process::become_subreaper(); error != 0) {
    return fail("failed to make the worker relay a subreaper: " + os_error_text(error));
  }
  RelaySignalMask mask;

  auto [control_sender, control_receiver] = ControlChannel::create();
  auto writer = event_writer::start(control_sender);
  if (!writer) return std::unexpected(writer.error());
  FailureReporter failures = FailureReporter::create(control_sender);
  auto shared = std::make_shared<SharedRelayState>();

  auto sideband = create_sideband();
  if (!sideband) {
    return std::unexpected(fail_startup(*writer, "failed to create worker sideband: " + sideband.error().message()));
  }

  process::Command worker(command[0]);
  for (std::size_t i = 1; i < command.size(); ++i) worker.arg(command[i]);
  worker.stdin_mode = worker.stdout_mode = worker.stderr_mode = process::Stdio::Pipe;
  worker.env(sideband::kReadFdVariable, std::to_string(sideband->worker_read.get()));
  worker.env(sideband::kWriteFdVariable, std::to_string(sideband->worker_write.get()));
  // The worker leads a process group of its own, so that interrupts and
  // stops reach the programs it starts too, and it dies with the relay.
  worker.new_process_group = true;
  worker.parent_death_signal = SIGKILL;
  // Nothing of the relay's parent reaches the worker but the sideband.
  worker.pre_exec.push_back([keep = std::array{sideband->worker_read.get(), sideband->worker_write.get()}] {
    return process::close_inherited_pre_exec_except(keep);
  });
  // The worker (and whatever it starts, which inherits the setting) is the
  // kernel's first choice when memory runs out: a cell that exhausts memory
  // ends its own worker, not the relay or the server, and the session
  // reports it and starts a new one. A relay that holds CAP_SYS_RESOURCE
  // (without the sandbox, as root) makes that the worker's floor, and the
  // worker gives the capability up so that no cell can lower it again. In
  // the sandbox the process that started the sandbox has set the value, and
  // /proc there takes no write from anyone.
  worker.pre_exec.push_back(process::oom_preference_step());
  worker.pre_exec.push_back(process::resource_override_step());
  worker.pre_exec.push_back([previous = mask.previous()] { return pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
  auto child = process::spawn(worker);
  sideband->worker_read.reset();
  sideband->worker_write.reset();
  if (!child) {
    return std::unexpected(fail_startup(*writer, "failed to launch worker: " + child.error().message()));
  }

  // Even a relay killed with SIGKILL, which runs no handler, must not leave
  // the worker's children behind.
  auto keeper = process::GroupKeeper::start(child->pid);
  if (!keeper) {
    stop_direct_worker(child->pid, "");
    return std::unexpected(
        fail_startup(*writer, "failed to start the worker's process group keeper: " + keeper.error().message()));
  }

  // Made last, so that the worker's descriptors keep their numbers; signals
  // that came before it are pending and read all the same.
  const sigset_t taken = relay_signals();
  UniqueFd signals(::signalfd(-1, &taken, SFD_CLOEXEC));
  if (!signals) {
    stop_direct_worker(child->pid, "");
    return std::unexpected(
        fail_startup(*writer, "failed to create the worker relay's signal descriptor: " + os_error_text(errno)));
  }

  Supervisor s{std::move(control_receiver), std::move(control_sender), failures, shared, std::move(*writer), {}, {}, {}};
  s.io.pid = child->pid;
  s.io.keeper = keeper->pid();
  s.io.signals = std::move(signals);
  if (start_threads(s, std::move(sideband->relay_side), std::move(child->stdin_pipe), std::move(child->stdout_pipe),
                    std::move(child->stderr_pipe))) {
    supervise(s);
  }
  return tear_down(s);
}

}  // namespace tarvick::worker_relay
