#pragma once
// A cell's record on a fresh tape, with its completion grace run by hand and
// its stdin written to a list, and small helpers to read what comes out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "output_fixture.hpp"
#include "render_check.hpp"
#include "common/poison.hpp"
#include "worker_client/evaluation/evaluation.hpp"
#include "output/delivery.hpp"
#include "output/preview.hpp"

namespace tarvick::worker_client::evaluation::testing {

using output::Response;

inline output::Response text_reply(std::string_view text) {
  Response reply;
  output::preview::push_text(reply.preview, text);
  return reply;
}

/// The text a reply renders to; the reply itself is left as it was.
inline std::string rendered(const Response& reply) {
  output::Preview copy = reply.preview;
  return output::testing::text_of(output::preview::render_bounded(copy));
}

template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("<no error>") : result.error().message();
}

/// The message of the broken invariant `action` runs into, or a note that it
/// ran into none.
inline std::string violation_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const InvariantViolation& violation) {
    return violation.what();
  }
  return "<no invariant violation>";
}

/// The client wrote the reply: its acknowledgment says so.
inline void written(Response reply) { output::ResponseDelivery::retain(std::move(reply)).cancel(); }
/// Writing the reply failed: it goes back to its target.
inline void write_failed(Response reply) { output::ResponseDelivery::retain(std::move(reply)).deliver(); }

/// Records every stdin piece the worker would have been sent.
struct StdinLog {
  std::vector<std::string> sent;
  StdinSender sender() {
    return [this](std::string data) -> Result<void> {
      sent.push_back(std::move(data));
      return {};
    };
  }
};

/// A sender whose relay command writer has ended.
inline StdinSender stopped_writer() {
  return [](std::string) -> Result<void> { return fail("worker relay command writer stopped"); };
}

class EvaluationTest : public ::testing::Test {
 public:
  struct Scheduled {
    Clock::time_point deadline;
    std::function<void()> task;
  };

  std::shared_ptr<Evaluation> make(bool begun_under_control = false, Response prefix = {},
                                   std::optional<Response> idle = std::nullopt) {
    return new_evaluation(tape.output, std::move(prefix), std::move(idle), begun_under_control,
                          [this](Clock::time_point deadline, std::function<void()> task) {
                            scheduled.push_back({deadline, std::move(task)});
                          });
  }

  /// Runs the scheduled grace tasks once their deadlines are well past.
  void run_scheduled() {
    std::vector<Scheduled> due = std::move(scheduled);
    scheduled.clear();
    for (Scheduled& item : due) {
      std::this_thread::sleep_until(item.deadline + std::chrono::milliseconds(1));
      item.task();
    }
  }

  /// The worker reported completion and the grace ran out.
  void complete(const std::shared_ptr<Evaluation>& evaluation) {
    ASSERT_TRUE(ensure_no_input_request(*evaluation).has_value());
    begin_completion_grace(evaluation);
    run_scheduled();
    ASSERT_TRUE(std::holds_alternative<Completed>(evaluation->state.completion));
  }

  /// What one polling send finds: it claims, polls, and lets go of its claim.
  Result<PollOutcome> poll_once(const std::shared_ptr<Evaluation>& evaluation, bool final) {
    Result<PollGuard> claim = claim_poll(evaluation);
    if (!claim) return std::unexpected(claim.error());
    return poll_progress(*evaluation, final);
  }

  /// Leaves the record's lock the way a holder that ended abnormally does.
  /// (Real broken invariants are shown to do the same in their own tests.)
  static void poison(Evaluation& evaluation) {
    try {
      auto guard = evaluation.mutex.lock();
      throw InvariantViolation("a holder of the record's lock ended abnormally");
    } catch (const InvariantViolation&) {
    }
  }

  output::testing::OutputFixture tape;
  std::vector<Scheduled> scheduled;
};

}  // namespace tarvick::worker_client::evaluation::testing
