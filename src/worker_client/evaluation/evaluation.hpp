#pragma once
/// The server's record of one code cell, from the moment the worker client
/// accepts it until its last reply has been written.
///
/// The `send` that submitted the cell and every later polling `send` meet
/// here: the event dispatcher records what the worker reports (input asked
/// for and received, completion), the cell runner records a failed worker,
/// restart and interrupt settle the record, and each poll learns whether it
/// answers now and with what. A reply whose write to the client failed comes
/// back through its acknowledgment and is returned by the next poll.
///
/// Every operation locks the "worker evaluation state lock"; a holder that
/// ends abnormally poisons it, and later operations refuse with "worker
/// evaluation state lock poisoned" (those that return nothing do nothing).
/// Lock order: this lock before the output tape's lock, never the reverse.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/poison.hpp"
#include "common/timer_queue.hpp"
#include "output/notices.hpp"
#include "output/response.hpp"
#include "output/worker_output.hpp"
#include "transcript/recorder.hpp"

namespace tarvick::worker_client::evaluation {

using Clock = std::chrono::steady_clock;

/// How a completed cell ended; the numbers are the codes callers pass.
enum class CompletionKind : std::uint8_t {
  /// The worker reported completion (or the cell task itself failed).
  Finished = 0,
  /// The worker failed and a replacement started.
  WorkerReplaced = 1,
  /// The worker failed and no replacement could be started.
  ReplacementFailed = 2,
};

/// Running -> Grace -> Completed(Finished); Running -> WorkerFailed ->
/// Completed(WorkerReplaced or ReplacementFailed).
struct Running {};
/// The worker reported completion; output arriving until `deadline` still
/// belongs to the cell.
struct Grace {
  Clock::time_point deadline;
};
/// The worker failed during the cell; its exit notices are on the tape and a
/// replacement is being started.
struct WorkerFailed {};
struct Completed {
  CompletionKind kind;
};
using CompletionState = std::variant<Running, Grace, WorkerFailed, Completed>;

/// Sends bytes of standard input to the worker as one `stdin` command. Fails
/// with "worker relay command writer stopped" once the relay's command writer
/// has ended.
using StdinSender = std::function<Result<void>(std::string data)>;

/// Runs `task` on the worker client's scheduler at `deadline`.
using ScheduleAt = std::function<void(Clock::time_point deadline, std::function<void()> task)>;

/// Schedules on the server's timer thread.
ScheduleAt schedule_on(std::shared_ptr<TimerQueue> timers);

/// How long after an input request (or after stdin written meanwhile) a
/// waiting `send` reports "waiting for stdin".
inline constexpr std::chrono::milliseconds kInputSettleTime{10};
/// How long trailing output is still taken into a completed cell's reply.
inline constexpr std::chrono::milliseconds kCompletionGrace{1};
/// How long a poll waits for the claim of a `send` its client cancelled:
/// that send gives its reply to the transport and lets go at once.
inline constexpr std::chrono::seconds kCancelledClaimLimit{5};

/// Raised once the client cancels the `send` that holds a claim: it will not
/// read that send's answer. Empty when nothing can cancel the send.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;
inline bool is_raised(const CancelFlag& flag) { return flag && flag->load(); }

struct EvaluationState {
  /// The sealed interval that ends the cell's output; set on completion.
  std::optional<std::uint64_t> output_cut;
  /// Tells the fate of the reply handed out last: nothing yet (the write is
  /// pending), an empty message (written), or the reply itself (not written).
  std::optional<output::AcknowledgmentChannel::Receiver> delivery_ack;
  /// Attached when the cell reaches the worker; until then stdin is buffered.
  StdinSender stdin_sender;
  /// A reply the caller gave at creation, merged first into the first reply.
  std::optional<output::Response> prefix_reply;
  /// Output the worker produced while no cell ran, taken at cell start.
  std::optional<output::Response> idle_output;
  /// A reply whose write failed, returned by the next poll.
  std::optional<output::Response> reclaimed_reply;
  /// The reply a restart or interrupt settlement leaves for this record's
  /// waiter.
  std::optional<output::Response> restart_reply;
  /// Stdin accepted before the sender was attached.
  std::string pending_stdin;
  /// Present while the worker waits for input: from this instant on the
  /// waiting `send` answers "waiting for stdin".
  std::optional<Clock::time_point> input_request;
  /// Stdin holding a line feed went out while the worker waited for input:
  /// the line it reads is whole, so it will answer the request however long
  /// that takes, and no poll says it waits for stdin meanwhile.
  bool input_line_sent = false;
  CompletionState completion = Running{};
  /// The completed cell's final reply has been handed out.
  bool reply_taken = false;
  /// The cell was started by a `send` that also carried a control request;
  /// its final reply then ends with "[done]" unless it is an error.
  bool begun_under_control = false;
  /// One `send` holds the poll claim.
  bool polled = false;
  /// Raised when the client cancels the `send` holding the claim.
  CancelFlag claim_cancelled;
  /// A restart or interrupt settlement took the record over; no new poll may
  /// claim it.
  bool superseded = false;
  /// The cell's task handed the cell to the worker.
  bool dispatched = false;
  /// The cell's command is queued to the relay: a signal sent from now on
  /// comes after the cell.
  bool sent = false;
  /// No worker ran when the cell was accepted: until it is dispatched, a
  /// reply says the worker is starting.
  bool waits_for_worker_start = false;
  /// An interrupt came before the cell reached the worker (while the worker
  /// was still starting, when a signal cannot reach the cell).
  bool interrupted_before_dispatch = false;
};

/// A wake-all notification: a waiter reads the generation before it looks at
/// the state, so a change between its look and its wait is not lost.
class ChangeNotice {
 public:
  std::uint64_t generation() const;
  void notify_all();
  /// Waits until the generation moved past `seen` or `deadline` passed; true
  /// when it moved. The largest instant waits without a deadline.
  bool wait_until(std::uint64_t seen, Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

struct Evaluation {
  Evaluation(std::shared_ptr<output::WorkerOutput> tape, ScheduleAt scheduler)
      : output(std::move(tape)), schedule(std::move(scheduler)) {}

  /// The session's output tape.
  const std::shared_ptr<output::WorkerOutput> output;
  /// Where the completion grace runs out.
  const ScheduleAt schedule;
  /// The session recorder and the recorded call the cell belongs to, set
  /// before the record is shared: the cell's raw log is created from them
  /// when the cell reaches the worker. Without them the cell has no log.
  std::shared_ptr<transcript::TranscriptRecorder> recorder;
  std::optional<std::uint64_t> call_id;
  /// The "worker evaluation state lock" and what it guards.
  PoisonableMutex mutex;
  EvaluationState state;
  /// Notified after every change a waiter may care about.
  ChangeNotice changed;
};

inline constexpr std::string_view kStateLockPoisoned = "worker evaluation state lock poisoned";

/// A new record for a cell. `prefix_reply` may be empty; `idle_output` is the
/// output taken when the cell started, if any.
std::shared_ptr<Evaluation> new_evaluation(std::shared_ptr<output::WorkerOutput> output,
                                           output::Response prefix_reply,
                                           std::optional<output::Response> idle_output, bool begun_under_control,
                                           ScheduleAt schedule);

/// The single poll claim of an evaluation; releasing it (on destruction)
/// clears the claim and hands back a restart reply left for it. A `send`
/// holds it until its reply is in the transport's hands, so that a poll that
/// follows finds that reply's fate told.
class PollGuard {
 public:
  explicit PollGuard(std::shared_ptr<Evaluation> evaluation) : evaluation_(std::move(evaluation)) {}
  PollGuard(PollGuard&& other) noexcept = default;
  PollGuard& operator=(PollGuard&& other) noexcept;
  ~PollGuard();

  const std::shared_ptr<Evaluation>& evaluation() const { return evaluation_; }

 private:
  std::shared_ptr<Evaluation> evaluation_;
};

/// Takes the poll claim for a `send` whose client's cancellation raises
/// `cancelled`, refusing with "previous send response delivery is still
/// pending", "evaluation response was already delivered", "session restart
/// began before this send could wait" or "worker evaluation is already being
/// polled". A claim whose `send` was cancelled is waited for first, at most
/// `kCancelledClaimLimit`: its client has moved on to this poll.
Result<PollGuard> claim_poll(const std::shared_ptr<Evaluation>& evaluation, CancelFlag cancelled = {});
/// Clears the claim; a restart reply left for the waiter is dropped, which
/// hands it to its own target.
void release_poll(Evaluation& evaluation);

/// Delivers stdin to the worker, or buffers it until the cell reaches the
/// worker. Written stdin moves an outstanding input request's instant on;
/// stdin with a line feed answers the request.
Result<void> write_stdin(Evaluation& evaluation, std::string data);
/// Attaches the worker's stdin and sends what was buffered as one command.
Result<void> attach_stdin_sender(Evaluation& evaluation, StdinSender sender);

/// The worker was already waiting for input when the cell started.
Result<void> inherit_input_request(Evaluation& evaluation);
/// The worker asks for input: "[input requested: {prompt as JSON}]" goes on
/// the tape and a waiting `send` answers shortly.
Result<void> record_input_requested(Evaluation& evaluation, std::string_view prompt);
/// The worker received (or gave up waiting for) its input.
Result<void> record_input_received(Evaluation& evaluation);
/// Refuses a completion while input is outstanding.
Result<void> ensure_no_input_request(Evaluation& evaluation);

/// The worker reported completion: trailing output is accepted for
/// `kCompletionGrace`, after which the scheduled task completes the cell.
void begin_completion_grace(const std::shared_ptr<Evaluation>& evaluation);
/// Turns a grace that ran out into `Completed(Finished)`, sealing the cell's
/// output; anything else is left as it is.
void finish_completion_grace(Evaluation& evaluation);
/// The worker failed during the cell: the output is sealed, then the exit
/// notices go on the tape, and a replacement is being started.
Result<void> record_worker_failure(Evaluation& evaluation, const output::WorkerExitReport& report);
/// Wraps the failure of an evaluate request as an exit report without exit
/// status, forced to show unless a settlement has taken the record over.
output::WorkerExitReport evaluate_failure_notice(Evaluation& evaluation, std::string message);

/// What a poll finds.
struct PollOutcome {
  enum class Kind {
    Running,
    WaitingForStdin,
    Done,
    WorkerStarting,
    Replaced,
    /// A reply that came back unwritten, whole.
    Reclaimed,
    /// The reply a restart or interrupt settlement left.
    RestartReply,
    /// Nothing to return and no instant to wait for.
    Wait,
    /// Nothing yet; look again after `wait` at the latest.
    WaitAtMost,
    /// The client cancelled the `send` holding the claim: nothing was taken,
    /// and the next poll answers with it.
    Cancelled,
  };
  Kind kind;
  output::Response reply;
  Clock::duration wait{};
};

/// Decides what a poll answers now. With `final` (the caller's time is up)
/// a running cell answers with what it printed so far. A claim whose `send`
/// was cancelled takes nothing.
Result<PollOutcome> poll_progress(Evaluation& evaluation, bool final);

/// Waits until a poll has something to answer, or until `timeout` (counted
/// from the call; any length, the deadline saturates) has passed, and then
/// answers with what there is. A completion grace under way is slept out
/// even after the timeout; a record taken over by a restart keeps waiting for
/// the restart's reply. The client's cancellation of the claim's `send` ends
/// the wait at once (whoever cancels it notifies `changed`). The caller keeps
/// the claim until its reply is handed on.
Result<PollOutcome> wait_for_progress(const PollGuard& claim, Clock::duration timeout);

/// Running or failed-and-being-replaced.
Result<bool> is_running(Evaluation& evaluation);

/// The cell's task is about to hand the cell to the worker: false when an
/// interrupt came first, and the cell must not run.
Result<bool> mark_dispatched(Evaluation& evaluation);
/// The cell's command is queued to the relay.
Result<void> mark_sent(Evaluation& evaluation);
/// An interrupt must reach the worker after the cell it is meant for: a
/// cell not yet dispatched never will be (as `interrupt_before_dispatch`),
/// and one the cell's task is handing over (dispatched, not yet sent, still
/// running) is waited for, at most `limit`.
Result<void> wait_until_sent(Evaluation& evaluation, Clock::duration limit);
/// An interrupt: a cell not yet handed to the worker will not be.
Result<void> interrupt_before_dispatch(Evaluation& evaluation);
/// Whether the worker client may clear the record from its slot: completed,
/// final reply written, nothing unclaimed or claimed.
Result<bool> is_finished(Evaluation& evaluation);

/// What restart and interrupt settlement take over from a record.
struct EvaluationSettlement {
  /// The interval ending the cell's output; only for a completed cell whose
  /// reply was not taken.
  std::optional<std::uint64_t> output_cut;
  std::optional<output::AcknowledgmentChannel::Receiver> delivery_ack;
  std::optional<output::Response> reclaimed_reply;
  std::shared_ptr<Evaluation> evaluation;
  /// The cell had not completed.
  bool still_running = false;
  bool restart = false;
  bool begun_under_control = false;
  bool polled = false;
  /// Only for a completed cell whose reply was not taken.
  std::optional<CompletionKind> completion_kind;
};

/// A restart takes the record over (after sleeping out a completion grace).
Result<EvaluationSettlement> reserve_for_restart(const std::shared_ptr<Evaluation>& evaluation);
/// A cell that follows an interrupt takes over a completed record; a record
/// still running is left as it is (no settlement).
Result<std::optional<EvaluationSettlement>> settle_interrupted(const std::shared_ptr<Evaluation>& evaluation,
                                                               bool restart);

// The following work on a state the caller has locked.

/// The reply body: the tape through `cut`, after the idle output (with
/// "[output produced while idle]" between when both show something), after
/// the prefix reply on a new line. Idle output and prefix reply go into the
/// first reply only.
output::Response merge_pending_output(EvaluationState& state, output::WorkerOutput& output, std::uint64_t cut);
/// Makes a new acknowledgment the reply's target and keeps its receiving end.
void await_delivery(EvaluationState& state, output::Response& response);

/// The fate of the reply handed out last.
enum class DeliveryStanding { Settled, Pending };
/// Reads the acknowledgment without waiting; a reply that came back is kept
/// for the next poll. Fails with "previous send response delivery
/// acknowledgment stopped" when the delivery ended without a word.
Result<DeliveryStanding> reclaim_response(EvaluationState& state);

}  // namespace tarvick::worker_client::evaluation
