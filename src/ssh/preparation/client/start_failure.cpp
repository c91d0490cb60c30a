#include "ssh/preparation/client/start_failure.hpp"

#include <fmt/format.h>

#include "common/process/wait_status.hpp"

namespace tarvick::ssh::preparation::client {

namespace {

/// How `ssh` ended, for a failure without a word from it.
std::string how_ssh_ended(const std::optional<int>& status) {
  if (!status) return "ssh did not exit";
  const process::DecodedWaitStatus decoded = process::decode_wait_status(*status);
  if (decoded.exited) return fmt::format("ssh exited with status {}", decoded.exit_code);
  if (decoded.signaled) return fmt::format("ssh was killed by signal {}", decoded.signal);
  return "ssh ended";
}

std::optional<int> exit_code(const std::optional<int>& status) {
  if (!status) return std::nullopt;
  const process::DecodedWaitStatus decoded = process::decode_wait_status(*status);
  if (!decoded.exited) return std::nullopt;
  return decoded.exit_code;
}

}  // namespace

std::string explain_start_failure(const StartEnd& end, std::string_view failure) {
  const std::string said = end.last_line.empty() ? how_ssh_ended(end.wait_status) : end.last_line;
  const std::optional<int> code = exit_code(end.wait_status);
  if (!end.heard_from_host && code == 255) {
    // ssh's own failure: the remote command never ran.
    return fmt::format(
        "cannot reach SSH target '{}' ({}); check that `ssh {}` logs in with a key and without a prompt, and that "
        "the host's key is in known_hosts",
        end.host, said, end.host);
  }
  if (!end.heard_from_host && (code == 126 || code == 127)) {
    // The remote shell found nothing to start.
    if (end.default_command) {
      return fmt::format(
          "SSH target '{}' has no `tarvick` on its search path and no `uvx` to fetch it ({}); set `target.command` "
          "to the tarvick program on the host, or install `tarvick` or `uv` on the host",
          end.host, said);
    }
    return fmt::format(
        "SSH target '{}' could not start `target.command` ({}); set `target.command` to the tarvick program on the "
        "host",
        end.host, said);
  }
  return fmt::format(
      "the SSH preparation session on '{}' ended before it was ready ({})\n"
      "what it started on '{}' may still run there: nothing confirmed that it ended\n{}",
      end.host, said, end.host, failure);
}

}  // namespace tarvick::ssh::preparation::client
