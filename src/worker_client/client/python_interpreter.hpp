#pragma once
/// Which interpreter the session record names for the Quarto document's
/// Python cells, which run there, on this host and outside any sandbox,
/// when the document renders. A cell can send the worker's report of the
/// interpreter its Python started in with any text, so the report is not
/// believed where the server knows better, and taken otherwise only as far
/// as this host can vouch for it.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvick::worker_client::client {

struct ClientRecord;

/// The interpreter the session's Python runs in as the server knows it:
/// the managed one it resolved (the last the worker activated), or the one
/// it was given (`RETICULATE_PYTHON`). None for the ambient interpreter,
/// which reticulate finds in the worker. Reads the environment under the
/// "worker environment lock".
Result<std::optional<std::string>> known_python_interpreter(ClientRecord& client);

/// `reported` when this host can vouch for it as an interpreter a worker of
/// the client ran: the worker runs on this host, and the text is a valid
/// UTF-8 absolute path without NUL to an existing executable file named as
/// a Python interpreter ("python", then digits and dots), as written and
/// once resolved, that lies outside everything the worker's sandbox can
/// write (so nothing a cell made or changed). None otherwise.
std::optional<std::string> vouched_python_interpreter(const ClientRecord& client, std::string_view reported);

}  // namespace tarvick::worker_client::client
