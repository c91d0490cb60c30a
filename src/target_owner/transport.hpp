#pragma once
/// The transport run of an owner: the backend's attach or exec command that
/// runs the in-target launcher. The forwarder hands the launcher its
/// bootstrap frame and then everything the server writes; the re-framer
/// reads the launcher's launch stream, checks it, and writes it again as
/// the owner's own, opened by the owner's greeting. The transport's exit,
/// the re-framer's end or a cancellation ends the run; the transport's
/// process group is killed then.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/process/backend_command.hpp"
#include "common/process/command.hpp"
#include "launch_protocol/records.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_owner/backend.hpp"

namespace tarvick::target_owner {

/// Keeps the owner's launch stream whole: each frame is written under the
/// lock, and once the loop closes the fence (before its own report) nothing
/// more is written, even by a re-framer that was let go unjoined. A frame
/// that the run's cancellation cut is handed to the report, which completes
/// it before it begins.
class OutputFence {
 public:
  /// Runs `write_frame` with the stream's unfinished frame under the lock
  /// unless closed; false when closed.
  template <class Write>
  bool write(Write&& write_frame) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    write_frame(unfinished_);
    return true;
  }
  /// Closes the fence; what the stream still owes of a cut frame.
  launch_protocol::UnfinishedFrame close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::move(unfinished_);
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  launch_protocol::UnfinishedFrame unfinished_;
};

/// Runs the transport to its end. Failures: "cannot execute target
/// transport: {}", "target execution transport did not exit", the
/// re-framer's error ("unexpected stdout in {label} launch protocol: {}",
/// the launch stream reader's texts), and "target execution transport
/// exited with {status}". Cancels `cancellation` before it returns.
Result<void> run_transport(tarvick::process::Command command, const launch_protocol::Bootstrap& bootstrap,
                           const launch_protocol::Hello& hello, std::string_view label,
                           const process::CancellationPipe& cancellation, const OwnerStreams& streams,
                           const std::shared_ptr<OutputFence>& fence);

}  // namespace tarvick::target_owner
