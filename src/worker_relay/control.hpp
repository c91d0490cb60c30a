#pragma once
/// What the relay's threads share with its supervisor: the control channel
/// on which they ask it to act, the failure reporter that keeps only a run's
/// first failure, the `worker_stopping` flag, and one cancellation pipe per
/// thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvick::worker_relay {

using Clock = std::chrono::steady_clock;

namespace control {
struct Interrupt {
  std::uint64_t request_id = 0;
};
struct Shutdown {
  Clock::time_point deadline;
  bool announce = false;
};
struct SidebandClosed {};
struct Failure {
  std::string message;
};
struct WorkerExit {
  std::optional<std::string> error;
};
/// The event writer made room for a supervisor event that found none.
struct EventRoom {};
}  // namespace control

/// A request to the supervisor.
using RelayControl =
    std::variant<control::Interrupt, control::Shutdown, control::SidebandClosed, control::Failure, control::WorkerExit,
                 control::EventRoom>;
using ControlChannel = Channel<RelayControl>;
using ControlSender = ControlChannel::Sender;

/// Reports a thread's failure; only the first of a run reaches the supervisor.
class FailureReporter {
 public:
  FailureReporter(ControlSender sender, std::shared_ptr<std::optional<std::string>> first_failure,
                  std::shared_ptr<std::mutex> mutex)
      : sender_(std::move(sender)), first_failure_(std::move(first_failure)), mutex_(std::move(mutex)) {}

  static FailureReporter create(ControlSender sender) {
    return FailureReporter(std::move(sender), std::make_shared<std::optional<std::string>>(),
                           std::make_shared<std::mutex>());
  }

  void report(std::string message) const;
  /// Empties the slot and gives what it held.
  std::optional<std::string> take_first_failure() const;

 private:
  ControlSender sender_;
  std::shared_ptr<std::optional<std::string>> first_failure_;
  std::shared_ptr<std::mutex> mutex_;
};

/// State that the supervisor sets and the threads read.
struct SharedRelayState {
  std::atomic<bool> worker_stopping{false};
  /// Set by the teardown before the signal thread's last sweep.
  std::atomic<bool> worker_reaped{false};
};

/// A thread's wake-up: the thread polls `read_end` beside its data; cancel()
/// closes the write end (once), which the poll reports.
struct CancelPipe {
  UniqueFd read_end;
  std::shared_ptr<std::mutex> slot_mutex;
  std::shared_ptr<UniqueFd> write_end;

  void cancel() const;
};

/// "failed to create {label} cancellation pipe: {error}" on failure.
Result<CancelPipe> create_cancel_pipe(const char* label);

}  // namespace tarvick::worker_relay
