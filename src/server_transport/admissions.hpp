#pragma once
/// Admission of `send` calls and the ordered delivery of their replies.
///
/// Every `send` is admitted as the transport reads it. It runs at once when
/// no reply is unsettled and nothing is queued; otherwise it queues, and
/// queued calls run one after another in arrival order, each only once the
/// one before it has finished and no admitted reply is unsettled. At most 64
/// calls queue; a refused admission ends the input.
///
/// The reply of a dispatched call is tracked until the write of its answer
/// settles, so that it ends in exactly one place: written to the client (its
/// retained copy is let go), or handed back to its target (the worker
/// client's recovery slot or a waiting evaluation) when the write failed, the
/// client cancelled the request, another request took its id, or admissions
/// closed. Once the write of its answer has begun, the reply waits for that
/// write's outcome, so that it is never handed back while it may still be
/// going out. A cancelled call's answer is withheld unless its write had
/// already begun.
///
/// A client that gives up on a call just as its answer goes out drops the
/// answer and cancels the call afterwards. So the reply of the answer written
/// last is kept until the next `send` is read (or admissions close): a
/// cancellation of that call meanwhile, or while its answer is being written,
/// hands the reply back as a failed write would; the next `send` read lets
/// it go. The window follows the order of the client's own messages, so
/// whether a cancellation counts never depends on timing.
///
/// All the state sits behind one short-held lock; no lock is held while a
/// reply is handed to its target or while waiting.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/message.hpp"
#include "mcp/session.hpp"
#include "output/delivery.hpp"

namespace tarvick::server_transport {

using output::ResponseDelivery;

class ResponseAdmissions;
struct AdmissionNode;
struct ResponseOperation;

/// The request extension by which the transport hands a `send` request's
/// admission to the request handler. A handle: copies share one admission,
/// and when the last goes before dispatch the call is withdrawn from the
/// queue.
class ResponseAdmissionCall {
 public:
  const mcp::RequestId& id() const;
  /// Whether the call was queued behind an unsettled reply.
  bool queued() const;

