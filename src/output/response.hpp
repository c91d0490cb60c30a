#pragma once
/// A reply being built for one `send` call: its bounded preview, its error
/// mark, and where it goes if the client never receives it. Dropping a reply
/// that still has a target hands it to that target, so it is never lost.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "output/segments.hpp"

namespace tarvick::output {

class WorkerOutput;
class Response;

/// The channel on which an evaluation waits for the fate of its reply: the
/// reply comes back when it was not written, nothing when it was.
using AcknowledgmentChannel = Channel<std::optional<Response>>;

/// Where a reply goes when it is handed back: nowhere, the recovery slot of a
/// session's output, or an evaluation waiting on a channel.
class DeliveryTarget {
 public:
  struct None {};
  struct RecoverySlot {
    std::shared_ptr<WorkerOutput> output;
  };
  struct Acknowledgment {
    AcknowledgmentChannel::Sender sender;
  };

  DeliveryTarget() = default;
  static DeliveryTarget recovery_slot(std::shared_ptr<WorkerOutput> output);
  static DeliveryTarget acknowledgment(AcknowledgmentChannel::Sender sender);

  /// Moving leaves the source without a target.
  DeliveryTarget(DeliveryTarget&& other) noexcept;
  DeliveryTarget& operator=(DeliveryTarget&& other) noexcept;

  bool is_none() const { return std::holds_alternative<None>(value_); }
  bool is_recovery_slot() const { return std::holds_alternative<RecoverySlot>(value_); }
  bool is_acknowledgment() const { return std::holds_alternative<Acknowledgment>(value_); }
  /// Takes the target out, leaving none.
  DeliveryTarget take() { return std::move(*this); }

  const std::variant<None, RecoverySlot, Acknowledgment>& value() const { return value_; }

 private:
  std::variant<None, RecoverySlot, Acknowledgment> value_;
};

class Response {
 public:
  Response() = default;
  Response(Response&& other) noexcept = default;
  /// The reply overwritten is dropped first (and so delivered if targeted).
  Response& operator=(Response&& other) noexcept;
  /// Delivers a reply that still has a target to that target.
  ~Response();

  DeliveryTarget target;
  Preview preview;
  bool is_error = false;
  /// The recorded calls whose results already hold this reply or a part of
  /// it, oldest first: a reply handed back unwritten keeps its call's id,
  /// so that a later reply that gives it again says so in the record.
  std::vector<std::uint64_t> recorded_calls;
};

/// Hands a target-less reply to a target. At an occupied recovery slot the
/// reply is merged after the one already waiting there, on a new line, so
/// both reach the client. Takes the output lock: never call it while holding
/// that lock.
void deliver_response(DeliveryTarget target, Response response);

/// Whether a preview shows anything: a segment other than a cut, or omitted
/// images or notices.
bool is_visible(const Preview& preview);

}  // namespace tarvick::output
