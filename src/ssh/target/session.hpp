#pragma once
/// The server's record of its one SSH target and the three operations that
/// only an SSH launch needs: the bootstrap frame written to `ssh` ahead of
/// everything else, the description of the target for the server set-up,
/// and the confirmation that the previous launch retired. The end of the
/// local `ssh` process proves nothing about the processes it started on the
/// host: only a retirement report read to the end of its stream does, and
/// without one the session is broken for good, so that no later launch or
/// preparation request reaches the host. The session's failure record, the
/// "SSH session lock" with its text, is a `FailureLatch`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/failure_latch.hpp"
#include "common/json/value.hpp"
#include "launch_protocol/records.hpp"
#include "python_records/records.hpp"
#include "settings/target/records.hpp"
#include "settings/target/validate.hpp"
#include "launch_protocol/retirement.hpp"

namespace tarvick::ssh::preparation::client {
struct SshPreparationClient;
}

namespace tarvick::ssh::target {

inline constexpr std::string_view kRetirementUnconfirmed =
    "remote retirement is unconfirmed (SSH exit is not a cleanup barrier)";

/// "SSH target '{host}' retirement is unconfirmed; this session cannot start
/// a replacement": what breaks the session when confirming the retirement of
/// a launch on `host` failed.
std::string unconfirmed_retirement_message(std::string_view host);

/// Built once at start-up and shared by the launch path, the preparation
/// client and the runtime description.
struct SshSession {
  /// The validated target settings: its transport is `ssh`, its command is
  /// set and its workspace is the remote workspace.
  settings::target::Target target;
  std::vector<std::string> writable_roots;
  /// What the host reported through the preparation session at start-up.
  std::optional<launch_protocol::Discovery> discovery;
  /// The failure record, shared with every preparation client of the session.
  std::shared_ptr<FailureLatch> state = std::make_shared<FailureLatch>();
  /// The long-lived preparation session, once it opened.
  std::shared_ptr<preparation::client::SshPreparationClient> preparation;

  const std::string& workspace() const { return target.workspace; }
  /// The SSH destination; a session without an `ssh` transport is a broken
  /// invariant.
  const std::string& host() const;
};

/// The `ssh` command running `subcommand` on the session's host; refused
/// with the recorded text once a retirement went unconfirmed, so nothing
/// more reaches the host.
Result<settings::target::Command> command_line(const SshSession& session, std::string_view subcommand);

/// The launch bootstrap of an SSH target, framed: protocol 4, this build,
/// the native provider always, and an environment only when the session has
/// a discovery; a sandboxed start's bootstrap announces the server's
/// `repository_ledger`, whose text follows the frame. Without `dynamic_resolution` (turned off for the server, or
/// unavailable for the session) the discovery's `managed` is false, so the
/// worker on the host asks for nothing it meets missing and gets R's and
/// Python's own errors, as a local worker does. "cannot encode SSH
/// bootstrap: {}".
Result<std::string> encode_bootstrap(const SshSession& session, const json::Object& policy, bool no_sandbox,
                                     const std::optional<launch_protocol::ManagedR>& managed_r,
                                     const std::optional<python_records::ManagedPython>& managed_python,
                                     bool dynamic_resolution,
                                     const std::optional<std::string>& repository_ledger = std::nullopt);

/// {"transport": {"kind": "ssh", "host": ...}, "workspace": ...}, in this
/// order.
json::Object describe_target(const SshSession& session);

/// Success when the last launch's retirement was confirmed; otherwise the
/// session becomes broken (its first recorded text kept) and the launch may
/// not be replaced.
Result<void> confirm_retirement(const SshSession& session, const launch_protocol::TargetRetirement& retirement);

}  // namespace tarvick::ssh::target
