/*
 * Takes a raw wait status apart in one place, from which both the wording and the passed-on exit
 * code are derived, each testing for an exit before a signal.
 */
#include "common/process/wait_status.hpp"

#include <sys/wait.h>

#include <cstring>

#include <fmt/format.h>

namespace tarvick::process {

DecodedWaitStatus decode_wait_status(int status) {
  DecodedWaitStatus decoded;
  decoded.exited = WIFEXITED(status);
  // Taken out unconditionally, so it means something only while exited is true; status 0x0100
  // gives code 1 and signal 0.
  decoded.exit_code = WEXITSTATUS(status);
  decoded.signaled = WIFSIGNALED(status);
  decoded.signal = WTERMSIG(status);
  decoded.core_dumped = decoded.signaled && WCOREDUMP(status);
  return decoded;
}

std::string describe_wait_status(int status) {
  const DecodedWaitStatus decoded = decode_wait_status(status);
  if (decoded.exited) return fmt::format("exit status: {}", decoded.exit_code);
  if (decoded.signaled) {
    // Null for a number without an abbreviation, such as a real-time signal, which is then worded
    // by number alone.
    const char* name = sigabbrev_np(decoded.signal);
    std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", decoded.signal, name)
                                       : fmt::format("signal: {}", decoded.signal);
    if (decoded.core_dumped) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

int exit_code_of(int status) {
  const DecodedWaitStatus decoded = decode_wait_status(status);
  if (decoded.exited) return decoded.exit_code;
  // Death by SIGKILL (9) gives 137.
  if (decoded.signaled) return 128 + decoded.signal;
  return 1;
}

}  // namespace tarvick::process
