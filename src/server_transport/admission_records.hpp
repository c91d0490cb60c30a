#pragma once
/// The records behind `ResponseAdmissions`, shared by its two halves
/// (admission and dispatch; delivery and write settlement). Every field is
/// guarded by the admissions' lock unless it says otherwise.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server_transport/admissions.hpp"

namespace tarvick::server_transport {

/// The admission of one queued call. Queued calls form a chain through
/// `previous`, newest last; arrival order lives in the chain, not in the
/// maps.
struct AdmissionNode {
  enum class State : std::uint8_t { Queued, Dispatched, Released, Withdrawn };

  explicit AdmissionNode(std::shared_ptr<std::atomic<std::size_t>> slots) : slots_(std::move(slots)) { ++*slots_; }
  ~AdmissionNode() { --*slots_; }
  AdmissionNode(const AdmissionNode&) = delete;
  AdmissionNode& operator=(const AdmissionNode&) = delete;

  State state = State::Queued;
  /// The call queued just before this one.
  std::shared_ptr<AdmissionNode> previous;

 private:
  /// Each live record occupies one slot of the queue.
  std::shared_ptr<std::atomic<std::size_t>> slots_;
};

/// One dispatched `send`, from dispatch until its answer's write settled.
struct ResponseOperation {
  explicit ResponseOperation(mcp::RequestId request_id) : id(std::move(request_id)) {}

  mcp::RequestId id;
  std::optional<ResponseDelivery> delivery;
  /// The admission it was queued with, released when the operation ends.
  std::shared_ptr<AdmissionNode> admission;
  bool will_be_written = true;
  bool completed = false;
  bool write_begun = false;
  /// The client cancelled it: its answer is withheld.
  bool cancelled = false;
  /// The number of the `send` read that admitted it: while no later one has
  /// been read, a cancellation still reaches its written answer.
  std::uint64_t admitted_as = 0;
  /// The client cancelled it while its answer was being written, before its
  /// next `send`: the reply goes back whatever the write's outcome.
  bool reclaim_after_write = false;
};

/// The operation finished: a dispatched admission becomes released, and the
/// operation lets go of it.
inline void release_admission(ResponseOperation& operation) {
  if (operation.admission && operation.admission->state == AdmissionNode::State::Dispatched) {
    operation.admission->state = AdmissionNode::State::Released;
  }
  operation.admission.reset();
}

struct ResponseAdmissionCall::State {
  State(std::shared_ptr<ResponseAdmissions> owner, mcp::RequestId request_id)
      : admissions(std::move(owner)), id(std::move(request_id)) {}
  /// The last handle gone before dispatch withdraws the call.
  ~State();

  std::shared_ptr<ResponseAdmissions> admissions;
  const mcp::RequestId id;
  /// Its number among the `send` calls read.
  std::uint64_t read_number = 0;
  /// Present only for a queued call.
  std::optional<std::uint64_t> token;
  std::shared_ptr<AdmissionNode> node;
  bool dispatched = false;
};

/// A reply taken from an operation, to be let go (written) or handed back.
struct ResponseAdmissions::Settling {
  ResponseDelivery delivery;
  bool written = false;
};

/// The key of a request id in the maps: a number and a string never meet.
inline std::string id_key(const mcp::RequestId& id) { return id.display(); }

}  // namespace tarvick::server_transport
