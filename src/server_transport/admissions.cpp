// Admission, queueing and dispatch of `send` calls; cancellation and the
// close of admissions.

#include "server_transport/admissions.hpp"

#include <limits>

#include "common/poison.hpp"
#include "server_transport/admission_records.hpp"

namespace tarvick::server_transport {

const mcp::RequestId& ResponseAdmissionCall::id() const { return state_->id; }
bool ResponseAdmissionCall::queued() const { return state_->token.has_value(); }

ResponseAdmissionCall::State::~State() { admissions->withdraw(*this); }

ResponseAdmissions::ResponseAdmissions() : slots_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::shared_ptr<ResponseAdmissions> ResponseAdmissions::create() {
  return std::shared_ptr<ResponseAdmissions>(new ResponseAdmissions());
}

std::size_t ResponseAdmissions::reserved_slots() const { return slots_->load(); }

bool ResponseAdmissions::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool ResponseAdmissions::has_unsettled_response() const {
  if (pending_writes_ != 0 || handing_back_ != 0) return true;
  for (const auto& [key, operation] : operations_) {
    if (operation->completed || operation->delivery ||
        (operation->admission != nullptr && !operation->will_be_written)) {
      return true;
    }
  }
  return false;
}

void ResponseAdmissions::prune_settled() {
  std::shared_ptr<AdmissionNode> node = latest_;
  while (node != nullptr) {
    switch (node->state) {
      case AdmissionNode::State::Queued: latest_ = std::move(node); return;
      case AdmissionNode::State::Dispatched:
      case AdmissionNode::State::Released: latest_.reset(); return;
      case AdmissionNode::State::Withdrawn: node = node->previous; break;
    }
  }
  latest_.reset();
}

bool ResponseAdmissions::is_current(const ResponseAdmissionCall& call) const {
  const ResponseAdmissionCall::State& state = *call.state_;
  if (state.dispatched) return false;
  if (!state.token) return true;
  auto found = queue_tokens_.find(id_key(state.id));
  return found != queue_tokens_.end() && found->second == *state.token;
}

bool ResponseAdmissions::predecessor_pending(AdmissionNode& node) const {
  for (AdmissionNode* before = node.previous.get(); before != nullptr; before = before->previous.get()) {
    switch (before->state) {
      case AdmissionNode::State::Queued:
      case AdmissionNode::State::Dispatched: return true;
      case AdmissionNode::State::Released: break;
      case AdmissionNode::State::Withdrawn: continue;
    }
    break;
  }
  // Nothing before this call matters any more: let the records go.
  node.previous.reset();
  return false;
}

std::optional<ResponseAdmissionCall> ResponseAdmissions::admit_send(const mcp::RequestId& id) {
  auto state = std::make_shared<ResponseAdmissionCall::State>(shared_from_this(), id);
  Lock lock(mutex_);
  // The client sent its next call: it no longer says it dropped the answer
  // written before it. That reply is let go before this call can run, so
  // the call never finds it pending.
  std::vector<Settling> settling;
  let_go_written(settling);
  prune_settled();
  if (closed_) {
    finish(lock, std::move(settling));
    return std::nullopt;
  }
  state->read_number = ++sends_read_;
  if (has_unsettled_response() || latest_ != nullptr) {
    if (slots_->load() >= kQueueLimit) {
      finish(lock, std::move(settling));
      return std::nullopt;
    }
    auto node = std::make_shared<AdmissionNode>(slots_);
    node->previous = std::move(latest_);
    latest_ = node;
    if (next_token_ == std::numeric_limits<std::uint64_t>::max()) {
      throw InvariantViolation("response admission token space exhausted");
    }
    state->token = next_token_++;
    state->node = std::move(node);
    queue_tokens_[id_key(id)] = *state->token;
  }
  finish(lock, std::move(settling));
  return ResponseAdmissionCall(std::move(state));
}

DispatchOutcome ResponseAdmissions::look(Lock& lock, const ResponseAdmissionCall& call) {
  if (closed_) return {Dispatch::Closed, std::nullopt};
  if (!is_current(call)) return {Dispatch::Withdrawn, std::nullopt};
  ResponseAdmissionCall::State& state = *call.state_;
  if (state.token) {
    if (state.node == nullptr) throw InvariantViolation("queued admission must retain its node");
    if (predecessor_pending(*state.node) || has_unsettled_response()) return {Dispatch::Waiting, std::nullopt};
    queue_tokens_.erase(id_key(state.id));
    state.node->state = AdmissionNode::State::Dispatched;
  }
  state.dispatched = true;
  auto operation = std::make_shared<ResponseOperation>(state.id);
  operation->admitted_as = state.read_number;
  operation->admission = std::move(state.node);
  // A live operation under the same id belongs to an earlier request that
  // reused it; it is displaced and its reply goes back.
  std::vector<Settling> displaced;
  auto [entry, inserted] = operations_.try_emplace(id_key(state.id), operation);
  if (!inserted) {
    abandon(*entry->second, displaced);
    entry->second = operation;
  }
  prune_settled();
  finish(lock, std::move(displaced));
  return {Dispatch::Dispatched, ResponseOperationGuard(shared_from_this(), std::move(operation))};
}

DispatchOutcome ResponseAdmissions::try_dispatch(const ResponseAdmissionCall& call) {
  Lock lock(mutex_);
  return look(lock, call);
}

DispatchOutcome ResponseAdmissions::wait_for_dispatch(const ResponseAdmissionCall& call,
                                                      mcp::RequestContext& context) {
  bool released = false;
  bool watching = false;
  Lock lock(mutex_);
  for (;;) {
    // A cancelled request never runs, even when it could run now.
    if (context.cancellation().raised()) return {Dispatch::Withdrawn, std::nullopt};
    DispatchOutcome outcome = look(lock, call);
    if (outcome.dispatch != Dispatch::Waiting) return outcome;
    if (!released) {
      // The first look saw the session as the call found it; the loop may
      // read on while the call waits.
      lock.unlock();
      context.release_loop();
      released = true;
      lock.lock();
      continue;
    }
    if (!watching) {
      lock.unlock();
      std::weak_ptr<ResponseAdmissions> weak = weak_from_this();
      context.cancellation().on_raise([weak] {
        if (auto self = weak.lock()) {
          // Taking the lock orders the wake after the waiter's look.
          { std::lock_guard wake(self->mutex_); }
          self->changed_.notify_all();
        }
      });
      watching = true;
      lock.lock();
      continue;
    }
    changed_.wait(lock);
  }
}

void ResponseAdmissions::withdraw(ResponseAdmissionCall::State& call) {
  Lock lock(mutex_);
  if (call.node != nullptr && call.node->state == AdmissionNode::State::Queued) {
    call.node->state = AdmissionNode::State::Withdrawn;
  }
  call.node.reset();
  if (call.token && !call.dispatched) {
    auto found = queue_tokens_.find(id_key(call.id));
    if (found != queue_tokens_.end() && found->second == *call.token) queue_tokens_.erase(found);
  }
  prune_settled();
  finish(lock, {});
}

void ResponseAdmissions::cancel_admission(const mcp::RequestId& id) {
  Lock lock(mutex_);
  std::vector<Settling> settling;
  std::string key = id_key(id);
  if (queue_tokens_.erase(key) == 0) {
    auto found = operations_.find(key);
    if (found != operations_.end()) {
      ResponseOperation& operation = *found->second;
      operation.cancelled = true;
      if (!operation.write_begun) {
        operation.will_be_written = false;
        take_delivery(operation, false, settling);
        if (operation.completed) {
          release_admission(operation);
          operations_.erase(found);
        }
      } else if (operation.admitted_as == sends_read_) {
        // The answer may be going out, but the client has dropped it. The
        // reply goes back only once the write settled, never while it may
        // still be on its way.
        operation.reclaim_after_write = true;
      }
    } else if (written_ && written_->key == key) {
      // The answer went out, and the client dropped it.
      settling.push_back(Settling{std::move(written_->delivery), false});
      written_.reset();
    }
  }
  prune_settled();
  finish(lock, std::move(settling));
}

void ResponseAdmissions::close_admissions() {
  Lock lock(mutex_);
  closed_ = true;
  std::vector<Settling> settling;
  for (auto& [key, operation] : operations_) abandon(*operation, settling);
  operations_.clear();
  let_go_written(settling);
  queue_tokens_.clear();
  latest_.reset();
  finish(lock, std::move(settling));
}

}  // namespace tarvick::server_transport
