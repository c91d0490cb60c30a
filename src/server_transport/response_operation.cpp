// The life of a dispatched `send` after dispatch: its reply's registration,
// the handler's completion, and the write of its answer with the settlement
// that lets the reply go or hands it back.

#include "common/poison.hpp"
#include "server_transport/admission_records.hpp"
#include "server_transport/admissions.hpp"

namespace tarvick::server_transport {

void ResponseAdmissions::finish(Lock& lock, std::vector<Settling> settling) {
  std::size_t count = settling.size();
  handing_back_ += count;
  lock.unlock();
  if (count != 0) {
    for (Settling& item : settling) {
      if (item.written) {
        item.delivery.cancel();
      } else {
        item.delivery.deliver();
      }
    }
    settling.clear();
    lock.lock();
    handing_back_ -= count;
    lock.unlock();
  }
  changed_.notify_all();
}

bool ResponseAdmissions::is_live(const ResponseOperation& operation) const {
  auto found = operations_.find(id_key(operation.id));
  return found != operations_.end() && found->second.get() == &operation;
}

void ResponseAdmissions::take_delivery(ResponseOperation& operation, bool written, std::vector<Settling>& out) {
  if (!operation.delivery) return;
  out.push_back(Settling{std::move(*operation.delivery), written});
  operation.delivery.reset();
}

void ResponseAdmissions::let_go_written(std::vector<Settling>& out) {
  if (!written_) return;
  out.push_back(Settling{std::move(written_->delivery), true});
  written_.reset();
}

void ResponseAdmissions::abandon(ResponseOperation& operation, std::vector<Settling>& out) {
  operation.completed = true;
  operation.will_be_written = false;
  release_admission(operation);
  // A write already under way may have put the answer out whole; its own
  // outcome settles the reply, which goes back only if that write failed or
  // the client said it dropped the answer.
  if (!operation.write_begun) take_delivery(operation, false, out);
}

void ResponseDeliveryCall::register_delivery(ResponseDelivery delivery) const {
  admissions_->register_delivery(operation_, std::move(delivery));
}

void ResponseAdmissions::register_delivery(const std::shared_ptr<ResponseOperation>& operation,
                                           ResponseDelivery delivery) {
  Lock lock(mutex_);
  if (!is_live(*operation) || !operation->will_be_written) {
    // Its answer will not be written: the reply goes back at once.
    std::vector<Settling> settling;
    settling.push_back(Settling{std::move(delivery), false});
    finish(lock, std::move(settling));
    return;
  }
  if (operation->completed) throw InvariantViolation("response delivery must register before operation completion");
  if (operation->delivery) throw InvariantViolation("a response can register only one delivery acknowledgment");
  operation->delivery.emplace(std::move(delivery));
}

ResponseOperationGuard::~ResponseOperationGuard() {
  if (operation_ != nullptr && !completed_) admissions_->complete_operation(operation_, false);
}

ResponseWriteTicket ResponseOperationGuard::complete() {
  if (completed_) throw InvariantViolation("a response operation can complete only once");
  completed_ = true;
  admissions_->complete_operation(operation_, true);
  return ResponseWriteTicket{operation_};
}

void ResponseAdmissions::complete_operation(const std::shared_ptr<ResponseOperation>& operation, bool success) {
  Lock lock(mutex_);
  // Closed, cancelled after completion, or displaced: nothing is left to do.
  if (!is_live(*operation)) return;
  std::vector<Settling> settling;
  if (success) {
    if (operation->completed) throw InvariantViolation("a response operation can complete only once");
    operation->completed = true;
    if (operation->will_be_written) return;
    release_admission(*operation);
    take_delivery(*operation, false, settling);
  } else {
    abandon(*operation, settling);
  }
  operations_.erase(id_key(operation->id));
  prune_settled();
  finish(lock, std::move(settling));
}

AnswerWrite ResponseAdmissions::begin_write(const ResponseWriteTicket& ticket) {
  std::lock_guard lock(mutex_);
  ResponseOperation& operation = *ticket.operation;
  if (!is_live(operation) || operation.write_begun) {
    return AnswerWrite{operation.cancelled ? AnswerWrite::Kind::Withheld : AnswerWrite::Kind::Untracked,
                       std::nullopt};
  }
  if (!operation.completed) throw InvariantViolation("response writing must follow operation completion");
  operation.write_begun = true;
  ++pending_writes_;
  return AnswerWrite{AnswerWrite::Kind::Tracked, PendingResponseWrite(shared_from_this(), ticket.operation)};
}

PendingResponseWrite::PendingResponseWrite(PendingResponseWrite&& other) noexcept
    : admissions_(std::move(other.admissions_)), operation_(std::move(other.operation_)) {}

PendingResponseWrite::~PendingResponseWrite() { settle(false); }

void PendingResponseWrite::settle_written() { settle(true); }
void PendingResponseWrite::settle_failed() { settle(false); }

void PendingResponseWrite::settle(bool written) {
  // Once only: the first settlement takes the operation.
  std::shared_ptr<ResponseOperation> operation = std::move(operation_);
  if (operation == nullptr) return;
  admissions_->settle_write(*operation, written);
}

void ResponseAdmissions::settle_write(ResponseOperation& operation, bool written) {
  Lock lock(mutex_);
  std::vector<Settling> settling;
  if (is_live(operation)) operations_.erase(id_key(operation.id));
  operation.will_be_written = false;
  release_admission(operation);
  if (written && operation.reclaim_after_write) {
    // Cancelled while it was being written: the client dropped the answer.
    take_delivery(operation, false, settling);
  } else if (written && operation.delivery && !closed_ && operation.admitted_as == sends_read_) {
    // The client may still drop this answer and say so before its next
    // call; until then the reply is kept, and the one kept before it goes.
    let_go_written(settling);
    written_.emplace(WrittenReply{id_key(operation.id), std::move(*operation.delivery)});
    operation.delivery.reset();
  } else {
    take_delivery(operation, written, settling);
  }
  prune_settled();
  if (pending_writes_ == 0) throw InvariantViolation("a response write must be pending before it settles");
  --pending_writes_;
  finish(lock, std::move(settling));
}

}  // namespace tarvick::server_transport
