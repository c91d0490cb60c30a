#pragma once
/// The worker's process-wide access to the sideband. R calls the worker back
/// from deep inside its own evaluation (console hooks, graphics callbacks,
/// `.Call` routines), where no handle of the worker loop can be passed along;
/// those callers reach the sideband, the failure slot, the queue of deferred
/// server messages and the shutdown flag through the functions here. All of
/// them run on R's thread; the locks guard against re-entry from callbacks.

#include <atomic>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/poison.hpp"
#include "sideband/sideband.hpp"
#include "protocol/messages.hpp"

namespace tarvick::worker_core {

/// Set when `shutdown` arrives during a resolver wait, when standard input
/// ends or hangs up; never cleared. The worker loop stops at its next check.
extern std::atomic<bool> shutdown_requested;

/// True while an SQL cell runs: packages missing then are not resolved on
/// demand.
extern std::atomic<bool> sql_cell;

/// Fills the reader slot, then the writer slot; a filled slot fails with
/// "R worker sideband was already initialized".
Result<void> install_sideband(sideband::SidebandReader reader, sideband::SidebandWriter writer);

/// Whether the reader holds unread bytes, and its descriptor; "R worker
/// sideband reader is not initialized" or "R worker sideband reader lock
/// poisoned" when it cannot be looked at.
struct ReaderState {
  bool buffered;
  int fd;
};
Result<ReaderState> reader_state();

/// One server message from the sideband; "worker sideband read failed: {}"
/// for a read failure.
Result<protocol::ServerMessage> read_server_message();

/// The writer, or nothing before `install_sideband`.
const sideband::SidebandWriter* writer();

/// Keeps `message` when no failure is held; later ones are dropped.
void record_failure(std::string message);
/// Returns and clears the held failure.
std::optional<std::string> take_failure();
/// Whether a failure is held right now.
bool has_failure();
/// Records a copy of `message` and returns it as an error.
Error fail_with(std::string message);

/// Appends a message that arrived during a resolver wait.
Result<void> defer_message(protocol::ServerMessage message);
/// The oldest deferred message, or nothing.
Result<std::optional<protocol::ServerMessage>> take_pending_message();

/// Polls standard input without waiting; a hang-up sets the shutdown flag.
/// Other failures: "worker stdin readiness check failed: {}".
Result<void> check_stdin_hangup();

}  // namespace tarvick::worker_core
