#include "docker_owner/container.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/process/pids_cgroup.hpp"
#include "common/utf8.hpp"
#include "common/internal_failure.hpp"
#include "docker/image.hpp"
#include "settings/target/records.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::docker_owner {
namespace {

using process::CliOutput;
using process::run_cli;

const settings::target::Docker& docker_compute(const docker_target::Captured& session) {
  const auto* docker = std::get_if<settings::target::Docker>(&session.target.compute);
  if (docker == nullptr) internal_failure("Docker session");
  return *docker;
}

SteadyTime from_now(std::chrono::seconds duration) { return std::chrono::steady_clock::now() + duration; }

/// A full container ID: exactly 64 hexadecimal digits, either case.
bool full_container_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::string> utf8_text(std::string bytes) {
  if (!utf8::is_valid(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

/// Lines end at a line feed (a carriage return before it goes); a last line
/// without one counts; nothing else is trimmed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = text.size();
    std::string line = text.substr(start, end - start);
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

Creation creation_outcome(std::string_view failure) {
  // Only docker's own exit after it was answered, or before anything was
  // sent, says so; a timeout, a cancellation or any other end leaves the
  // daemon perhaps still making the container.
  if (!failure.starts_with("Docker command failed with exit status: ")) return Creation::Unknown;
  if (failure.find("Cannot connect to the Docker daemon") != std::string_view::npos) return Creation::Undelivered;
  if (failure.find("Error response from daemon: ") != std::string_view::npos) return Creation::Refused;
  return Creation::Unknown;
}

tarvick::process::Command create_command(const docker_target::Captured& session, const std::string& name, bool probe,
                                         const owner_contract::OwnerProcess& owner) {
  const settings::target::Docker& docker = docker_compute(session);
  if (!session.target.command) internal_failure("target command captured");
  const std::vector<std::string>& words = *session.target.command;
  if (words.empty()) internal_failure("target command is empty");

  auto command = docker::base_command(session.endpoint);
  command.arg("container").arg("create");
  command.arg("--name").arg(name);
  command.arg("--label").arg(fmt::format("{}={}", kOwnerLabel, name));
  command.arg("--label").arg(
      fmt::format("{}={}", owner_contract::kOwnerProcessLabel, owner_contract::owner_process_label(owner)));
  for (const char* flag : {"--interactive", "--init", "--no-healthcheck", "--restart=no", "--network=bridge",
                           "--stop-signal=SIGTERM", "--stop-timeout=1", "--workdir=/"}) {
    command.arg(flag);
  }
  // The container is the worker's tree: a fork storm in a cell stops at the
  // bound a local worker has, not at the host's table. And it is the
  // kernel's first choice when memory runs out: the runtime sets that on the
  // container's first process, and where the daemon holds CAP_SYS_RESOURCE
  // it is also the floor of everything in the container, which no cell can
  // go below.
  command.arg(fmt::format("--pids-limit={}", tarvick::process::machine_worker_pids_limit()));
  command.arg("--oom-score-adj=1000");
  command.arg("--entrypoint").arg(words.front());
  for (const settings::target::Mount& mount : docker.mounts) {
    command.arg("--mount").arg(
        docker::mount_argument(mount.source, mount.target, mount.access == settings::target::MountAccess::ReadOnly));
  }
  if (docker.user) command.arg("--user").arg(*docker.user);
  command.arg("--").arg(session.image);
  for (std::size_t i = 1; i < words.size(); ++i) command.arg(words[i]);
  command.arg(std::string(probe ? target_kind::kDocker.probe_subcommand : target_kind::kDocker.launch_subcommand));
  return command;
}

ContainerGuard::~ContainerGuard() { (void)retire_container(); }

Result<std::vector<std::string>> ContainerGuard::list_owned_containers(
    const process::CancellationPipe& cancellation) const {
  const std::string filter = id_ ? fmt::format("id={}", *id_) : fmt::format("label={}={}", kOwnerLabel, name_);
  auto command = docker::base_command(session_.endpoint);
  for (const char* word : {"container", "ls", "--all", "--quiet", "--no-trunc", "--filter"}) command.arg(word);
  command.arg(filter);
  auto output = run_cli(std::move(command), cancellation, from_now(kRetirementStepDeadline), CliOutput::Capture);
  if (!output) return std::unexpected(output.error());
  auto text = utf8_text(std::move(*output));
  if (!text) return std::unexpected(text.error());
  return split_lines(*text);
}

Result<void> ContainerGuard::create_container(const process::CancellationPipe& cancellation, bool probe) {
  // An owner ended before its creation began (its input closed, a signal)
  // made nothing, and its retirement can say so without a listing.
  if (auto cancelled = process::check_cancelled(cancellation); !cancelled) {
    return std::unexpected(cancelled.error());
  }
  // Without its owner's identity a container could outlive a killed owner
  // for good; nothing is created then.
  Result<owner_contract::OwnerProcess> owner = owner_contract::this_owner_process();
  if (!owner) return std::unexpected(owner.error());
  attempted_ = true;
  auto output = run_cli(create_command(session_, name_, probe, *owner), cancellation, from_now(kCreationDeadline),
                        CliOutput::Capture);
  if (!output) {
    creation_ = creation_outcome(output.error().message());
    if (creation_ == Creation::Undelivered) attempted_ = false;
    return std::unexpected(output.error());
  }
  auto text = utf8_text(std::move(*output));
  if (!text) return std::unexpected(text.error());
  const std::string_view id = utf8::trim_white_space(*text);
  if (!full_container_id(id)) return fail("Docker create did not return a full container ID");
  id_ = std::string(id);
  return {};
}

Result<void> ContainerGuard::retire_container() {
  if (retired_) return {};
  if (!attempted_) {
    retired_ = true;
    return {};
  }
  // The owner's own handle may already be cancelled; the removal must run.
  auto cancellation = process::new_cancellation_pipe(target_kind::kDocker.label);
  if (!cancellation) return std::unexpected(cancellation.error());

  std::optional<std::string> reason;
  if (!id_) {
    auto listed = list_owned_containers(*cancellation);
    if (!listed) {
      reason = listed.error().message();
    } else if (listed->size() >= 2) {
      reason = "multiple containers have the ownership token";
    } else if (listed->empty() && creation_ == Creation::Refused) {
      // The daemon answered the creation with an error: nothing was made,
      // and nothing carries the label.
      retired_ = true;
      return {};
    } else if (listed->empty()) {
      reason =
          "container creation returned no identity; an empty listing cannot confirm retirement of an unacknowledged "
          "creation";
    } else {
      id_ = std::move(listed->front());
    }
  }
  if (id_) {
    auto stop = docker::base_command(session_.endpoint);
    for (const char* word : {"container", "stop", "--signal=SIGTERM", "--timeout=1", "--"}) stop.arg(word);
    stop.arg(*id_);
    (void)run_cli(std::move(stop), *cancellation, from_now(kRetirementStepDeadline), CliOutput::Capture);

    auto remove = docker::base_command(session_.endpoint);
    for (const char* word : {"container", "rm", "--force", "--volumes", "--"}) remove.arg(word);
    remove.arg(*id_);
    auto removed = run_cli(std::move(remove), *cancellation, from_now(kRetirementStepDeadline), CliOutput::Capture);

    auto listed = list_owned_containers(*cancellation);
    if (!listed) {
      reason = listed.error().message();
    } else if (!listed->empty()) {
      reason = fmt::format("container remains after removal: {}", removed ? "" : removed.error().message());
    }
  }
  retired_ = true;
  if (!reason) return {};
  return fail(fmt::format("Docker container '{}' ({}) retirement is unconfirmed: {}", name_,
                          id_ ? *id_ : "creation ID unavailable", *reason));
}

tarvick::process::Command ContainerGuard::transport_command() const {
  auto command = docker::base_command(session_.endpoint);
  for (const char* word : {"container", "start", "--attach", "--interactive", "--"}) command.arg(word);
  command.arg(id_.value_or(""));
  return command;
}

}  // namespace tarvick::docker_owner
