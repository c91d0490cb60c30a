// A worker start's environment, and the fall-back when the built-in
// defaults cannot be prepared.

#include "worker_client/environment/worker_start.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/utf8.hpp"

#include "output/worker_output.hpp"
#include "resolver/execution.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/environment/resolution.hpp"

namespace tarvick::worker_client::environment {

namespace {

/// The longest cause a notice quotes, in bytes.
constexpr std::size_t kLongestCause = 300;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

/// The session goes on without managed resolution: the ambient R and the
/// Python the server was given. Unless `quietly`, the reply and standard
/// error say why.
void fall_back_to_ambient(client::ClientRecord& client, client::SessionEnvironment& environment,
                          std::string_view message, bool quietly) {
  requirements::set_without_resolution(environment);
  environment.bootstrap.reset();
  environment.configured.reset();
  client.dynamic_environment_resolution.store(false);
  if (quietly) return;
  // The reply gets one line; the resolver's whole account (an R traceback,
  // download warnings) goes to standard error.
  (void)write_fully(STDERR_FILENO, fmt::format("tarvick: built-in environment preparation failed: {}\n", message));
  output::append_notice(*client.output, built_in_preparation_failed(preparation_failure_cause(message)));
}

}  // namespace

std::string preparation_failure_cause(std::string_view message) {
  // reticulate fetches `uv` from the network when the host has none.
  if (contains(message, "Downloading uv") || contains(message, "download_uv")) {
    const bool offline = contains(message, "resolve host") || contains(message, "Could not resolve") ||
                         contains(message, "cannot open URL") || contains(message, "Network is unreachable");
    return offline ? "could not download `uv`: no network" : "could not download `uv`";
  }
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.size() <= kLongestCause) return std::string(line);
  return std::string(line.substr(0, utf8::floor_char_boundary(line, kLongestCause))) + "...";
}

std::string built_in_preparation_failed(std::string_view message) {
  return fmt::format(
      "built-in environment preparation failed: {}; dynamic environment resolution is unavailable for this session",
      message);
}

Result<void> prepare_worker_start(client::ClientRecord& client, const client::SessionToken& token,
                                  client::SessionEnvironment& environment, requirements::Requirements request) {
  bool asked = !request.r.empty() || !request.python.empty() || !request.duckdb.empty();
  if (!asked && !client::has_managed_resolver(environment)) return {};
  bool built_in = environment.resolver == requirements::ResolverStage::BuiltInBootstrap && !asked;
  auto merged = requirements::merge_session_requirements(environment, std::move(request));
  if (!merged) return fail(merged.error());
  resolution::Resolution<client::SessionEnvironment> resolved =
      resolution::resolve_worker_environment(client, token, environment, *merged);
  if (!resolved) {
    // Nobody asked for the built-in defaults: their failure must not keep
    // every cell from running. A refusal by the lifecycle is no such failure.
    if (built_in && resolved.error().kind == resolution::ResolutionFailure::Kind::Host) {
      // An SSH host with no resolver at all is no failure: like this host
      // without one, the session just has no dynamic resolution.
      const bool no_resolver =
          environment.ssh && resolved.error().message == resolver::execution::kRemoteResolutionUnavailable;
      fall_back_to_ambient(client, environment, resolved.error().message, no_resolver);
      return {};
    }
    return fail(resolved.error().message);
  }
  auto guard = client.lifecycle_mutex.lock();
  if (guard.poisoned()) return fail(std::string(client::kLifecycleLockPoisoned));
  const client::LifecycleState& s = client.lifecycle;
  if (s.session != token) return fail("session restarted before the operation began");
  if (std::holds_alternative<client::PhaseShuttingDown>(s.phase)) return fail("worker is shutting down");
  environment = std::move(*resolved);
  return {};
}

void note_worker_started(client::SessionEnvironment& environment) {
  environment.activated_r.clear();
  if (environment.current_r) environment.activated_r.push_back(*environment.current_r);
}

}  // namespace tarvick::worker_client::environment
