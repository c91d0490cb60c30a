// Resolving a session's environment, step by step under its lifecycle.

#include "worker_client/environment/resolution.hpp"

#include <fmt/format.h>

#include "common/poison.hpp"
#include "resolver/execution.hpp"
#include "resolver/managed_r/resolver.hpp"
#include "worker_client/client/lifecycle.hpp"

namespace tarvick::worker_client::environment::resolution {

namespace {

using Kind = ResolutionFailure::Kind;
namespace execution = resolver::execution;

// Both overloads give the Operation kind, whether the cause is a lifecycle Error or a fixed text.
// A worker's R request sees that kind as Internal, not as a host failure (see answered in
// services.cpp).
ResolutionFailure operation_failure(const Error& error) { return {Kind::Operation, error.message()}; }
ResolutionFailure operation_failure(std::string_view text) { return {Kind::Operation, std::string(text)}; }

// Gate between steps: asks the lifecycle whether this token may still resolve, and reshapes a
// refusal into a Resolution so that callers can return it as it is. It registers no control; a
// step does that through admit_control.
Resolution<void> admit(client::ClientRecord& client, const client::SessionToken& token) {
  if (Result<void> admitted = client::lifecycle::admit_resolution(client, token); !admitted) {
    return std::unexpected(operation_failure(admitted.error()));
  }
  return {};
}

}  // namespace

namespace detail {
// Used by the run_resolver_step template, so the header needs no lifecycle include. A failed clear
// is returned before the step's outcome is looked at, so it replaces even a successful result.
ResolutionFailure clear_failure(const Error& error) { return operation_failure(error); }
Result<void> admit_control(client::ClientRecord& client, const client::SessionToken& token,
                           SharedOperationControl control) {
  return client::lifecycle::admit_operation(client, token, std::move(control));
}
// run_resolver_step calls this when the cell holds a control; a step that failed before
// registering one skips it.
Result<void> clear_control(client::ClientRecord& client, const client::SessionToken& token) {
  return client::lifecycle::clear_active_operation(client, token);
}
}  // namespace detail

// The order of the tests matters: confirmation that the child stopped comes before the stop
// reason. A control interrupted but not confirmed stopped gives Operation, not Interrupted.
ResolutionFailure classify_failure(const std::optional<SharedOperationControl>& control, std::string message) {
  if (!control || !*control) return {Kind::Host, std::move(message)};
  if (!(*control)->was_stopped()) return {Kind::Operation, std::move(message)};
  switch ((*control)->stop_reason()) {
    case StopReason::Interrupted:
      return {Kind::Interrupted, std::move(message)};
    case StopReason::Cancelled:
      return {Kind::Cancelled, std::move(message)};
    case StopReason::NotStopped:
      break;
  }
  return {Kind::Host, std::move(message)};
}

Resolution<client::ManagedR> resolve_managed_r(client::ClientRecord& client, const client::SessionToken& token,
                                               const client::SessionEnvironment& environment,
                                               const std::vector<std::string>& requirements) {
  // Comes before the look at the stage, so a refused session gets the lifecycle's message even
  // when resolution is unavailable as well.
  if (Resolution<void> admitted = admit(client, token); !admitted) return std::unexpected(admitted.error());
  switch (environment.resolver) {
    case requirements::ResolverStage::Unavailable:
      return std::unexpected(ResolutionFailure{Kind::Host, std::string(kResolutionUnavailable)});
    case requirements::ResolverStage::BuiltInBootstrap:
      // resolve_worker_environment runs check_bootstrap first, which moves this stage to
      // Configured. Getting here means that order was broken.
      throw InvariantViolation("built-in bootstrap must be prepared before R resolution");
    case requirements::ResolverStage::Undiscovered:
      // This path uses neither the session's local resolver nor its ssh. The environment is const
      // here, so the stage is still Undiscovered after a success.
      return run_resolver_step<client::ManagedR>(client, token, [&](resolver::process::ResolutionContext& context) {
        return resolver::managed_r::resolve_r_environment(requirements, context);
      });
    case requirements::ResolverStage::Configured:
      break;
  }
  // Null when no local resolver is stored, as after the SSH branch of check_bootstrap, which
  // reaches Configured without filling `configured`. The pointer borrows from `environment`, which
  // must stay unchanged until the step returns.
  const resolver::managed_r::RPackageResolver* local = environment.configured ? &*environment.configured : nullptr;
  return run_resolver_step<client::ManagedR>(client, token, [&](resolver::process::ResolutionContext& context) {
    return execution::resolve_r_packages(local, environment.ssh.get(), requirements, context);
  });
}

Resolution<void> prepare_duckdb_extensions(client::ClientRecord& client, const client::SessionToken& token,
                                           const client::SessionEnvironment& environment,
                                           const std::vector<client::ManagedR>& libraries,
                                           const std::vector<std::string>& extensions) {
  // An empty list is an error, not a success with nothing to do: the caller asked for extensions
  // and there is no library to hold them.
  if (libraries.empty()) return std::unexpected(operation_failure(kDuckdbNeedsManagedR));
  for (const client::ManagedR& library : libraries) {
    // Asked again for each library, so a restart between two installs stops the loop before the
    // next child starts. Libraries already done keep their extensions; nothing is rolled back.
    if (Resolution<void> admitted = admit(client, token); !admitted) return admitted;
    // std::monostate stands in for void because run_resolver_step moves a value out of the
    // outcome, which a Result<void> does not have.
    Resolution<std::monostate> installed =
        run_resolver_step<std::monostate>(client, token, [&](resolver::process::ResolutionContext& context) -> Result<std::monostate> {
          Result<void> done = execution::install_duckdb_extensions(environment.ssh.get(), library, extensions, context);
          if (!done) return std::unexpected(done.error());
          return std::monostate{};
        });
    if (!installed) return std::unexpected(installed.error());
  }
  return {};
}

namespace {

/// Checks a built-in bootstrap's resolver, which makes it configured.
Resolution<void> check_bootstrap(client::ClientRecord& client, const client::SessionToken& token,
                                 client::SessionEnvironment& environment) {
  // With ssh its own bootstrap does the check and no local resolver is stored; otherwise
  // check_resolver returns the resolver to keep.
  if (environment.ssh) {
    Resolution<std::monostate> checked =
        run_resolver_step<std::monostate>(client, token, [&](resolver::process::ResolutionContext& context) -> Result<std::monostate> {
          Result<void> done = environment.ssh->bootstrap(context);
          if (!done) return std::unexpected(done.error());
          return std::monostate{};
        });
    if (!checked) return std::unexpected(checked.error());
  } else {
    if (!environment.bootstrap) throw InvariantViolation("built-in bootstrap has no local resolver");
    Resolution<resolver::managed_r::RPackageResolver> checked = run_resolver_step<resolver::managed_r::RPackageResolver>(
        client, token, [&](resolver::process::ResolutionContext& context) {
          return resolver::managed_r::check_resolver(*environment.bootstrap, environment.uv, context);
        });
    if (!checked) return std::unexpected(checked.error());
    // The unchecked resolver is dropped after the checked one is stored. A failed check returns
    // earlier and leaves `bootstrap` and the stage as they were.
    environment.configured = std::move(*checked);
    environment.bootstrap.reset();
    // A Python chosen by the user is recorded at once. A managed selection leaves `python` alone
    // for the later Python step. The dereference relies on an empty selection counting as managed.
    if (!requirements::python_selection_is_managed(environment.python_selection)) {
      environment.python = requirements::PythonUserSelected{*environment.python_selection};
    }
  }
  environment.resolver = requirements::ResolverStage::Configured;
  return {};
}

}  // namespace

// The steps build on each other: DuckDB extensions go into current_r, and the uv and Python steps
// are given current_r, so R must come first. They write to this function's own copy, which a
// failure discards.
Resolution<client::SessionEnvironment> resolve_worker_environment(client::ClientRecord& client,
                                                                  const client::SessionToken& token,
                                                                  client::SessionEnvironment environment,
                                                                  const requirements::MergedRequirements& merged) {
  if (Resolution<void> admitted = admit(client, token); !admitted) return std::unexpected(admitted.error());
  bool checked = false;
  if (environment.resolver == requirements::ResolverStage::BuiltInBootstrap) {
    if (Resolution<void> done = check_bootstrap(client, token, environment); !done) return std::unexpected(done.error());
    checked = true;
  }

  bool install_duckdb = false;
  // A new library starts without the extensions installed in the old one, so the whole merged
  // DuckDB list is installed again. With one extension already recorded and one R package added,
  // duckdb_changed may be false and the install still runs.
  if (merged.r_changed) {
    Resolution<client::ManagedR> resolved = resolve_managed_r(client, token, environment, merged.r);
    if (!resolved) return std::unexpected(resolved.error());
    environment.current_r = std::move(*resolved);
    install_duckdb = !merged.duckdb.empty();
  } else if (merged.duckdb_changed && !merged.duckdb.empty()) {
    // R is unchanged here, so the extensions go into the library the session already has.
    if (!environment.current_r) return std::unexpected(operation_failure(kDuckdbNeedsManagedR));
    install_duckdb = true;
  }
  if (install_duckdb) {
    // current_r is set on both paths that turn install_duckdb on, so the dereference holds.
    Resolution<void> installed =
        prepare_duckdb_extensions(client, token, environment, {*environment.current_r}, merged.duckdb);
    if (!installed) return std::unexpected(installed.error());
  }
  // Assigned even when nothing was installed, so an emptied list clears the record. The set sorts
  // and drops duplicates: b, a, a is kept as a, b.
  environment.duckdb = std::set<std::string>(merged.duckdb.begin(), merged.duckdb.end());

  if (merged.python) {
    // Skipped when this same call has just checked the bootstrap; otherwise the state must allow a
    // managed Python before a child runs for it.
    if (!checked) {
      if (auto allowed = requirements::managed_python_for_worker(environment); !allowed) {
        return std::unexpected(operation_failure(allowed.error()));
      }
    }
    // A local session without a uv executable gets one through reticulate, which needs the
    // configured resolver and the resolved R library; hence the two invariant checks. SSH sessions
    // skip this.
    if (!environment.ssh && !environment.uv.executable) {
      if (Resolution<void> admitted = admit(client, token); !admitted) return std::unexpected(admitted.error());
      if (environment.resolver != requirements::ResolverStage::Configured || !environment.configured) {
        throw InvariantViolation("managed Python bootstrap requires a configured R resolver");
      }
      if (!environment.current_r) throw InvariantViolation("managed Python bootstrap has resolved R");
      Resolution<std::string> uv = run_resolver_step<std::string>(client, token, [&](resolver::process::ResolutionContext& context) {
        return execution::resolve_reticulate_uv(*environment.configured, *environment.current_r, environment.uv, false,
                                                context);
      });
      if (!uv) return std::unexpected(uv.error());
      // Must come before the Python step, which is handed environment.uv.
      execution::adopt_reticulate_uv(environment.uv, false, *uv);
    }
    if (Resolution<void> admitted = admit(client, token); !admitted) return std::unexpected(admitted.error());
    // May be null: a session with ssh or with its own uv can get here without a managed R library.
    const client::ManagedR* managed_r = environment.current_r ? &*environment.current_r : nullptr;
    Resolution<python_records::ManagedPython> python = run_resolver_step<python_records::ManagedPython>(
        client, token, [&](resolver::process::ResolutionContext& context) {
          return execution::resolve_python_for_start(*merged.python, environment.uv, managed_r, environment.ssh.get(),
                                                     context);
        });
    if (!python) return std::unexpected(python.error());
    environment.python = requirements::PythonResolved{std::move(*python)};
  }

  // A restart or shutdown that came after the last step still wins: the new
  // session's state must not receive what the old one resolved.
  if (Resolution<void> admitted = admit(client, token); !admitted) return std::unexpected(admitted.error());
  return environment;
}

}  // namespace tarvick::worker_client::environment::resolution
