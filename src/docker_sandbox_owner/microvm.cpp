/*
 * Drives one microVM through the `sbx` command line, from creation to confirmed removal. Creation
 * lists first, so that a name already in use is refused, then runs `sbx create` and lists again to
 * learn the id and compare the shared paths. How far that got is kept in attempted_, returned_ and
 * identity_, and the retirement reads these to decide whether there is something to remove and
 * whether a listing without the name proves anything. Until a creation was attempted, the
 * retirement does nothing.
 */
#include "docker_sandbox_owner/microvm.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json/describe.hpp"
#include "common/internal_failure.hpp"
#include "common/json/reader.hpp"
#include "common/utf8.hpp"
#include "settings/target/records.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::docker_sandbox_owner {
namespace {

using process::CliOutput;
using process::run_cli;

// The reference points into `session` and must not outlive it. Another compute kind is a fault of
// the program, so internal_failure must not return: the next line dereferences the pointer.
const settings::target::DockerSandbox& sandbox_compute(const docker_sandbox::Captured& session) {
  const auto* compute = std::get_if<settings::target::DockerSandbox>(&session.target.compute);
  if (compute == nullptr) internal_failure("Docker Sandbox session");
  return *compute;
}

// The deadline counts from this call, so it is taken anew for each command; one shared deadline
// would let a slow listing use up the removal's time.
SteadyTime from_now(std::chrono::seconds duration) { return std::chrono::steady_clock::now() + duration; }

std::vector<std::string> shared_sources(const docker_sandbox::Captured& session) {
  std::vector<std::string> sources;
  for (const settings::target::Mount& mount : sandbox_compute(session).mounts) sources.push_back(mount.source);
  return sources;
}

}  // namespace

Result<Listing> read_listing(std::string_view output) {
  auto listing = json::read_record_text<Listing>(output);
  if (!listing) return fail(fmt::format("invalid Docker Sandbox listing: {}", listing.error()));
  return std::move(*listing);
}

Result<Listing> list_sandboxes(const process::CancellationPipe& cancellation) {
  tarvick::process::Command command("sbx");
  command.arg("ls").arg("--json");
  auto output = run_cli(std::move(command), cancellation, from_now(kListingDeadline), CliOutput::CaptureStdout);
  if (!output) return std::unexpected(output.error());
  return read_listing(*output);
}

// The pointer refers into `sandboxes`, so the listing must stay alive and unchanged while the
// result is in use.
const Sandbox* find_owned(const std::vector<Sandbox>& sandboxes, std::string_view name) {
  for (const Sandbox& sandbox : sandboxes) {
    if (sandbox.name == name) return &sandbox;
  }
  return nullptr;
}

tarvick::process::Command create_command(const docker_sandbox::Captured& session, const std::string& name) {
  const settings::target::DockerSandbox& compute = sandbox_compute(session);
  tarvick::process::Command command("sbx");
  command.arg("create").arg("--quiet").arg("--name").arg(name);
  command.arg("--template").arg(compute.template_reference).arg("shell");
  for (const settings::target::Mount& mount : compute.mounts) {
    // Validation refused sources that are not UTF-8 or hold a ':'.
    if (!utf8::is_valid(mount.source)) internal_failure("captured UTF-8 source");
    // A read-only mount of /srv/data becomes the word "/srv/data:ro"; a writable one stays
    // "/srv/data".
    command.arg(mount.access == settings::target::MountAccess::ReadOnly ? mount.source + ":ro" : mount.source);
  }
  return command;
}

// Built from the mounts' targets, whereas create_command passes their sources, so the check in
// create_microvm holds only when the provider reports each path under its configured target, in
// the configured order.
std::vector<std::string> expected_workspaces(const docker_sandbox::Captured& session) {
  std::vector<std::string> workspaces;
  for (const settings::target::Mount& mount : sandbox_compute(session).mounts) {
    workspaces.push_back(mount.access == settings::target::MountAccess::ReadOnly ? mount.target + ":ro" : mount.target);
  }
  return workspaces;
}

tarvick::process::Command exec_command(const docker_sandbox::Captured& session, std::string_view sandbox_name,
                                       bool probe) {
  if (!session.target.command || session.target.command->empty()) internal_failure("target command captured");
  tarvick::process::Command command("sbx");
  command.arg("exec").arg("-i").arg("--workdir").arg(session.target.workspace).arg(std::string(sandbox_name));
  for (const std::string& word : *session.target.command) command.arg(word);
  // The subcommand comes last, after the words of the target's own command, so that command
  // receives it as its argument.
  command.arg(std::string(probe ? target_kind::kDockerSandbox.probe_subcommand
                                : target_kind::kDockerSandbox.launch_subcommand));
  return command;
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quote(texts[i]);
  }
  out += "]";
  return out;
}

