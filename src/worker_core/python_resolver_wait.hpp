#pragma once
/// The Python resolver waits: in the middle of reticulate's work, the
/// worker asks the host for a managed interpreter or a Python version and
/// reads the sideband until the answer, deferring cells and preparations
/// that arrive meanwhile.

#include <string>

#include "common/error.hpp"
#include "python_records/records.hpp"

namespace tarvick::worker_core {

/// Sends `resolve_python` {request}; the resolved interpreter's path, or the
/// host's failure message or the wait's error.
Result<std::string> resolve_python(python_records::PythonResolveRequest request);

/// Sends `resolve_python_version` {request}; the resolved version, or a
/// message as for `resolve_python`.
Result<std::string> resolve_python_version(python_records::PythonVersionResolveRequest request);

}  // namespace tarvick::worker_core
