#pragma once
/// What a cell submission is given and what it answers: the cell, the call
/// it belongs to, and the three ways a submission ends (a refusal, a
/// finished reply, or an evaluation for the `send` to wait on).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "transcript/recorder.hpp"
#include "worker_client/evaluation/evaluation.hpp"
#include "output/response.hpp"
#include "protocol/payloads.hpp"

namespace tarvick::worker_client::send {

struct Cell {
  protocol::Language language = protocol::Language::R;
  std::string source;
};

/// The call a cell belongs to: its record (both absent when nothing
/// records), and its client's cancellation, which its claims carry.
struct CallIdentity {
  std::shared_ptr<transcript::TranscriptRecorder> recorder;
  std::optional<std::uint64_t> call_id;
  evaluation::CancelFlag cancelled;
};

/// A refusal answered as an error reply: bracketed, or as it is (`plain`).
struct SubmissionRefusal {
  std::string text;
  bool plain = false;
};

/// An evaluation the `send` waits on with its poll claim. With
/// `interrupted_still_active` the `send` carried a cell that was not run
/// because the interrupted evaluation still runs: it waits no time and says
/// so.
struct EvaluationWait {
  evaluation::PollGuard claim;
  bool interrupted_still_active = false;
};

/// A reply here is final: its status, if any, is already appended.
using Submission = std::variant<SubmissionRefusal, output::Response, EvaluationWait>;

}  // namespace tarvick::worker_client::send
