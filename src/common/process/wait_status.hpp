#pragma once
/// What a child's wait status says, in the words every message uses.

#include <string>

namespace tarvick::process {

/// "exit status: {code}", or "signal: {n} ({NAME})" with " (core dumped)"
/// when a core was written.
std::string describe_wait_status(int status);

/// The status a process passes on for a child it ran: the child's exit code,
/// or 128 + N after death by signal N.
int exit_code_of(int status);

}  // namespace tarvick::process
