// The worker's environment requests and activation reports.

#include "worker_client/environment/services.hpp"

#include <algorithm>

#include "resolver/managed_python/validate.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/environment/admission.hpp"
#include "worker_client/environment/resolution.hpp"

namespace tarvick::worker_client::environment {

namespace {

namespace mp = resolver::managed_python;
using resolution::ResolutionFailure;
using RKind = client::RResolutionFailure::Kind;

constexpr std::string_view kCustomWorkerPython = "Python requirements are unavailable with a custom worker";

std::unexpected<client::RResolutionFailure> r_failure(RKind kind, std::string message) {
  return std::unexpected(client::RResolutionFailure{kind, std::move(message)});
}

/// A resolution's failure as the worker's answer: a cancelled resolver is
/// answered as the lifecycle's doing, a refused or uncertain one fails the
/// worker instead.
client::RResolutionFailure answered(const ResolutionFailure& failure) {
  // The kind names cross over: a Cancelled resolution becomes the worker's Operation, while a
  // resolution's Operation becomes Internal. Mapping them by name would swap the two answers.
  switch (failure.kind) {
    case ResolutionFailure::Kind::Host:
      return {RKind::Host, failure.message};
    case ResolutionFailure::Kind::Interrupted:
      return {RKind::Interrupted, failure.message};
    case ResolutionFailure::Kind::Cancelled:
      return {RKind::Operation, failure.message};
    case ResolutionFailure::Kind::Operation:
      break;
  }
  return {RKind::Internal, failure.message};
}

/// Current and open, or the cancellation answer.
std::optional<client::RResolutionFailure> still_current(client::ClientRecord& client,
                                                        const client::SessionToken& token) {
  // An empty return means go on. A standing that cannot be read is Internal, while a session that
  // is no longer current is Operation with the cancellation text, so the worker can tell a failure
  // from a restart.
  Result<client::lifecycle::Standing> standing = client::lifecycle::session_standing(client, token);
  if (!standing) return client::RResolutionFailure{RKind::Internal, standing.error().message()};
  if (*standing != client::lifecycle::Standing::Current) {
    return client::RResolutionFailure{RKind::Operation, std::string(kRResolutionCancelled)};
  }
  return std::nullopt;
}

// Plain ranges instead of std::isalpha, whose answer depends on the locale and which is undefined
// for negative char values.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// Checks a claimed mapping from an imported module to the distribution that provides it. Module
// sklearn with distribution scikit-learn passes if the retained packages hold exactly
// "scikit-learn"; an entry such as "scikit-learn>=1" does not match.
bool valid_import_hint(const python_records::PythonImportResolution& hint,
                       const python_records::PythonRequirementManifest& retained) {
  const std::string& module = hint.module;
  const std::string& distribution = hint.distribution;
  // The empty test must come first, since front() on an empty string is undefined. The same holds
  // for the distribution below.
  if (module.empty() || !(ascii_alpha(module.front()) || module.front() == '_')) return false;
  // A dot is not accepted, so a submodule such as a.b is refused.
  if (!std::all_of(module.begin(), module.end(), [](char c) { return ascii_alnum(c) || c == '_'; })) return false;
  if (distribution.empty() || !ascii_alnum(distribution.front()) || !ascii_alnum(distribution.back())) return false;
  if (!std::all_of(distribution.begin(), distribution.end(),
                   [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; })) {
    return false;
  }
  // Equal names are refused: a hint has to map a module to a distribution of another name.
  if (module == distribution) return false;
  return std::find(retained.packages.begin(), retained.packages.end(), distribution) != retained.packages.end();
}

/// An environment that is not a custom worker's (else `custom_worker_text`)
/// and its resolved managed Python; `body` runs with the environment lock
/// held.
template <class T, class Body>
Result<T> with_resolved_python(client::ClientRecord& client, std::string_view custom_worker_text, Body body) {
  // Read before the lock is taken; a client without an environment gets the same answer as a
  // custom worker.
  if (!client.environment_present) return fail(std::string(custom_worker_text));
  // The guard lives until `body` returns, so a resolution run inside `body` holds the environment
  // lock for its whole length, and other users of that lock wait.
  auto guard = client.environment_mutex.lock();
  if (guard.poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
  client::SessionEnvironment& environment = *client.environment;
  if (environment.custom_worker) return fail(std::string(custom_worker_text));
  auto resolved = requirements::managed_python_for_worker(environment);
  if (!resolved) return fail(resolved.error());
  // `body` gets references to locked state; they must not be kept after it returns.
  return body(environment, **resolved);
}

/// The preamble of the two Python requests: a current session, then
/// with_resolved_python.
template <class T, class Body>
Result<T> with_managed_python(client::ClientRecord& client, const client::SessionToken& session, Body body) {
  // Refuses an outdated session before waiting for the environment lock. It does not cover a
  // restart that comes later, which is why resolve_under_lifecycle checks again after its step.
  if (Result<void> current = client::lifecycle::ensure_current_session(client, session); !current) {
    return std::unexpected(current.error());
  }
  return with_resolved_python<T>(client, kCustomWorkerPython, std::move(body));
}

/// Checks, resolution and the final check of the session shared by the two
/// Python requests; `run` does the resolution itself.
template <class T, class Run>
Result<T> resolve_under_lifecycle(client::ClientRecord& client, const client::SessionToken& token, Run run) {
  // admit_change has three outcomes: an error refuses the request, true means the worker must
  // restart first, and false lets the resolution run.
  Result<bool> admitted = admit_change(client, token);
  if (!admitted) return std::unexpected(admitted.error());
  if (*admitted) return fail(std::string(kRestartRequiredText));
  resolution::Resolution<T> resolved = resolution::run_resolver_step<T>(client, token, run);
  // The failure's kind is dropped and its message kept, because the Python requests answer with a
  // plain error. resolve_r keeps the kind through answered.
  if (!resolved) return fail(resolved.error().message);
  // The session may have ended while the child ran; its result must then not reach the worker.
  if (Result<void> current = client::lifecycle::ensure_current_session(client, token); !current) {
    return std::unexpected(current.error());
  }
  return std::move(*resolved);
}

}  // namespace

// Libraries are told apart by `library` alone. Activating A, B and then A again leaves activated_r
// as A, B and current_r as A. The entry already in the list is kept, while current_r takes the new
// record.
void record_activated_r_environment(client::SessionEnvironment& environment, const client::ManagedR& activated) {
  auto same = [&](const client::ManagedR& known) { return known.library == activated.library; };
  if (std::none_of(environment.activated_r.begin(), environment.activated_r.end(), same)) {
    environment.activated_r.push_back(activated);
  }
  environment.current_r = activated;
}

// Resolves and answers, but does not store the library: current_r changes when the worker reports
// success through r_activated. The environment lock is held from the merge to the return, so the
// merged sets stay valid while the child runs.
std::expected<client::ManagedR, client::RResolutionFailure> ManagedEnvironment::resolve_r(client::ClientRecord& client,
                                                                        const client::SessionToken& session,
                                                                        const std::vector<std::string>& packages) {
  if (auto cancelled = still_current(client, session)) return std::unexpected(std::move(*cancelled));
  if (auto refused = requirements::validate_automatic_r_packages(packages)) return r_failure(RKind::Host, *refused);
  if (!client.environment_present) return r_failure(RKind::Internal, "managed R requirements are unavailable");
  auto guard = client.environment_mutex.lock();
  if (guard.poisoned()) return r_failure(RKind::Internal, std::string(client::kEnvironmentLockPoisoned));
  client::SessionEnvironment& environment = *client.environment;
  // merged->r, not `packages`, is what gets resolved below, so that the new library also covers
  // what the session already had.
  auto merged = requirements::merge_session_requirements(environment, requirements::Requirements{packages, {}, {}});
  if (!merged) return r_failure(RKind::Internal, merged.error());
  // Nothing new was asked for, so the current library is the answer and no child runs. This comes
  // before admit_change, so such a request succeeds even when a change would need a restart.
  if (!merged->r_changed) {
    if (!environment.current_r) return r_failure(RKind::Internal, std::string(client::kManagedRUnavailable));
    if (auto cancelled = still_current(client, session)) return std::unexpected(std::move(*cancelled));
    return *environment.current_r;
  }
  Result<bool> admitted = admit_change(client, session);
  if (!admitted) return r_failure(RKind::Internal, admitted.error().message());
  if (*admitted) return r_failure(RKind::Host, std::string(kRestartRequiredText));
  resolution::Resolution<client::ManagedR> resolved =
      resolution::resolve_managed_r(client, session, environment, merged->r);
  if (!resolved) return std::unexpected(answered(resolved.error()));
  // The new library does not yet have the session's extensions. They are installed before the
  // worker gets it, and a failed install fails the whole request.
  if (!environment.duckdb.empty()) {
    std::vector<std::string> extensions(environment.duckdb.begin(), environment.duckdb.end());
    resolution::Resolution<void> installed =
        resolution::prepare_duckdb_extensions(client, session, environment, {*resolved}, extensions);
    if (!installed) return std::unexpected(answered(installed.error()));
  }
  // Last check before the answer: a restart during the steps above turns a finished library into a
  // cancellation.
  if (auto cancelled = still_current(client, session)) return std::unexpected(std::move(*cancelled));
  return std::move(*resolved);
}

Result<void> ManagedEnvironment::r_activated(client::ClientRecord& client, const client::SessionToken& session,
                                             const client::ManagedR& environment, std::optional<std::string> failure) {
  if (!client.environment_present) return fail(std::string(client::kManagedRUnavailable));
  auto guard = client.environment_mutex.lock();
  if (guard.poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
  // Both writes happen inside while_current, which ties them to this session. An error is passed
  // on, but the bool is not: unlike python_activated, this report does not tell the caller what it
  // was.
  Result<bool> recorded = while_current(client, session, [&](client::LifecycleState& lifecycle) {
    // The worker's message is not kept: the mark alone refuses later changes.
    if (failure) {
      // current_r and activated_r stay as they were, since the worker did not report the library
      // as active.
      lifecycle.environment_changed = true;
    } else {
      record_activated_r_environment(*client.environment, environment);
    }
  });
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

// The request carries two manifests: `wanted` goes to the resolver, and `retained` is what the
// answer is labelled with. They may differ in the Python version and in nothing else that is
// compared here.
Result<python_records::ManagedPython> ManagedEnvironment::resolve_python(
    client::ClientRecord& client, const client::SessionToken& session,
    const python_records::PythonResolveRequest& request) {
  return with_managed_python<python_records::ManagedPython>(
      client, session,
      [&](client::SessionEnvironment& environment,
          const python_records::ManagedPython& resolved) -> Result<python_records::ManagedPython> {
        // Both manifests are validated before they are canonicalized or compared, so a bad
        // retained manifest is refused too, although the resolver does not see it.
        for (const auto* packages : {&request.requirements.packages, &request.retained_requirements.packages}) {
          if (auto refused = mp::validate_python_requirements(*packages)) return fail(*refused);
        }
        for (const auto* constraints :
             {&request.requirements.python_version, &request.retained_requirements.python_version}) {
          if (auto refused = mp::validate_python_version_constraints(*constraints)) return fail(*refused);
        }
        // Both sides are put in canonical form so that the comparisons below work on one form.
        // python_activated does the same with the worker's report.
        python_records::PythonRequirementManifest wanted = python_records::canonicalize_manifest(request.requirements);
        python_records::PythonRequirementManifest retained =
            python_records::canonicalize_manifest(request.retained_requirements);
        if (wanted.packages != retained.packages || wanted.exclude_newer != retained.exclude_newer) {
          return fail("Python resolution and retained requirements differ outside the Python version");
        }
        // The hint is checked against the retained packages and then not used further; it does not
        // reach the resolver.
        if (request.import_resolution && !valid_import_hint(*request.import_resolution, retained)) {
          return fail("invalid automatic Python import resolution metadata");
        }
        // Compares `retained`, not `wanted`: a request whose retained manifest is already that of
        // the session's Python gets that Python back without a child, even if its wanted version
        // differs. The session is checked again because time may have passed waiting for the lock.
        if (retained == resolved.requirements) {
          if (Result<void> current = client::lifecycle::ensure_current_session(client, session); !current) {
            return std::unexpected(current.error());
          }
          return resolved;
        }
        const client::ManagedR* managed_r = environment.current_r ? &*environment.current_r : nullptr;
        Result<python_records::ManagedPython> python = resolve_under_lifecycle<python_records::ManagedPython>(
            client, session, [&](resolver::process::ResolutionContext& context) {
              return resolver::execution::resolve_python(wanted, environment.uv, managed_r, environment.ssh.get(),
                                                         context);
            });
        if (!python) return python;
        // Must follow the resolution. If wanted asks for ==3.12 and retained says >=3.10, the
        // resolver sees ==3.12 and the answer carries >=3.10. python_activated later compares the
        // worker's manifest with this label, so leaving the wanted one here would make a report of
        // the retained manifest fail.
        python->requirements = std::move(retained);
        return python;
      });
}

Result<std::string> ManagedEnvironment::resolve_python_version(
    client::ClientRecord& client, const client::SessionToken& session,
    const python_records::PythonVersionResolveRequest& request) {
  // The resolved Python is not used by the body, but with_managed_python still requires one, so a
  // session without a managed Python is refused before the test for R.
  return with_managed_python<std::string>(
      client, session,
      [&](client::SessionEnvironment& environment, const python_records::ManagedPython&) -> Result<std::string> {
        if (!environment.current_r) return fail(std::string(client::kPythonVersionNeedsManagedR));
        // The reference stays valid through the child's run because the environment lock is held
        // until the body returns.
        const client::ManagedR& managed_r = *environment.current_r;
        return resolve_under_lifecycle<std::string>(
            client, session, [&](resolver::process::ResolutionContext& context) {
              return resolver::execution::resolve_python_version(request.constraints, environment.uv, &managed_r,
                                                                 environment.ssh.get(), context);
            });
      });
}

// Closes the loop that resolve_python opens: the session's Python is replaced here, after the
// worker reports it active, not when the resolution is answered.
Result<bool> ManagedEnvironment::python_activated(client::ClientRecord& client, const client::SessionToken& session,
                                                  const python_records::PythonRequirementManifest& manifest,
                                                  const client::PendingPythonActivation* answered) {
  constexpr std::string_view custom_activation = "custom worker reported a managed Python activation";
  return with_resolved_python<bool>(
      client, custom_activation,
      [&](client::SessionEnvironment& environment, const python_records::ManagedPython& resolved) -> Result<bool> {
        // If the worker is activating an answer it was given, the report must match that answer.
        // With no pending activation, or one not yet answered, it must match the Python the
        // session already has.
        const python_records::ManagedPython& expected =
            answered != nullptr && answered->answered ? *answered->answered : resolved;
        if (python_records::canonicalize_manifest(manifest) != expected.requirements) {
          return fail("worker activation does not match a resolved Python environment");
        }
        // Copied before the write, because `expected` may refer to the very state that the
        // assignment to environment.python replaces.
        python_records::ManagedPython activated = expected;
        Result<bool> recorded = while_current(client, session, [&](client::LifecycleState&) {
          environment.python = requirements::PythonResolved{std::move(activated)};
        });
        if (!recorded) return std::unexpected(recorded.error());
        // The result of while_current is returned inverted, so callers must read true as the
        // opposite of its true.
        return !*recorded;
      });
}

}  // namespace tarvick::worker_client::environment
