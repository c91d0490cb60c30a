#include "ssh/preparation/client/start_failure.hpp"

#include <array>

#include <fmt/format.h>

#include "common/process/wait_status.hpp"
#include "launch_protocol/remote_workspace.hpp"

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

/// How `ssh` words a failure of its own before any session was opened: the
/// connection, the host's key, the login or its own configuration failed, so
/// no remote command ran. Each is OpenSSH's last line for that failure.
struct NoSessionLine {
  std::string_view prefix;
  /// Also required at the end of the line; empty: anything.
  std::string_view suffix;
  /// Also required somewhere after the prefix; empty: nothing more.
  std::string_view inside;
};

constexpr std::array kNoSessionLines{
    // Refused, timed out, no route: "ssh: connect to host H port P: ...".
    NoSessionLine{"ssh: connect to host ", "", ""},
    NoSessionLine{"ssh: Could not resolve hostname ", "", ""},
    // The peer closed or reset the connection before the key exchange, or
    // never sent its banner: "Connection closed by H port P".
    NoSessionLine{"Connection closed by ", "", " port "},
    NoSessionLine{"Connection reset by ", "", " port "},
    NoSessionLine{"Connection to ", " timed out", " port "},
    NoSessionLine{"banner exchange: ", "", ""},
    NoSessionLine{"kex_exchange_identification: ", "", ""},
    NoSessionLine{"Unable to negotiate with ", "", ""},
    NoSessionLine{"Host key verification failed.", "", ""},
    // "user@H: Permission denied (publickey)."
    NoSessionLine{"", ").", "Permission denied ("},
    // "FILE: terminating, 1 bad configuration options"
    NoSessionLine{"", " bad configuration options", ": terminating, "},
};

/// `line` is how ssh reports that it opened no session. Anything else, an
/// empty line included, leaves open that the remote command ran: a command
/// killed by a signal, or one that exited with 255 itself, ends `ssh` with
/// 255 and without a word, and a connection lost during the session says
/// "Connection to H closed by remote host.".
bool opened_no_session(std::string_view line) {
  for (const NoSessionLine& known : kNoSessionLines) {
    if (!line.starts_with(known.prefix) || !line.ends_with(known.suffix)) continue;
    if (line.size() < known.prefix.size() + known.suffix.size()) continue;
    std::string_view middle = line.substr(known.prefix.size(), line.size() - known.prefix.size() - known.suffix.size());
    if (known.inside.empty() || middle.find(known.inside) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string explain_start_failure(const StartEnd& end, std::string_view failure) {
  const std::string said = end.last_line.empty() ? how_ssh_ended(end.wait_status) : end.last_line;
  const std::optional<int> code = exit_code(end.wait_status);
  if (!end.heard_from_host && code == 255 && opened_no_session(end.last_line)) {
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
  const std::string ended =
      fmt::format("the SSH preparation session on '{}' ended before it was ready ({})", end.host, said);
  if (!end.heard_from_host && code == 1 && launch_protocol::is_workspace_refusal(end.last_line, end.workspace)) {
    // The host refused its workspace before it started anything, and ssh
    // passed its exit status on: the session ended in order.
    return ended;
  }
  return fmt::format("{}\nwhat it started on '{}' may still run there: nothing confirmed that it ended\n{}", ended,
                     end.host, failure);
}

}  // namespace tarvick::ssh::preparation::client
