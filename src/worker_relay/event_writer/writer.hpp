#pragma once
/// The thread that owns the relay's standard output and writes the queued
/// event lines to it. When standard output is a pipe or socket it is written
/// in non-blocking mode, so that once it is retired a host that stops reading
/// can be noticed (see StallLimits); its earlier mode is restored when the
/// writer ends.

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/task.hpp"
#include "worker_relay/control.hpp"
#include "worker_relay/event_writer/queue.hpp"

namespace tarvick::worker_relay::event_writer {

/// The supervisor's handle of the writer thread.
class RelayEventWriter {
 public:
  std::shared_ptr<RelayEventQueue> queue;

  /// Whether standard output was switched to non-blocking mode.
  bool stdout_nonblocking() const { return stdout_nonblocking_; }

 private:
  friend Result<RelayEventWriter> start(ControlSender control, int stdout_fd, StallLimits stall);
  friend void retire_stdout(RelayEventWriter& writer);
  friend std::optional<std::string> join(RelayEventWriter& writer);
  Task<std::optional<std::string>> thread_;
  UniqueFd wake_write_;
  bool stdout_nonblocking_ = false;
};

/// Starts the writer on a duplicate of `stdout_fd` (standard output in the
/// relay). Failures: "failed to create relay stdout wake pipe: {}",
/// "failed to configure relay stdout: {}".
Result<RelayEventWriter> start(ControlSender control, int stdout_fd = 1, StallLimits stall = {});

/// From now on a host that stops reading a non-blocking standard output is
/// noticed (see StallLimits); wakes a writer waiting for room.
void retire_stdout(RelayEventWriter& writer);

/// Waits for the writer: its failure, "relay event writer task failed" when
/// it ended abnormally, or nothing.
std::optional<std::string> join(RelayEventWriter& writer);

}  // namespace tarvick::worker_relay::event_writer
