#pragma once
// Drives `ResponseAdmissions` through named calls, one event at a time, and
// follows where each registered reply ends: every reply has an
// acknowledgment channel of its own, which receives nothing when the reply
// was written and the reply itself when it was handed back.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_transport/admissions.hpp"

namespace tarvick::server_transport {

/// Where a reply ended.
enum class Fate { Nowhere, Written, HandedBack, Twice };

inline std::string_view fate_name(Fate fate) {
  switch (fate) {
    case Fate::Nowhere: return "nowhere";
    case Fate::Written: return "written";
    case Fate::HandedBack: return "handed back";
    case Fate::Twice: return "in two places";
  }
  return "?";
}

class AdmissionScript {
 public:
  struct Call {
    mcp::RequestId id{0};
    std::optional<ResponseAdmissionCall> admission;
    std::optional<ResponseOperationGuard> guard;
    std::optional<ResponseWriteTicket> ticket;
    std::optional<PendingResponseWrite> pending;
    std::optional<output::AcknowledgmentChannel::Receiver> reply;
    std::optional<Fate> fate;
  };

  std::shared_ptr<ResponseAdmissions> admissions = ResponseAdmissions::create();
  std::map<std::string, Call> calls;

  /// Admits `name` under `id`; false when refused.
  bool admit(const std::string& name, std::int64_t id) {
    Call& call = calls[name];
    call.id = mcp::RequestId(id);
    call.admission = admissions->admit_send(call.id);
    return call.admission.has_value();
  }
  bool queued(const std::string& name) { return calls.at(name).admission->queued(); }

  Dispatch dispatch(const std::string& name) {
    Call& call = calls.at(name);
    DispatchOutcome outcome = admissions->try_dispatch(*call.admission);
    if (outcome.guard) call.guard.emplace(std::move(*outcome.guard));
    return outcome.dispatch;
  }

  /// The send flow finished the call's reply and registers it.
  void register_reply(const std::string& name) {
    Call& call = calls.at(name);
    auto [sender, receiver] = output::AcknowledgmentChannel::create();
    call.reply.emplace(std::move(receiver));
    call.guard->delivery_call().register_delivery(
        output::ResponseDelivery(output::DeliveryTarget::acknowledgment(std::move(sender)), output::Response()));
  }

  void complete(const std::string& name) {
    Call& call = calls.at(name);
    call.ticket = call.guard->complete();
  }

  AnswerWrite::Kind begin_write(const std::string& name) {
    Call& call = calls.at(name);
    AnswerWrite write = admissions->begin_write(*call.ticket);
    if (write.pending) call.pending.emplace(std::move(*write.pending));
    return write.kind;
  }

  void settle(const std::string& name, bool written) {
    Call& call = calls.at(name);
    if (written) {
      call.pending->settle_written();
    } else {
      call.pending->settle_failed();
    }
    call.pending.reset();
  }

  void cancel(std::int64_t id) { admissions->cancel_admission(mcp::RequestId(id)); }
  void close() { admissions->close_admissions(); }
  /// The request ended: its admission handle goes.
  void drop_admission(const std::string& name) { calls.at(name).admission.reset(); }
  /// The handler ended abnormally after dispatch.
  void drop_guard(const std::string& name) { calls.at(name).guard.reset(); }
  void drop_pending(const std::string& name) { calls.at(name).pending.reset(); }

  /// Where the call's reply has ended so far.
  Fate fate(const std::string& name) {
    Call& call = calls.at(name);
    if (!call.reply) return Fate::Nowhere;
    for (;;) {
      std::optional<std::optional<output::Response>> item;
      if (call.reply->try_receive(item) != output::AcknowledgmentChannel::Outcome::Item) break;
      Fate now = item->has_value() ? Fate::HandedBack : Fate::Written;
      call.fate = call.fate ? Fate::Twice : now;
    }
    return call.fate.value_or(Fate::Nowhere);
  }

  /// Ends everything the way the server does: input closes, every handle
  /// goes.
  void end() {
    close();
    for (auto& [name, call] : calls) {
      call.pending.reset();
      call.guard.reset();
      call.admission.reset();
    }
  }
};

}  // namespace tarvick::server_transport
