#pragma once
/// The lifecycle's word on an environment change, under the "worker
/// lifecycle lock": whether a change may start for a session, and the
/// commits that happen only while that session is current and open.

#include <functional>

#include "common/error.hpp"
#include "worker_client/client/client.hpp"

namespace tarvick::worker_client::environment {

inline constexpr std::string_view kRestartRequiredText = "requirement changes are unavailable until session restart";

/// Refuses with "worker is restarting", "worker is shutting down" or
/// "session restarted before the operation began"; otherwise whether the
/// session's restart-required mark is set.
Result<bool> admit_change(client::ClientRecord& client, const client::SessionToken& token);

/// Runs `commit` on the lifecycle state when the session is current and
/// open; whether it ran.
Result<bool> while_current(client::ClientRecord& client, const client::SessionToken& token,
                           const std::function<void(client::LifecycleState&)>& commit);

}  // namespace tarvick::worker_client::environment
