#pragma once
/// What a failed start of the SSH preparation session tells the user. The
/// owner's own reason ("truncated SSH frame length: ...") says only that the
/// host's answer never came; why it did not is in the last line `ssh` wrote
/// and in how `ssh` ended. So the text begins with what failed in the words
/// of `ssh` (or of the remote shell, or of the host) and what to do. The
/// note that the retirement is unconfirmed, with the owner's reason, follows
/// only where something may have started on the host: not when `ssh` itself
/// failed before opening a session (exit status 255 before the host said
/// anything, with one of ssh's own lines for a connection, host key, login
/// or configuration failure), not when the remote shell found no program to
/// start (126 or 127), and not when the host refused its workspace, which it
/// does before it starts anything (the host said nothing, `ssh` passed on
/// the refusal's exit status 1, so the session ended in order, and the last
/// line is the refusal of this session's workspace). An exit 255 without
/// one of ssh's lines may be the remote command killed by a signal or a
/// connection lost after it began, so the note stays, as it does whatever
/// `ssh` said once the host had said anything. The text depends only on
/// these facts, never on timing.

#include <optional>
#include <string>
#include <string_view>

namespace tarvick::ssh::preparation::client {

/// How the session's `ssh` ended, as the start saw it.
struct StartEnd {
  /// The SSH destination.
  std::string host;
  /// The target has no `command` of its own: the remote shell looked for
  /// `tarvick`, then `uvx`.
  bool default_command = false;
  /// A message of the host arrived: its side of the session had begun.
  bool heard_from_host = false;
  /// The wait status of `ssh`; none when it could not be collected.
  std::optional<int> wait_status;
  /// The last line `ssh` wrote on its standard error (its own, or the remote
  /// side's), without trailing white space; empty when there was none.
  std::string last_line;
  /// The remote workspace the session announced.
  std::string workspace;
};

/// The start's failure text for `failure`, the owner's text for the
/// discovery ("SSH preparation retirement is unconfirmed: {}").
std::string explain_start_failure(const StartEnd& end, std::string_view failure);

}  // namespace tarvick::ssh::preparation::client
