#pragma once
/// What a worker start asks of environment preparation, with the worker
/// lock held by the caller and the worker environment lock held across the
/// whole start (spawn and readiness included):
///
///   auto environment = client.environment_mutex.lock();   // "worker environment lock poisoned"
///   Result<void> ready = environment::prepare_worker_start(client, token, *client.environment);
///   ... build the request from *client.environment and spawn ...
///   environment::note_worker_started(*client.environment);   // after a successful spawn
///
/// A session whose built-in defaults cannot be prepared (for instance
/// without network access, when reticulate's `uv` cannot be downloaded)
/// still gets its worker: it starts in the ambient environment, the session
/// has no dynamic environment resolution for the rest of the process, and
/// one notice on the output says so.

#include "common/error.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/requirements/requirements.hpp"

namespace tarvick::worker_client::environment {

/// Resolves the session's environment for the worker about to start, when
/// the session has a managed resolver: `request` (empty for an ordinary
/// start; a restart's own requirements) merged, with the built-in defaults
/// while they are not prepared, and resolved; stored only while the session
/// is still current. The caller holds the worker environment lock and passes
/// the locked record. Only an empty request falls back to the ambient
/// environment: requirements somebody asked for fail as they are.
Result<void> prepare_worker_start(client::ClientRecord& client, const client::SessionToken& token,
                                  client::SessionEnvironment& environment, requirements::Requirements request = {});

/// After a successful start: the worker runs with the session's current R
/// library and no other.
void note_worker_started(client::SessionEnvironment& environment);

/// One line naming why the built-in preparation failed, for the notice:
/// "could not download `uv`: no network" when reticulate could not fetch
/// `uv` offline, else the first line of `message` (at most 300 bytes).
std::string preparation_failure_cause(std::string_view message);

/// "built-in environment preparation failed: {}; dynamic environment
/// resolution is unavailable for this session".
std::string built_in_preparation_failed(std::string_view message);

}  // namespace tarvick::worker_client::environment
