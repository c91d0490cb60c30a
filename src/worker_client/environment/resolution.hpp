#pragma once
/// Resolving a session's environment on its execution host: the managed R
/// library, DuckDB extensions installed into resolved libraries, and the
/// whole environment a worker start (or a requirement preparation without a
/// running worker) needs, in one pass.
///
/// Every step that runs resolver children is admitted by the session's
/// lifecycle first and registers its control there as the active operation,
/// so a restart, a shutdown or an interrupt reaches the child; the
/// registration is cleared after the step whatever its outcome. A failure
/// carries a kind that tells the caller why it failed.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/operation_control.hpp"
#include "resolver/process/runner.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/requirements/requirements.hpp"

namespace tarvick::worker_client::environment::resolution {

struct ResolutionFailure {
  enum class Kind {
    Host,         ///< the resolution itself failed
    Interrupted,  ///< its resolver was interrupted
    Cancelled,    ///< its resolver was cancelled
    Operation,    ///< the lifecycle refused it or made it uncertain, or the state cannot have it
  };
  Kind kind;
  std::string message;
  friend bool operator==(const ResolutionFailure&, const ResolutionFailure&) = default;
};
template <class T>
using Resolution = std::expected<T, ResolutionFailure>;

/// The kind of a failed step from the control it registered: none is
/// `Host`; a child not confirmed stopped is `Operation`; otherwise the stop
/// reason decides (not stopped `Host`, interrupted, cancelled).
ResolutionFailure classify_failure(const std::optional<SharedOperationControl>& control, std::string message);

/// Runs one resolver step with a fresh control cell; the control the step
/// registers becomes the lifecycle's active operation, is cleared after the
/// step, and classifies a failure.
template <class T, class Step>
Resolution<T> run_resolver_step(client::ClientRecord& client, const client::SessionToken& token, Step step);

inline constexpr std::string_view kResolutionUnavailable =
    "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick";
inline constexpr std::string_view kDuckdbNeedsManagedR =
    "DuckDB extension preparation requires a managed R environment";

/// The managed R library for `requirements` with the session's resolver.
Resolution<client::ManagedR> resolve_managed_r(client::ClientRecord& client, const client::SessionToken& token,
                                               const client::SessionEnvironment& environment,
                                               const std::vector<std::string>& requirements);

/// Installs the extensions into each library in turn; the first failure
/// stops the loop.
Resolution<void> prepare_duckdb_extensions(client::ClientRecord& client, const client::SessionToken& token,
                                           const client::SessionEnvironment& environment,
                                           const std::vector<client::ManagedR>& libraries,
                                           const std::vector<std::string>& extensions);

/// Everything `merged` asks for, starting from a copy of `environment`: the
/// built-in resolver checked, R resolved, DuckDB installed, Python
/// resolved. The updated state is returned for the caller to store under
/// the worker environment lock; a failure leaves the session as it was.
Resolution<client::SessionEnvironment> resolve_worker_environment(client::ClientRecord& client,
                                                                  const client::SessionToken& token,
                                                                  client::SessionEnvironment environment,
                                                                  const requirements::MergedRequirements& merged);

namespace detail {
ResolutionFailure clear_failure(const Error& error);
Result<void> admit_control(client::ClientRecord& client, const client::SessionToken& token,
                           SharedOperationControl control);
Result<void> clear_control(client::ClientRecord& client, const client::SessionToken& token);
}  // namespace detail

template <class T, class Step>
Resolution<T> run_resolver_step(client::ClientRecord& client, const client::SessionToken& token, Step step) {
  std::optional<SharedOperationControl> cell;
  resolver::process::ResolutionContext context{
      &cell, [&client, &token](SharedOperationControl control) {
        return detail::admit_control(client, token, std::move(control));
      }};
  Result<T> outcome = step(context);
  if (cell) {
    if (Result<void> cleared = detail::clear_control(client, token); !cleared) {
      return std::unexpected(detail::clear_failure(cleared.error()));
    }
  }
  if (!outcome) return std::unexpected(classify_failure(cell, outcome.error().message()));
  return std::move(*outcome);
}

}  // namespace tarvick::worker_client::environment::resolution
