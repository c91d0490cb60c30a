// The worker client record and the small operations on its fields.

#include "worker_client/client/client.hpp"

#include <fmt/format.h>

#include <thread>

#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client::client {

namespace {
/// A detached thread per body, for clients built without the server's pool.
void run_on_own_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// No environment gives false. Every stage but Unavailable counts as true, so a custom worker,
// whose stage starts as Undiscovered, begins with dynamic resolution on.
bool resolves_at_run_time(const std::optional<SessionEnvironment>& environment) {
  return environment && environment->resolver != requirements::ResolverStage::Unavailable;
}
}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// Several read s.environment or s.target before those are moved out at the end, and the
// installation check reads the members no_sandbox and executable, set earlier. Moving a
// declaration in the class can therefore make one of them read a moved-from or unset value.
ClientRecord::ClientRecord(ClientSettings s)
    : environment_present(s.environment.has_value()),
      worker_program(std::move(s.worker_program)),
      worker_arguments(std::move(s.worker_arguments)),
      sandbox_settings(std::move(s.sandbox_settings)),
      relay_program(std::move(s.relay_program)),
      no_sandbox(s.no_sandbox),
      dynamic_environment_resolution(resolves_at_run_time(s.environment)),
      resolution_turned_off(s.resolution_turned_off),
      executable(std::move(s.executable)),
      timers(s.timers ? std::move(s.timers) : std::make_shared<TimerQueue>()),
      environment_services(s.environment_services ? std::move(s.environment_services)
                                                  : std::make_shared<UnavailableEnvironment>()),
      // A target's worker is sandboxed (or not) inside the target, never by
      // the runner here.
      installation_check(no_sandbox || s.target
                             ? nullptr
                             : std::make_shared<sandbox::installation::KeptInstallationCheck>(executable)),
      // The memory of what this server's sandboxed starts protected, here or
      // on its target (whose runner gets it through the launcher).
      repository_ledger(no_sandbox ? nullptr : std::make_shared<sandbox::git_protection::RepositoryLedger>()),
      run_blocking(s.run_blocking ? std::move(s.run_blocking) : BlockingRunner(run_on_own_thread)),
      output(output::new_worker_output()),
      target(std::move(s.target)),
      environment(std::move(s.environment)) {}

std::shared_ptr<ClientRecord> new_shared_state(ClientSettings settings) {
  return std::make_shared<ClientRecord>(std::move(settings));
}

void set_transcript_recorder(ClientRecord& client, std::shared_ptr<transcript::TranscriptRecorder> recorder) {
  // Declared before the guard so that it is destroyed after it: if this was the last reference,
  // the old recorder's destructor runs with the recording lock already released.
  std::shared_ptr<transcript::TranscriptRecorder> released;
  auto guard = client.recording_mutex.lock();
  if (guard.poisoned()) throw InvariantViolation("recording lock");
  released = std::exchange(client.recorder, std::move(recorder));
}

std::shared_ptr<transcript::TranscriptRecorder> transcript_recorder(ClientRecord& client) {
  auto guard = client.recording_mutex.lock();
  if (guard.poisoned()) throw InvariantViolation("recording lock");
  // The shared pointer is copied while the lock is held, so the caller's recorder stays alive even
  // if another one is set right afterwards.
  return client.recorder;
}

Result<EvaluationSlot> lock_evaluation(ClientRecord& client) {
  // The slot owns the guard, so the lock lasts as long as the returned slot does, and the error
  // returns below give it up.
  EvaluationSlot slot(client.evaluation_mutex, client.evaluation);
  if (slot.guard_->poisoned()) return fail(std::string(kEvaluationLockPoisoned));
  if (client.evaluation) {
    Result<bool> finished = evaluation::is_finished(*client.evaluation->second);
    if (!finished) return std::unexpected(finished.error());
    // A finished evaluation is cleared here, on the next lock, so callers that find an entry know
    // it had not finished when checked.
    if (*finished) client.evaluation.reset();
  }
  return slot;
}

Result<std::shared_lock<std::shared_mutex>> share_preparation_lock(ClientRecord& client) {
  std::shared_lock lock(client.preparation_lock, std::try_to_lock);
  if (!lock.owns_lock()) return fail("session is preparing requirements");
  // The share is held until the caller destroys the returned lock; dropping the result at once
  // would protect nothing.
  return lock;
}

// The slot changes only after both calls below succeed. An error from either leaves the worker in
// the slot, so a later call goes through the stop again instead of reporting AlreadyRetired.
Result<SlotStop> stop_worker_in_slot(WorkerSlot& slot) {
  if (std::holds_alternative<WorkerSlot::NotStarted>(slot.state)) return SlotStop{SlotStop::NeverStarted{}};
  if (std::holds_alternative<WorkerSlot::Retired>(slot.state)) return SlotStop{SlotStop::AlreadyRetired{}};
  RelayWorker& worker = *slot.running();
  Result<WorkerOutcome> stopped = stop_relay_worker(worker);
  if (!stopped) return std::unexpected(stopped.error());
  // Read before the slot is retired, because the assignment below destroys the RelayWorker and
  // leaves the worker reference dangling.
  Result<bool> failed = has_recorded_failure(worker.handles);
  if (!failed) return std::unexpected(failed.error());
  slot.state = WorkerSlot::Retired{};
  return SlotStop{SlotStop::Stopped{std::move(*stopped), *failed}};
}

// Keeps the first error in front, so "A" and "B" give "A; additionally failed to stop the worker:
// B".
Error append_stop_failure(Error primary, const Error& failure) {
  return Error(fmt::format("{}; additionally failed to stop the worker: {}", primary.message(), failure.message()));
}

}  // namespace tarvick::worker_client::client
