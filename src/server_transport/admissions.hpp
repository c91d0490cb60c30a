#pragma once
/// Admission of `send` calls: the transport asks before it hands a `send`
/// request on, tells of cancellations and of the end of input, and the
/// request handler waits here until its call may run. `OpenAdmissions`
/// admits every call at once; ordered delivery of replies plugs in behind the
/// same interface.

#include <atomic>
#include <memory>
#include <optional>

#include "mcp/message.hpp"
#include "mcp/session.hpp"

namespace tarvick::server_transport {

/// The request extension by which the transport hands a `send` request's
/// admission to the request handler.
struct ResponseAdmissionCall {
  mcp::RequestId id;
};

/// How the wait of an admitted call ended.
enum class Dispatch {
  /// The call may run.
  Dispatched,
  /// Admissions closed (input ended) before it could run.
  Closed,
  /// The admission is no longer current (cancelled while queued).
  Withdrawn,
};

class Admissions {
 public:
  virtual ~Admissions() = default;
  /// Admits a `send` call; nothing refuses it, which ends the input.
  virtual std::optional<ResponseAdmissionCall> admit_send(const mcp::RequestId& id) = 0;
  /// The client cancelled the request with this id.
  virtual void cancel_admission(const mcp::RequestId& id) = 0;
  /// Input ended: no call is admitted any more.
  virtual void close_admissions() = 0;
  virtual bool closed() const = 0;
  /// Waits until the call may run; a cancellation raised first wins. An
  /// implementation that has to wait releases the service loop
  /// (`context.release_loop()`) after its first look at the state and before
  /// it waits.
  virtual Dispatch wait_for_dispatch(const ResponseAdmissionCall& call, mcp::RequestContext& context) = 0;
};

/// Admits every `send` at once and dispatches it at once while input lasts.
class OpenAdmissions final : public Admissions {
 public:
  std::optional<ResponseAdmissionCall> admit_send(const mcp::RequestId& id) override;
  void cancel_admission(const mcp::RequestId&) override {}
  void close_admissions() override { closed_ = true; }
  bool closed() const override { return closed_; }
  Dispatch wait_for_dispatch(const ResponseAdmissionCall& call, mcp::RequestContext& context) override;

 private:
  std::atomic<bool> closed_ = false;
};

}  // namespace tarvick::server_transport