 private:
  friend class ResponseAdmissions;
  struct State;
  explicit ResponseAdmissionCall(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// How a look at an admitted call, or its wait, ended.
enum class Dispatch {
  /// The call may run; its operation is tracked.
  Dispatched,
  /// Admissions closed (input ended) before it could run.
  Closed,
  /// The call is no longer current: cancelled while queued, or its request
  /// id taken by a later request.
  Withdrawn,
  /// Still queued (only from `try_dispatch`).
  Waiting,
};

/// The answer's link to its operation: the transport finds it among the
/// answer's extensions and asks `begin_write` what to do with the answer.
struct ResponseWriteTicket {
  std::shared_ptr<ResponseOperation> operation;
};

/// The request extension the handler inserts once a `send` is dispatched;
/// the send flow registers its reply's delivery through it.
class ResponseDeliveryCall {
 public:
  /// Hands the reply's delivery to the transport, which settles it by the
  /// write of this request's answer. When the answer will not be written
  /// (cancelled, displaced, admissions closed) the reply goes back to its
  /// target at once. A second registration, or one after the handler
  /// completed, is a broken invariant.
  void register_delivery(ResponseDelivery delivery) const;

 private:
  friend class ResponseOperationGuard;
  ResponseDeliveryCall(std::shared_ptr<ResponseAdmissions> admissions, std::shared_ptr<ResponseOperation> operation)
      : admissions_(std::move(admissions)), operation_(std::move(operation)) {}
  std::shared_ptr<ResponseAdmissions> admissions_;
  std::shared_ptr<ResponseOperation> operation_;
};

/// The request handler's hold on a dispatched call. Completing it lets the
/// transport write and settle the answer; dropping it uncompleted (the
/// handler ended abnormally) hands the retained reply back.
class ResponseOperationGuard {
 public:
  ResponseOperationGuard(ResponseOperationGuard&& other) noexcept = default;
  ResponseOperationGuard& operator=(ResponseOperationGuard&&) = delete;
  ~ResponseOperationGuard();

  ResponseDeliveryCall delivery_call() const { return ResponseDeliveryCall(admissions_, operation_); }
  /// The handler has its outcome: the answer may be written. Returns the
  /// ticket to send with the answer.
  ResponseWriteTicket complete();

 private:
  friend class ResponseAdmissions;
  ResponseOperationGuard(std::shared_ptr<ResponseAdmissions> admissions, std::shared_ptr<ResponseOperation> operation)
      : admissions_(std::move(admissions)), operation_(std::move(operation)) {}
  std::shared_ptr<ResponseAdmissions> admissions_;
  std::shared_ptr<ResponseOperation> operation_;
  bool completed_ = false;
};

/// The write of one tracked answer, owned by the transport until it settles.
/// Dropping it unsettled settles it as failed.
class PendingResponseWrite {
 public:
  PendingResponseWrite(PendingResponseWrite&& other) noexcept;
  PendingResponseWrite& operator=(PendingResponseWrite&&) = delete;
  ~PendingResponseWrite();

  /// The answer was written: the retained reply is let go.
  void settle_written();
  /// The write failed or was abandoned: the retained reply goes back.
  void settle_failed();

 private:
  friend class ResponseAdmissions;
  PendingResponseWrite(std::shared_ptr<ResponseAdmissions> admissions, std::shared_ptr<ResponseOperation> operation)
      : admissions_(std::move(admissions)), operation_(std::move(operation)) {}
  void settle(bool written);
  std::shared_ptr<ResponseAdmissions> admissions_;
  std::shared_ptr<ResponseOperation> operation_;
};

/// What the transport does with an answer it is about to write.
struct AnswerWrite {
  enum class Kind {
    /// Not the answer of a tracked operation: written as it is.
    Untracked,
    /// The answer of a call the client cancelled: not written; its reply
    /// went back to its target.
    Withheld,
    /// Written, and `pending` settled by the outcome.
    Tracked,
  };
  Kind kind = Kind::Untracked;
  std::optional<PendingResponseWrite> pending;
};

struct DispatchOutcome {
  Dispatch dispatch = Dispatch::Waiting;
  /// Present when dispatched.
  std::optional<ResponseOperationGuard> guard;
};

class ResponseAdmissions : public std::enable_shared_from_this<ResponseAdmissions> {
 public:
  /// Calls that can queue at once; a further one is refused.
  static constexpr std::size_t kQueueLimit = 64;

  static std::shared_ptr<ResponseAdmissions> create();

  /// Admits a `send` read with this id; nothing when admissions are closed
  /// or the queue is full, which ends the input.
  std::optional<ResponseAdmissionCall> admit_send(const mcp::RequestId& id);

  /// Looks once whether the call may run, and dispatches it if so.
  DispatchOutcome try_dispatch(const ResponseAdmissionCall& call);
  /// Waits until the call may run, admissions close, or it is withdrawn; the
  /// request's cancellation, checked first at every look, withdraws it too.
  /// Releases the service loop after its first look and before it waits.
  DispatchOutcome wait_for_dispatch(const ResponseAdmissionCall& call, mcp::RequestContext& context);

  /// The client cancelled the request with this id: a queued call is
  /// withdrawn; a dispatched one's answer is withheld and its reply handed
  /// back, or, when its write has begun, handed back once the write settled;
  /// the reply of an answer already written goes back if it is the one kept
  /// since then. Under any other id nothing changes.
  void cancel_admission(const mcp::RequestId& id);
  /// Input ended: no call is admitted or dispatched any more, and every
  /// tracked reply goes back to its target, except one whose answer is being
  /// written: that write settles it. A kept written reply is let go.
  void close_admissions();
  bool closed() const;

  /// The transport is about to write an answer carrying this ticket.
  AnswerWrite begin_write(const ResponseWriteTicket& ticket);

  /// Queued calls' admissions still alive (for tests).
  std::size_t reserved_slots() const;

 private:
  friend class ResponseAdmissionCall;
  friend class ResponseDeliveryCall;
  friend class ResponseOperationGuard;
  friend class PendingResponseWrite;
  struct Settling;
  /// The reply of the answer written last, kept under its request id.
  struct WrittenReply {
    std::string key;
    ResponseDelivery delivery;
  };

  ResponseAdmissions();
  using Lock = std::unique_lock<std::mutex>;

  DispatchOutcome look(Lock& lock, const ResponseAdmissionCall& call);
  bool has_unsettled_response() const;
  bool predecessor_pending(AdmissionNode& node) const;
  void prune_settled();
  bool is_current(const ResponseAdmissionCall& call) const;
  bool is_live(const ResponseOperation& operation) const;
  /// Takes an operation's retained reply, to be handed back or let go.
  void take_delivery(ResponseOperation& operation, bool written, std::vector<Settling>& out);
  /// Lets go of the kept written reply, if any.
  void let_go_written(std::vector<Settling>& out);
  /// Marks an operation finished without a write; its reply goes back,
  /// unless the write of its answer has begun and so settles it.
  void abandon(ResponseOperation& operation, std::vector<Settling>& out);
  /// Unlocks, settles the taken replies, and wakes the waiters. While they
  /// are being settled they count as unsettled, so no queued call runs
  /// before a reply handed back has reached its target.
  void finish(Lock& lock, std::vector<Settling> settling);

  void withdraw(ResponseAdmissionCall::State& call);
  void register_delivery(const std::shared_ptr<ResponseOperation>& operation, ResponseDelivery delivery);
  void complete_operation(const std::shared_ptr<ResponseOperation>& operation, bool success);
  void settle_write(ResponseOperation& operation, bool written);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  /// Live queued admissions; shared with the records, which may outlive
  /// the admissions.
  std::shared_ptr<std::atomic<std::size_t>> slots_;

  // Under `mutex_`.
  std::unordered_map<std::string, std::shared_ptr<ResponseOperation>> operations_;
  std::unordered_map<std::string, std::uint64_t> queue_tokens_;
  std::uint64_t next_token_ = 0;
  std::size_t pending_writes_ = 0;
  std::size_t handing_back_ = 0;
  /// `send` calls read so far.
  std::uint64_t sends_read_ = 0;
  /// Does not count as unsettled: its answer is out.
  std::optional<WrittenReply> written_;
  std::shared_ptr<AdmissionNode> latest_;
  bool closed_ = false;
};

}  // namespace tarvick::server_transport
