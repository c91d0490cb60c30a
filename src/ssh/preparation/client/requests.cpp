/*
 * Turns a typed operation into a request to the session's owner and its JSON answer back into a
 * typed result. `run_request` does the common work: it checks the session, queues the request, has
 * its control admitted and waits. `decoded` then reads the answer, and one that cannot be read is
 * recorded in the client's state, which makes later requests fail at once. `shutdown` asks the
 * owner to close the session.
 */
#include "ssh/preparation/client/requests.hpp"

#include <utility>

#include "common/poison.hpp"

namespace tarvick::ssh::preparation::client {

namespace {

constexpr std::string_view kOwnerStopped = "SSH preparation owner stopped";

/// Records a result that cannot be read as the session's failure.
Error broken_by(SshPreparationClient& client, std::string detail) {
  std::string text = "invalid remote preparation result: " + detail;
  // It is the failure told from then on, in place of any earlier one.
  if (!client.state->replace(text)) throw InvariantViolation("SSH session lock");
  return Error(std::move(text));
}

template <class Decode>
auto decoded(SshPreparationClient& client, Result<json::Value> value, Decode decode)
    -> Result<typename std::invoke_result_t<Decode, json::Value&>::value_type> {
  // A failure reported for the request passes through and leaves the session usable; only a value
  // that does not decode breaks it.
  if (!value) return std::unexpected(std::move(value.error()));
  auto result = decode(*value);
  if (!result) return std::unexpected(broken_by(client, std::move(result.error())));
  return std::move(*result);
}

std::expected<ManagedPython, std::string> decode_managed_python(json::Value& value) {
  return json::read_record<ManagedPython>(value);
}

}  // namespace

Result<json::Value> run_request(SshPreparationClient& client, Operation operation, const Admission& admit,
                                ControlSlot* slot) {
  // Two layers: the outer failure means the lock itself could not be used, the inner text is a
  // recorded session failure.
  auto broken = client.state->text();
  if (!broken) return fail("SSH session lock");
  if (*broken) return fail(**broken);

  // An id is used up even when encoding fails below. Gaps do no harm, since the owner only
  // compares ids for equality.
  const std::uint64_t id = client.next_id.fetch_add(1);
  input::Run message{id, std::move(operation)};
  // Only to learn whether it can be sent: the writer encodes it again.
  if (auto encoded = encode_input(message); !encoded) return fail(std::move(encoded.error()));

  auto state = std::make_shared<PreparationControlState>();
  SharedOperationControl control = new_control(client.events, state, id);
  auto [reply, answer] = Channel<Result<json::Value>>::create();
  if (!client.events.send(event::Run{std::move(reply), std::move(message), state}))
    return fail(std::string(kOwnerStopped));
  // Filled before admission and before the wait, so the caller can read from the control how the
  // operation ended, even when the request fails.
  if (slot) *slot = control;

  if (auto admitted = admit(control); !admitted) {
    // The host was already asked to run it: cancel, and wait for its end
    // before the caller goes on.
    (void)control->cancel();
    (void)answer.receive();
    return std::unexpected(std::move(admitted.error()));
  }
  auto result = answer.receive();
  // No answer at all means that the owner dropped the reply, as it does for a request that arrives
  // while another is active or the session is closing.
  if (!result) return fail(std::string(kOwnerStopped));
  return std::move(*result);
}

Result<std::string> request_python_version(SshPreparationClient& client, operation::PythonVersion operation,
                                           const Admission& admit) {
  // No slot is passed, so the control is known only to the admission.
  return decoded(client, run_request(client, std::move(operation), admit, nullptr),
                 [](json::Value& v) -> std::expected<std::string, std::string> {
                   std::string text;
                   if (auto r = wire::read_text(v, text); !r) return std::unexpected(std::move(r.error()));
                   return text;
                 });
}

Result<ManagedPython> request_python(SshPreparationClient& client, operation::Python operation,
                                     const Admission& admit) {
  return decoded(client, run_request(client, std::move(operation), admit, nullptr), decode_managed_python);
}

Result<ManagedPython> request_python_preparation(SshPreparationClient& client, operation::Python operation,
                                                 const Admission& admit, ControlSlot& slot) {
  return decoded(client, run_request(client, std::move(operation), admit, &slot), decode_managed_python);
}

Result<ManagedR> request_managed_r(SshPreparationClient& client, operation::R operation, const Admission& admit,
                                   ControlSlot& slot) {
  return decoded(client, run_request(client, std::move(operation), admit, &slot),
                 [](json::Value& v) { return read_managed_r(v); });
}

Result<void> request_duckdb(SshPreparationClient& client, Operation operation, const Admission& admit,
                            ControlSlot& slot) {
  auto value = decoded(client, run_request(client, std::move(operation), admit, &slot),
                       [](json::Value& v) -> std::expected<bool, std::string> {
                         // Success is exactly JSON null; any other value counts as unreadable and
                         // breaks the session through `decoded`.
                         if (!v.is(json::Kind::Null)) {
                           return std::unexpected(json::invalid_type(json::describe(v), "unit"));
                         }
                         // `decoded` needs a value to move out, so true stands for the empty
                         // result and is discarded below.
                         return true;
                       });
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

Result<void> shutdown(SshPreparationClient& client) {
  // Only the first call sends `Close` and learns the outcome. Later calls return success at once,
  // without waiting for the first to finish.
  if (client.closed.exchange(true)) return {};
  auto [reply, answer] = Channel<Result<void>>::create();
  if (!client.events.send(event::Close{std::move(reply)})) return fail(std::string(kOwnerStopped));
  auto result = answer.receive();
  if (!result) return fail("SSH preparation shutdown lost its acknowledgment");
  return std::move(*result);
}

}  // namespace tarvick::ssh::preparation::client
