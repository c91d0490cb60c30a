/*
 * Turns the session record into the command, bootstrap bytes and description of an SSH launch.
 * `confirm_retirement` records a text in the shared `state` when a retirement report fails its
 * check, and `command_line` reads that record before it builds a command, so one failed check
 * refuses the commands that follow. `encode_bootstrap` and `describe_target` do not consult
 * `state`.
 */
#include "ssh/target/session.hpp"

#include <fmt/format.h>

#include "common/poison.hpp"
#include "launch_protocol/transfer.hpp"

namespace tarvick::ssh::target {

std::string unconfirmed_retirement_message(std::string_view host) {
  return fmt::format("SSH target '{}' retirement is unconfirmed; this session cannot start a replacement", host);
}

const std::string& SshSession::host() const {
  const auto* transport = std::get_if<settings::target::SshTransport>(&target.transport);
  if (transport == nullptr) {
    throw InvariantViolation("internal error: entered unreachable code: only SSH sessions select an SSH host");
  }
  // The reference points into `session.target`, so it holds only while the session lives and its
  // transport is not replaced.
  return transport->host;
}

Result<settings::target::Command> command_line(const SshSession& session, std::string_view subcommand) {
  // Two levels: the outer test catches a record that cannot be read, and the inner optional is
  // empty until a failure is recorded.
  auto retirement = session.state->text();
  if (!retirement) return fail("SSH session lock poisoned");
  if (*retirement) return fail(std::move(**retirement));
  return settings::target::ssh_command(session.target, subcommand);
}

Result<std::string> encode_bootstrap(const SshSession& session, const json::Object& policy, bool no_sandbox,
                                     const std::optional<launch_protocol::ManagedR>& managed_r,
                                     const std::optional<python_records::ManagedPython>& managed_python,
                                     bool dynamic_resolution, const std::optional<std::string>& repository_ledger) {
  // Without a discovery the host was never asked, so nothing prepared for it
  // can be meant for it.
  std::optional<launch_protocol::WorkerEnvironment> environment;
  if (session.discovery) {
    environment = launch_protocol::WorkerEnvironment{*session.discovery, managed_r, managed_python};
    // This can only switch `managed` off: true with `dynamic_resolution` false gives false, and
    // false stays false. It changes the environment's copy, leaving `session.discovery` as
    // reported.
    environment->discovery.managed = environment->discovery.managed && dynamic_resolution;
  }
  launch_protocol::Bootstrap bootstrap =
      launch_protocol::launch_bootstrap(session.workspace(), policy, session.writable_roots, no_sandbox,
                                        settings::target::Provider::Native, std::move(environment), repository_ledger);
  auto frame = launch_protocol::encode_bootstrap_frame(bootstrap);
  if (!frame) return fail(fmt::format("cannot encode SSH bootstrap: {}", frame.error().message()));
  // The ledger goes after the frame with no length added here. Testing the bootstrap's field ties
  // the extra bytes to what the frame announces; reading the parameter relies on that field being
  // set only when a ledger was passed.
  if (bootstrap.repository_ledger) *frame += *repository_ledger;
  return frame;
}

json::Object describe_target(const SshSession& session) {
  json::Object transport;
  transport.push_back({json::String::owned("kind"), json::Value::string("ssh")});
  transport.push_back({json::String::owned("host"), json::Value::string(session.host())});
  json::Object description;
  description.push_back({json::String::owned("transport"), json::Value(std::move(transport))});
  description.push_back({json::String::owned("workspace"), json::Value::string(session.workspace())});
  return description;
}

Result<void> confirm_retirement(const SshSession& session, const launch_protocol::TargetRetirement& retirement) {
  if (launch_protocol::check_retirement(retirement)) return {};
  // An earlier failure, of a launch or of the preparation session, stays.
  if (!session.state->record(unconfirmed_retirement_message(session.host()))) {
    throw InvariantViolation("SSH session lock is not poisoned");
  }
  // The caller gets this fixed text even when `state` keeps an earlier one, which later
  // `command_line` calls return.
  return fail(std::string(kRetirementUnconfirmed));
}

}  // namespace tarvick::ssh::target
