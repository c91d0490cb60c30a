#pragma once
/// What a child's wait status says, in the words every message uses.

#include <string>

namespace tarvick::process {

/// A wait status taken apart once, for the sites that word it themselves.
struct DecodedWaitStatus {
  /// The child exited; `exit_code` holds its code.
  bool exited = false;
  int exit_code = 0;
  /// A signal ended the child; `signal` holds it.
  bool signaled = false;
  /// The signal bits of the status: the ending signal when `signaled`, 0
  /// after an exit, 127 for a status that is neither (a stop).
  int signal = 0;
  bool core_dumped = false;
};

DecodedWaitStatus decode_wait_status(int status);

/// "exit status: {code}", or "signal: {n} ({NAME})" with " (core dumped)"
/// when a core was written.
std::string describe_wait_status(int status);

/// The status a process passes on for a child it ran: the child's exit code,
/// or 128 + N after death by signal N.
int exit_code_of(int status);

}  // namespace tarvick::process
