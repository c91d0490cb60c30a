#pragma once
/// The server's handle of one SSH preparation session and the requests made
/// through it. A request checks that the session is not broken, takes the
/// next id, makes sure its `Run` can be sent, hands it to the owner, has its
/// control admitted by the worker client (so that session controls reach the
/// host's running operation), waits for the host's completion and decodes
/// the result. A result that does not decode breaks the session: every later
/// request fails with the same text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/failure_latch.hpp"
#include "common/operation_control.hpp"
#include "ssh/preparation/client/owner.hpp"
#include "ssh/preparation/messages.hpp"

namespace tarvick::ssh::preparation::client {

/// The shared handle of one session.
struct SshPreparationClient {
  EventSender events;
  /// The session's failure record, the `SshSession`'s own.
  std::shared_ptr<FailureLatch> state;
  /// The next request id; 0 is the discovery.
  std::atomic<std::uint64_t> next_id{1};
  /// Set by the first shutdown.
  std::atomic<bool> closed{false};
  /// Ready once the owner thread has ended: `ssh` reaped and its threads
  /// joined. Invalid for a client made without a session (tests).
  std::shared_future<void> owner_done;
};

/// Registers a request's control as the worker's active operation, or
/// refuses with a message.
using Admission = std::function<Result<void>(const SharedOperationControl&)>;

/// A control slot of the caller: after the request it tells how the
/// operation ended.
using ControlSlot = std::optional<SharedOperationControl>;

/// The generic request cycle: the result's JSON value, or a message.
/// `slot`, when given, receives the request's control.
Result<json::Value> run_request(SshPreparationClient& client, Operation operation, const Admission& admit,
                                ControlSlot* slot);

/// The five instances, each decoding its result; a value of the wrong shape
/// fails with "invalid remote preparation result: {}" and breaks the session.
Result<std::string> request_python_version(SshPreparationClient& client, operation::PythonVersion operation,
                                           const Admission& admit);
Result<ManagedPython> request_python(SshPreparationClient& client, operation::Python operation, const Admission& admit);
Result<ManagedPython> request_python_preparation(SshPreparationClient& client, operation::Python operation,
                                                 const Admission& admit, ControlSlot& slot);
Result<ManagedR> request_managed_r(SshPreparationClient& client, operation::R operation, const Admission& admit,
                                   ControlSlot& slot);
/// `Duckdb`, or `Bootstrap` (the host prepares its R package resolver); the
/// value must be null.
Result<void> request_duckdb(SshPreparationClient& client, Operation operation, const Admission& admit,
                            ControlSlot& slot);

/// Asks the owner to close the session and waits until it has ended; only
/// the first call does anything.
Result<void> shutdown(SshPreparationClient& client);

}  // namespace tarvick::ssh::preparation::client
