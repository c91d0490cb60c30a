#pragma once
/// Where the send flow meets environment preparation. Each function here is
/// the one call the flow makes into that subsystem
/// (`worker_client/environment`), with the results the flow decides on.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/requirements/requirements.hpp"
#include "worker_client/send/cell.hpp"

namespace tarvick::worker_client::send {

using requirements::Requirements;

/// Resolves the session environment before a worker starts (the caller
/// holds the "worker lock" and the "worker environment lock"), with the
/// requirements a restart installs. Nothing to resolve without a managed
/// resolver.
Result<void> resolve_environment_for_start(client::ClientRecord& client, const client::SessionToken& token);

/// What a preparation of requirements came to.
struct Prepared {};
struct RestartRequired {};
using PreparationResult = std::variant<Prepared, RestartRequired, output::Response>;

/// The standalone preparation of a requirements-only `send`, as its reply:
/// "[prepared]", "[restart required]", the reply the preparation built, or
/// its failure as a plain error notice.
output::Response prepare_requirements_only(const std::shared_ptr<client::ClientRecord>& client,
                                           const Requirements& requirements);

/// The preparation that runs before a cell (the caller holds the
/// requirements-preparation lock whole).
Result<PreparationResult> prepare_requirements(const std::shared_ptr<client::ClientRecord>& client,
                                               const client::SessionToken& token, const Requirements& requirements);

/// A restart that installs requirements: the restart is requested, and the
/// start of its new worker merges them into the session's sets and resolves
/// the worker environment for them.
Result<client::lifecycle::RestartHandles> request_requirements_restart(
    const std::shared_ptr<client::ClientRecord>& client, const client::lifecycle::SessionControlGuard& control,
    const Requirements& requirements);

/// Makes the session's recovery slot the reply's target.
void attach_worker_recovery_target(const client::ClientRecord& client, output::Response& response);

/// A `send` with requirements and a cell: shared session control, the
/// preparation, then the cell, or the reply that says why it was not run.
Submission send_with_requirements(const std::shared_ptr<client::ClientRecord>& client, Cell cell,
                                  const Requirements& requirements, std::optional<std::string> stdin_text,
                                  CallIdentity call);

}  // namespace tarvick::worker_client::send
