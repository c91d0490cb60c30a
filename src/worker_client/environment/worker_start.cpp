// A worker start's environment, and the fall-back when the built-in
// defaults cannot be prepared.

#include "worker_client/environment/worker_start.hpp"

#include <fmt/format.h>

#include "worker_client/client/lifecycle.hpp"
#include "worker_client/environment/resolution.hpp"
#include "output/worker_output.hpp"

namespace tarvick::worker_client::environment {

namespace {

/// The session goes on without managed resolution: the ambient R and the
/// Python the server was given.
void fall_back_to_ambient(ClientRecord& client, SessionEnvironment& environment, std::string_view message) {
  environment.resolver = requirements::ResolverStage::Unavailable;
  environment.bootstrap.reset();
  environment.configured.reset();
  if (requirements::python_selection_is_managed(environment.python_selection)) {
    environment.python = requirements::PythonNotResolved{};
  } else {
    environment.python = requirements::PythonUserSelected{*environment.python_selection};
  }
  client.dynamic_environment_resolution.store(false);
  output::append_notice(*client.output, built_in_preparation_failed(message));
}

}  // namespace

std::string built_in_preparation_failed(std::string_view message) {
  return fmt::format(
      "built-in environment preparation failed: {}; dynamic environment resolution is unavailable for this session",
      message);
}

Result<void> prepare_worker_start(ClientRecord& client, const SessionToken& token, SessionEnvironment& environment,
                                  requirements::Requirements request) {
  bool asked = !request.r.empty() || !request.python.empty() || !request.duckdb.empty();
  if (!asked && !has_managed_resolver(environment)) return {};
  bool built_in = environment.resolver == requirements::ResolverStage::BuiltInBootstrap && !asked;
  auto merged = requirements::merge_session_requirements(environment, std::move(request));
  if (!merged) return fail(merged.error());
  resolution::Resolution<SessionEnvironment> resolved =
      resolution::resolve_worker_environment(client, token, environment, *merged);
  if (!resolved) {
    // Nobody asked for the built-in defaults: their failure must not keep
    // every cell from running. A refusal by the lifecycle is no such failure.
    if (built_in && resolved.error().kind == resolution::ResolutionFailure::Kind::Host) {
      fall_back_to_ambient(client, environment, resolved.error().message);
      return {};
    }
    return fail(resolved.error().message);
  }
  auto guard = client.lifecycle_mutex.lock();
  if (guard.poisoned()) return fail(std::string(kLifecycleLockPoisoned));
  const LifecycleState& s = client.lifecycle;
  if (s.session != token) return fail("session restarted before the operation began");
  if (std::holds_alternative<PhaseShuttingDown>(s.phase)) return fail("worker is shutting down");
  environment = std::move(*resolved);
  return {};
}

void note_worker_started(SessionEnvironment& environment) {
  environment.activated_r.clear();
  if (environment.current_r) environment.activated_r.push_back(*environment.current_r);
}

}  // namespace tarvick::worker_client::environment
