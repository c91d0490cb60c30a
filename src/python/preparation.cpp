// Preparation of a server-managed Python environment: the worker loop's
// `prepare_python` step and the routines through which the bridge asks the
// host for interpreters and versions and reports activations and the
// interpreter Python started in.

#include <string>

#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "python/bridge.hpp"
#include "python/routine_support.hpp"
#include "python/runtime.hpp"
#include "r_api/r_api.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/python_resolver_wait.hpp"

namespace tarvick::python {
namespace {

namespace mp = python_records;
namespace wr = protocol;

// Reads an R string holding JSON into a typed record. NA, a value that is not a string and JSON
// that does not fit the record all come back as errors before anything is sent to the host.
template <class Record>
vorrel::Expected<Record> record_argument(SEXP value) {
  auto text = string_argument(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = json::read_record_text<Record>(*text);
  if (!record) return std::unexpected(vorrel::error::other_from_message(std::move(record.error())));
  return std::move(*record);
}

// Turns the host's answer into an R string, or the worker's error into the routine's R error, so
// both resolve routines report failures alike.
vorrel::Expected<SEXP> text_result(const Result<std::string>& answer) {
  if (!answer) return routine_error(answer.error());
  auto value = vorrel::object::from_str(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->sexp();
}

SEXP resolve_python_routine(SEXP request) {
  return vorrel::exec::guard_call([request]() -> vorrel::Expected<SEXP> {
    auto record = record_argument<mp::PythonResolveRequest>(request);
    if (!record) return std::unexpected(std::move(record.error()));
    return text_result(worker_core::resolve_python(std::move(*record)));
  });
}

SEXP resolve_python_version_routine(SEXP request) {
  return vorrel::exec::guard_call([request]() -> vorrel::Expected<SEXP> {
    auto record = record_argument<mp::PythonVersionResolveRequest>(request);
    if (!record) return std::unexpected(std::move(record.error()));
    return text_result(worker_core::resolve_python_version(std::move(*record)));
  });
}

// Unlike the resolve routines it has no answer to pass on: R gets NULL, and only a bad manifest or
// a failed send shows up as an error.
SEXP python_activated_routine(SEXP manifest) {
  return vorrel::exec::guard_call([manifest]() -> vorrel::Expected<SEXP> {
    auto record = record_argument<mp::PythonRequirementManifest>(manifest);
    if (!record) return std::unexpected(std::move(record.error()));
    auto sent = worker_core::send_resolver_message(wr::WorkerMessage(wr::PythonActivated{std::move(*record)}));
    if (!sent) return routine_error(sent.error());
    return r_api::R_NilValue;
  });
}

// Takes the plain path, not JSON, so only NA or a non-string argument is rejected before sending.
SEXP python_started_routine(SEXP python) {
  return vorrel::exec::guard_call([python]() -> vorrel::Expected<SEXP> {
    auto path = string_argument(python);
    if (!path) return std::unexpected(std::move(path.error()));
    auto sent = worker_core::send_resolver_message(wr::WorkerMessage(wr::PythonStarted{std::move(*path)}));
    if (!sent) return routine_error(sent.error());
    return r_api::R_NilValue;
  });
}

// The bridge takes one string, so the package names travel as a JSON array: a and b become
// ["a","b"], and an empty list becomes []. write_string does the quoting, so names must not be
// quoted beforehand.
Result<r_environment::PythonPreparationOutcome> bridge_prepare(PythonBridge& bridge,
                                                               const std::vector<std::string>& packages) {
  std::string request = "[";
  json::StringSink sink{request};
  for (std::size_t i = 0; i < packages.size(); ++i) {
    if (i > 0) request += ',';
    json::write_string(sink, packages[i]);
  }
  request += ']';
  auto text = r_bridge::call_with_string(bridge.bridge, "prepare", request);
  if (!text) return std::unexpected(text.error());
  // The call has two layers of result: the outer one says whether it worked, the inner one whether
  // a string came back. An empty inner value is an error here, since there would be no outcome to
  // read.
  if (!*text) return fail("Python preparation bridge returned no response");
  auto outcome = r_environment::read_python_outcome(**text);
  if (!outcome) return fail("invalid Python preparation response: " + outcome.error());
  return std::move(*outcome);
}

}  // namespace

// The names are what R code passes to .Call. The 1 must match each routine's parameter count:
// add_routine casts the function pointer, so the compiler does not compare the two.
void add_preparation_routines() {
  add_routine("tarvick_resolve_python", &resolve_python_routine, 1);
  add_routine("tarvick_python_activated", &python_activated_routine, 1);
  add_routine("tarvick_python_started", &python_started_routine, 1);
  add_routine("tarvick_resolve_python_version", &resolve_python_version_routine, 1);
}

Result<r_environment::PythonPreparationOutcome> prepare_python(PythonBridge& bridge,
                                                               const std::vector<std::string>& packages) {
  // A SIGINT meanwhile is neither raised in Python nor acted on by R.
  Rboolean& suspended = r_api::R_interrupts_suspended();
  // Saved rather than assumed FALSE, so a caller that had already suspended interrupts still has
  // them suspended afterwards.
  const Rboolean saved = suspended;
  suspended = TRUE;
  auto outcome = bridge_prepare(bridge, packages);
  // bridge_prepare returns its failures as values, so this also runs when the preparation went
  // wrong.
  suspended = saved;
  // R would otherwise act on the recorded interrupt at its next check. This also drops one that
  // was already pending before the call.
  r_api::R_interrupts_pending() = 0;
  return outcome;
}

}  // namespace tarvick::python