Result<void> MicroVmGuard::create_microvm(const process::CancellationPipe& cancellation) {
  auto before = list_sandboxes(cancellation);
  if (!before) return std::unexpected(before.error());
  if (find_owned(before->sandboxes, name_) != nullptr) {
    // Someone else's microVM (or an earlier owner's): neither used nor removed.
    return fail("Docker Sandbox ownership name already exists; refusing to adopt or remove it");
  }
  auto command = create_command(session_, name_);
  // Set before the command runs, because a creation that fails or is cut short may still make the
  // microVM. Set afterwards, it would let retire_microvm return early and leave that microVM
  // behind.
  attempted_ = true;
  auto created = run_cli(std::move(command), cancellation, from_now(kCreationDeadline), CliOutput::Passthrough);
  if (!created) {
    return fail(fmt::format(
        "{}; Docker Sandbox create used shared sources {}; shared paths must already exist. Setup requires login, "
        "initialized provider policy, an available template, and virtualization; see docs/DOCKER_SANDBOX.md",
        created.error().message(), debug_list(shared_sources(session_))));
  }
  // Set before the second listing, so that even if that listing fails, the retirement knows the
  // creation finished and can take a listing without the name as proof of absence.
  returned_ = true;
  auto after = list_sandboxes(cancellation);
  if (!after) return std::unexpected(after.error());
  const Sandbox* owned = find_owned(after->sandboxes, name_);
  if (owned == nullptr) return fail("Docker Sandbox create succeeded but its owned microVM is absent from the listing");
  // Kept before the paths are compared, so that a mismatch still leaves the retirement an id to
  // check against.
  identity_ = launch_protocol::SandboxIdentity{owned->name, owned->id};
  // Order and suffix both count: "/a:ro" reported where "/a" is expected is a mismatch.
  if (owned->workspaces != expected_workspaces(session_)) {
    return fail(fmt::format(
        "Docker Sandbox resolved shared paths to {}; mounts[].target must use the provider's same absolute paths",
        debug_list(owned->workspaces)));
  }
  return {};
}

Result<void> MicroVmGuard::retire_microvm() {
  if (!attempted_) return {};
  // The owner's own handle may already be cancelled; the removal must run.
  auto cancellation = process::new_cancellation_pipe(target_kind::kDockerSandbox.label);
  if (!cancellation) return std::unexpected(cancellation.error());

  std::optional<std::string> reason;
  bool remove = false;
  auto listed = list_sandboxes(*cancellation);
  if (!listed) {
    reason = listed.error().message();
  } else if (const Sandbox* owned = find_owned(listed->sandboxes, name_); owned == nullptr) {
    // With neither an id nor an acknowledged creation, the microVM may yet appear, so its absence
    // is reported as unconfirmed. With either one, absence counts as retired and nothing is
    // removed.
    if (!identity_ && !returned_) {
      reason =
          "creation returned no identity; an empty listing cannot confirm retirement of an unacknowledged creation";
    }
  } else if (identity_ && identity_->id != owned->id) {
    reason = "owned name now identifies a different microVM; refusing removal";
  } else {
    // Reached when the ids match, or when no id was learned because the creation or its following
    // listing failed. In the second case the name alone marks ownership, since create_microvm
    // found it free just before attempting the creation.
    identity_ = launch_protocol::SandboxIdentity{owned->name, owned->id};
    remove = true;
  }
  if (remove) {
    tarvick::process::Command command("sbx");
    command.arg("rm").arg("--force").arg(identity_->name);
    // The outcome of the command does not decide the result; the listing after it does. A failed
    // removal whose microVM is gone still counts, and its message is used only when the microVM
    // remains.
    auto removed = run_cli(std::move(command), *cancellation, from_now(kRemovalDeadline), CliOutput::Passthrough);
    auto again = list_sandboxes(*cancellation);
    if (!again) {
      reason = again.error().message();
    } else {
      bool remains = false;
      for (const Sandbox& sandbox : again->sandboxes) {
        // Either match is enough, so an entry with the same id under another name, or the same
        // name with another id, keeps the retirement unconfirmed.
        remains = remains || sandbox.id == identity_->id || sandbox.name == identity_->name;
      }
      if (remains) {
        reason = fmt::format("microVM remains after forced removal: {}", removed ? "" : removed.error().message());
      } else if (!returned_) {
        reason = "removal was observed, but creation was not acknowledged and may still be in flight";
      }
    }
  }
  if (!reason) return {};
  return fail(fmt::format("Docker Sandbox microVM '{}' ({}) retirement is unconfirmed: {}", name_,
                          identity_ ? identity_->id : "creation ID unavailable", *reason));
}

tarvick::process::Command MicroVmGuard::transport_command(bool probe) const {
  // find_owned matches names exactly, so both choices give the same text; name_ covers the time
  // before an identity is known.
  return exec_command(session_, identity_ ? identity_->name : name_, probe);
}

}  // namespace tarvick::docker_sandbox_owner
