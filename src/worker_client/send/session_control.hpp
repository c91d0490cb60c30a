#pragma once
/// A `send` whose `control` is "interrupt" or "restart": it takes session
/// control, interrupts whatever runs or replaces the worker (`restart`), and
/// then hands the cell, stdin or requirements of the same `send` on. A pure
/// interrupt may also overlap a `send` that holds session control.

#include <memory>
#include <optional>
#include <string>

#include "worker_client/client/client.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/send/cell.hpp"
#include "worker_client/send/preparation.hpp"

namespace tarvick::worker_client::send {

struct SessionControlRequest {
  /// False: interrupt.
  bool restart = false;
  std::optional<Cell> cell;
  std::optional<std::string> stdin_text;
  std::optional<Requirements> requirements;
  CallIdentity call;

  bool has_stdin() const { return stdin_text && !stdin_text->empty(); }
  bool interrupt_only() const { return !restart && !cell && !requirements && !has_stdin(); }
};

/// The whole control step, on the blocking pool.
Submission run_session_control(const std::shared_ptr<client::ClientRecord>& client, SessionControlRequest request);

/// A refusal with the error's message, bracketed unless `plain`.
SubmissionRefusal refusal(const Error& error, bool plain = false);
/// `reply` with the worker's recovery slot as the target it goes back to
/// when its write fails.
output::Response with_recovery(const client::ClientRecord& client, output::Response reply);

/// What follows an interrupt: the interrupted evaluation settled (or waited
/// for), then the cell, if any.
Submission submit_cell(const std::shared_ptr<client::ClientRecord>& client,
                       const client::lifecycle::SessionControlGuard& control, SessionControlRequest request);

}  // namespace tarvick::worker_client::send
