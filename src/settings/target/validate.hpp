#pragma once
/// Target validation and the `ssh` command line.

#include <expected>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include "settings/target/records.hpp"

namespace tarvick::settings::target {

/// The default start script of an SSH target with host compute: `tarvick`
/// from the remote search path, else this very build through `uvx`, pinned
/// as `tarvick@{version}`, so that both ends of every session agree.
std::string ssh_default_script();
/// The command of an SSH target with host compute that sets none: the
/// default script run by `sh` under the name `tarvick`.
std::vector<std::string> ssh_default_command();

/// The refusal of a Docker Sandbox command word that `sbx exec` could take
/// for one of its own options.
inline constexpr std::string_view kSandboxCommandOption =
    "Docker Sandbox target.command words must not begin with '-': sbx exec would read them as its own options";

/// Checks the target's combination of transport and compute and every text
/// that reaches a command line or a path, sets the default command and makes
/// Docker host paths absolute.
Result<void> validate_target(Target& target);

/// The command words of a validated target. An absent command is a broken
/// invariant: `InvariantViolation` "target command captured" ends the thread.
const std::vector<std::string>& command_of(const Target& target);

/// A program and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> arguments;
  friend bool operator==(const Command&, const Command&) = default;
};

/// One word quoted for a POSIX shell: each ' becomes '\'' and the whole is
/// put between single quotes.
std::string shell_quote(std::string_view word);

/// The remote line: every command word quoted, then the subcommand between
/// single quotes, joined by blanks.
std::string remote_line(const std::vector<std::string>& command, std::string_view subcommand);

/// The `ssh` command that starts this executable with `subcommand`
/// (`ssh-launch` or `ssh-prepare`) on the target's host. Whether the session may still reach
/// the host is the SSH session's to decide (`ssh::target::command_line`).
Command ssh_command(const Target& target, std::string_view subcommand);

}  // namespace tarvick::settings::target
