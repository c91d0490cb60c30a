#pragma once
/// How a child's wait status reads in messages.

#include <string>

namespace tarvick::process {

/// "exit status: {}" for a normal exit, "signal: {} ({})" with the signal's
/// name for a killed child, and " (core dumped)" after it when a core was
/// written.
std::string describe_wait_status(int wait_status);

/// Only a normal exit with code 0 is success.
bool wait_status_success(int wait_status);

}  // namespace tarvick::process
