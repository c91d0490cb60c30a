#pragma once
/// The three ways the server builds its worker client at start-up.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "launch_protocol/records.hpp"
#include "resolver/execution.hpp"
#include "resolver/managed_r/resolver.hpp"
#include "settings/target/records.hpp"
#include "worker_client/client/client.hpp"

namespace tarvick::worker_client::client {

/// This program's own executable, or "failed to locate the R worker
/// executable: {}".
Result<std::string> own_executable();

/// The session environment a local discovery gives: a resolver command, or
/// a reticulate that can supply `uv`, makes a built-in bootstrap (its
/// defaults are prepared by the first worker start); neither leaves the
/// session without managed resolution, its Python following
/// `reticulate_python` (RETICULATE_PYTHON as the server found it).
SessionEnvironment local_session_environment(resolver::managed_r::Discovery discovery,
                                             resolver::managed_r::UvEnvironment uv, const char* reticulate_python);

/// The session environment of an SSH target: a host whose discovery says
/// environments may be prepared there makes a built-in bootstrap whose
/// resolvers all run on the host through `preparation`; otherwise the session
/// resolves nothing, its Python following the host's selection.
SessionEnvironment ssh_session_environment(const std::optional<launch_protocol::Discovery>& discovery,
                                           std::shared_ptr<resolver::execution::SshPreparation> preparation);

/// The environment of a custom worker: nothing discovered, R requests carry
/// the custom-worker defaults, Python is refused.
SessionEnvironment custom_worker_environment();

/// Whether `TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION` (given as `setting`,
/// null when unset) leaves dynamic resolution on: unset or "1".
bool dynamic_resolution_wanted(const char* setting);

/// A worker on the local host: R and, unless dynamic resolution is turned
/// off, the resolvers are found (their children registered through `sink`). `services` answer the worker's
/// environment requests (none: the unavailable answers).
/// Without `python_cells` the built-in defaults prepare no Python.
Result<std::shared_ptr<ClientRecord>> discover_local_client(bool no_sandbox, json::Object sandbox_settings,
                                                            const ControlSink& sink,
                                                            std::shared_ptr<EnvironmentServices> services = nullptr,
                                                            bool python_cells = true);

/// The Python a session without managed resolution selects from the value
/// of `RETICULATE_PYTHON`: unset, empty or "managed" give the default.
PythonSelection python_selection_from(const char* reticulate_python);

/// A worker given on the command line, started through the built-in relay
/// unless a relay is given too.
Result<std::shared_ptr<ClientRecord>> custom_worker_client(std::string worker, std::optional<std::string> relay,
                                                           bool no_sandbox, json::Object sandbox_settings,
                                                           std::shared_ptr<EnvironmentServices> services = nullptr);

/// A worker on an execution target: a container target is prepared and
/// probed, an SSH target's preparation session is opened and reports the
/// host's discovery (either registered through `sink`), and every worker
/// start then launches on it. A container session resolves nothing at run
/// time: the worker's environment is its image's. An SSH session prepares
/// environments on the host when its discovery allows it and
/// `TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION` does not turn it off, `services`
/// answering the worker's own requests; without `python_cells` its built-in
/// defaults prepare no Python.
Result<std::shared_ptr<ClientRecord>> target_client(const settings::target::Target& target,
                                                    const std::vector<std::string>& writable_roots, bool no_sandbox,
                                                    json::Object sandbox_settings, const ControlSink& sink,
                                                    std::shared_ptr<EnvironmentServices> services = nullptr,
                                                    bool python_cells = true);

/// The runtime of a client whose worker runs on a target; none for this
/// host.
Result<std::optional<json::Object>> describe_runtime(const ClientRecord& client);

}  // namespace tarvick::worker_client::client
