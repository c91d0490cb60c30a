#pragma once
/// The three ways the server builds its worker client at start-up.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "worker_client/client/client.hpp"

namespace tarvick::worker_client {

/// This program's own executable, or "failed to locate the R worker
/// executable: {}".
Result<std::string> own_executable();

/// A worker on the local host: R is found (its child registered through
/// `sink`), and the session gets no managed resolution; the Python selection
/// follows `RETICULATE_PYTHON` as the server found it.
Result<std::shared_ptr<WorkerClient>> discover_local_client(bool no_sandbox, json::Object sandbox_settings,
                                                            const ControlSink& sink);

/// The Python a session without managed resolution selects from the value
/// of `RETICULATE_PYTHON`: unset, empty or "managed" give the default.
PythonSelection python_selection_from(const char* reticulate_python);

/// A worker given on the command line, started through the built-in relay
/// unless a relay is given too.
Result<std::shared_ptr<WorkerClient>> custom_worker_client(std::string worker, std::optional<std::string> relay,
                                                           bool no_sandbox, json::Object sandbox_settings);

/// An execution target: not available in this build yet.
Result<std::shared_ptr<WorkerClient>> target_client();

}  // namespace tarvick::worker_client
