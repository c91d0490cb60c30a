#pragma once
/// The worker's environment requests while a cell runs, answered for a
/// session that keeps an environment state: R packages by name
/// (`resolve_r`), a managed Python (`resolve_python`) or a Python version
/// (`resolve_python_version`), and the reports of what the worker then
/// activated. Only an activation report changes the session's sets.
///
/// The handlers run on the worker's event dispatcher thread. `resolve_r`
/// holds the worker environment lock while it resolves, the Python handlers
/// until their resolver returns; a requirement preparation releases that
/// lock before it waits for the worker, so these requests proceed during
/// one. Lock order: worker environment lock, then worker lifecycle lock.

#include "worker_client/client/environment.hpp"

namespace tarvick::worker_client::environment {

class ManagedEnvironment final : public client::EnvironmentServices {
 public:
  std::expected<client::ManagedR, client::RResolutionFailure> resolve_r(
      client::ClientRecord& client, const client::SessionToken& session,
      const std::vector<std::string>& packages) override;
  Result<python_records::ManagedPython> resolve_python(
      client::ClientRecord& client, const client::SessionToken& session,
      const python_records::PythonResolveRequest& request) override;
  Result<std::string> resolve_python_version(
      client::ClientRecord& client, const client::SessionToken& session,
      const python_records::PythonVersionResolveRequest& request) override;
  Result<void> r_activated(client::ClientRecord& client, const client::SessionToken& session,
                           const client::ManagedR& environment, std::optional<std::string> failure) override;
  Result<bool> python_activated(client::ClientRecord& client, const client::SessionToken& session,
                                const python_records::PythonRequirementManifest& manifest,
                                const client::PendingPythonActivation* answered) override;
};

/// Adds an activated library to the session (one entry per path) and makes
/// it the current one, whose requirements are the session's R set.
void record_activated_r_environment(client::SessionEnvironment& environment, const client::ManagedR& activated);

inline constexpr std::string_view kRResolutionCancelled = "R package resolution cancelled by session lifecycle change";

}  // namespace tarvick::worker_client::environment
