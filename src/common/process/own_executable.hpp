#pragma once
/// The path of the program this process runs, read from `/proc/self/exe`:
/// the server starts its own binary again as owner, relay or worker.

#include <filesystem>

#include "common/error.hpp"

namespace tarvick::process {

/// The target of `/proc/self/exe`; fails with the system's error text.
Result<std::filesystem::path> own_executable();

}  // namespace tarvick::process
