#pragma once
/// What a backend (Docker, Docker Sandbox) supplies to the owner loop: the
/// creation of its one owned target, the identity the owner greets with,
/// the transport command that runs the in-target launcher, and the
/// retirement that removes the target and confirms it by listing. The
/// backend keeps its guard of what it created; the loop only calls it.

#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "common/process/backend_command.hpp"
#include "common/process/command.hpp"
#include "launch_protocol/records.hpp"

namespace tarvick::target_owner {

class ContainerBackend {
 public:
  virtual ~ContainerBackend() = default;

  /// The target kind in messages: "Docker", "Docker Sandbox".
  virtual std::string_view label() const = 0;

  /// How long the server waits for this kind's owner to retire (the kind's
  /// row): the end of a frame that the run's cancellation cut is written
  /// within it.
  virtual std::chrono::milliseconds retirement_wait() const = 0;

  /// Creates the owned target, ended early by `cancellation`. Whatever was
  /// created is recorded in the backend's guard as soon as it is known, so
  /// a retirement after a failed creation still finds it.
  virtual Result<void> create(const process::CancellationPipe& cancellation) = 0;

  /// The owner's greeting: protocol and build with the created identity.
  virtual launch_protocol::Hello greeting() const = 0;

  /// The command that runs the in-target launcher with the server's input
  /// and the launch stream on its standard streams.
  virtual tarvick::process::Command transport_command() const = 0;

  /// Removes the owned target and confirms it; runs on every path that
  /// reached the creation, and is never stopped by the loop's cancellation.
  virtual Result<void> retire() = 0;

  /// The end of the guard (Docker: one more retirement when none ran).
  virtual void release() = 0;
};

/// The standard streams an owner works on: the server's input (relay
/// commands after the request) and the launch stream it writes. Never read
/// by anything but the forwarder; the loop's threads hold copies.
struct OwnerStreams {
  int input_fd = 0;
  int output_fd = 1;
};

}  // namespace tarvick::target_owner
