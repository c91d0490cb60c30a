/*
 * Lets R code ask the worker's resolver for packages and report whether the resulting library was
 * activated, and runs the bridge's own preparation step. The three `.Call` routines wrap bodies
 * that check their arguments, then wait for an answer or send one message; their failures return
 * as error values through the guard. In the other direction `prepare` calls the R function with a
 * library path and decodes its text answer as a protocol message.
 */
#include "r_environment/environment.hpp"

#include <vector>

#include "common/utf8.hpp"
#include "embedded/tarvick_r_environment_sources.hpp"
#include "vorrel/routines.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"
#include "worker_core/resolver_wait.hpp"
#include "protocol/message_codec.hpp"

namespace tarvick::r_environment {
namespace {

namespace wr = protocol;

vorrel::error::Error general(std::string message) { return vorrel::error::other_from_message(std::move(message)); }

/// One string argument; NA is an error.
vorrel::Expected<std::string> string_argument(SEXP value) {
  auto text = vorrel::object::read_string(value);
  // Two layers are unwrapped: the outer one fails when the value is no readable string, the inner
  // one is empty for NA.
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(vorrel::error::Error(vorrel::error::MissingValue{}));
  return std::move(**text);
}

/// The resolver's answer as R's character vector.
vorrel::Expected<SEXP> answer_vector(const worker_core::RResolution& resolution) {
  // The first element tells R which form it has: "resolved" with the library, "failed" with
  // "interrupted" or "host" and a message, or "unavailable" alone. An `RResolutionError` gives no
  // vector but an error.
  std::vector<std::string> answer;
  if (const auto* resolved = std::get_if<worker_core::RResolved>(&resolution)) {
    answer = {"resolved", resolved->library};
  } else if (const auto* failed = std::get_if<worker_core::RResolutionFailed>(&resolution)) {
    answer = {"failed", failed->kind == wr::ResolutionFailureKind::Interrupted ? "interrupted" : "host", failed->message};
  } else if (const auto* error = std::get_if<worker_core::RResolutionError>(&resolution)) {
    return std::unexpected(general(error->message));
  } else {
    answer = {"unavailable"};
  }
  auto vector = vorrel::object::from_strings(answer);
  if (!vector) return std::unexpected(std::move(vector.error()));
  return vector->sexp();
}

vorrel::Expected<SEXP> resolve_r_body(SEXP packages) {
  // NULL stands for an empty list of names and skips the conversion; other values are protected
  // while they are read.
  auto names = r_api::TYPEOF(packages) == NILSXP ? vorrel::Expected<std::vector<std::string>>(std::vector<std::string>())
                                                 : vorrel::object::to_strings(vorrel::object::protect(packages));
  if (!names) return std::unexpected(std::move(names.error()));
  // While `sql_cell` is set the resolver is not asked, and the answer comes from a
  // default-constructed resolution. The names are converted before this test, so a bad argument is
  // an error in either case.
  if (worker_core::sql_cell.load()) return answer_vector(worker_core::RResolution());
  return answer_vector(worker_core::resolve_r(std::move(*names)));
}

// Gives R NULL once the message is sent; a failed send becomes an error with the sender's text.
vorrel::Expected<SEXP> send_body(const wr::WorkerMessage& message) {
  if (auto sent = worker_core::send_resolver_message(message); !sent) {
    return std::unexpected(general(sent.error().message()));
  }
  return r_api::R_NilValue;
}

vorrel::Expected<SEXP> activated_body(SEXP library) {
  auto path = string_argument(library);
  if (!path) return std::unexpected(std::move(path.error()));
  return send_body(wr::WorkerMessage(wr::RActivated{std::move(*path)}));
}

// Both strings are read before the message is built, so an NA in either one sends nothing.
vorrel::Expected<SEXP> activation_failed_body(SEXP library, SEXP message) {
  auto path = string_argument(library);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = string_argument(message);
  if (!text) return std::unexpected(std::move(text.error()));
  return send_body(wr::WorkerMessage(wr::RActivationFailed{std::move(*path), std::move(*text)}));
}

// R keeps the arguments of a `.Call` protected until it returns, so capturing the bare `SEXP` is
// enough here and in the two routines below.
SEXP tarvick_resolve_r(SEXP packages) {
  return vorrel::exec::guard_call([packages] { return resolve_r_body(packages); });
}
SEXP tarvick_r_activated(SEXP library) {
  return vorrel::exec::guard_call([library] { return activated_body(library); });
}
SEXP tarvick_r_activation_failed(SEXP library, SEXP message) {
  return vorrel::exec::guard_call([library, message] { return activation_failed_body(library, message); });
}

}  // namespace

std::expected<RPreparationOutcome, std::string> read_r_outcome(std::string_view text) {
  return wr::codec::read_message<RPreparationOutcome>(text);
}

std::expected<PythonPreparationOutcome, std::string> read_python_outcome(std::string_view text) {
  return wr::codec::read_message<PythonPreparationOutcome>(text);
}

std::string_view bridge_source() { return tarvick_r_environment_sources::environment_R; }

void add_routines() {
  // The last value is the argument count registered with R and must match the function's
  // parameters. The address passes through `void (*)()`, and R calls it back with the real
  // signature.
  vorrel::routines::add_routine({"tarvick_resolve_r", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&tarvick_resolve_r)), 1});
  vorrel::routines::add_routine({"tarvick_r_activated", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&tarvick_r_activated)), 1});
  vorrel::routines::add_routine(
      {"tarvick_r_activation_failed", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&tarvick_r_activation_failed)), 2});
}

Result<RPreparationOutcome> prepare(const r_bridge::RBridge& bridge, std::string_view library) {
  // Checked first, because the bridge hands the bytes to R marked as UTF-8 without looking at
  // them.
  if (!utf8::is_valid(library)) return fail("resolved R library path is not UTF-8");
  auto text = r_bridge::call_with_string(bridge, "prepare", library);
  if (!text) return std::unexpected(text.error());
  // Three failures are kept apart: the call itself failed, the function returned NA (this case),
  // or its text is not a valid outcome message.
  if (!*text) return fail("R environment bridge returned no response");
  auto outcome = read_r_outcome(**text);
  if (!outcome) return fail("invalid R environment preparation response: " + outcome.error());
  return std::move(*outcome);
}

}  // namespace tarvick::r_environment
