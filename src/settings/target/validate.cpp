/*
 * Settles whether a target is supported, completes it, and builds the command line that reaches it
 * over SSH. Validation rules out unsupported pairs of transport and compute first, then fills in a
 * missing command, checks its words and hands container settings to their own check. The later
 * functions rely on that result to quote the command for a remote shell and place it in an `ssh`
 * argument list. Bad settings come back as a refusal, whereas a missing command or the wrong
 * transport at that later stage throws.
 */
#include "settings/target/validate.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/build_version.hpp"
#include "common/io_error.hpp"
#include "common/poison.hpp"
#include "docker/target_paths.hpp"
#include "settings/target/docker_sandbox_compute.hpp"

namespace tarvick::settings::target {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::unexpected<Error> refuse(std::string message) { return fail(std::move(message)); }

/// A broken invariant ends the calling thread; its owner reports it.
[[noreturn]] void broken_invariant(const char* message) { throw InvariantViolation(message); }

Result<void> validate_docker(Docker& docker) {
  if (docker.image && docker.build) return refuse("target.compute.image and build are mutually exclusive");
  if (docker.image) {
    if (docker.image->empty() || has_nul(*docker.image)) {
      return refuse("target.compute.image must be nonempty and contain no NUL bytes");
    }
  } else {
    // Without an image there must be a build, so past this block exactly one of the two is set.
    if (!docker.build) return refuse("target.compute requires image or build");
    if (docker.pull) return refuse("target.compute.pull requires image, not build");
  }
  if (docker.user && (docker.user->empty() || has_nul(*docker.user))) {
    return refuse("target.compute.user must be nonempty and contain no NUL bytes");
  }
  char buffer[PATH_MAX];
  // Needed as the base for mount sources and build paths, but read even when there are none, so a
  // failure here refuses the target either way.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return refuse(os_error_text(errno));
  std::string cwd(buffer);
  for (Mount& mount : docker.mounts) {
    if (auto r = docker::normalize_target_path(cwd, mount.source); !r) return r;
    if (mount.target.empty() || mount.target[0] != '/' || has_nul(mount.target)) {
      return refuse("target.compute.mounts.target must be an absolute container path");
    }
  }
  if (docker.build) {
    if (auto r = docker::normalize_target_path(cwd, docker.build->context); !r) return r;
    if (auto r = docker::normalize_target_path(cwd, docker.build->dockerfile); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> validate_target(Target& target) {
  bool ssh = std::holds_alternative<SshTransport>(target.transport);
  bool host = std::holds_alternative<HostCompute>(target.compute);
  // The local host returns early and keeps `command` unset, so `command_of` must not be called for
  // it.
  if (!ssh && host) {
    if (!target.workspace.empty() || target.command) {
      return refuse(
          "local host targets use the launch directory and built-in command; target.workspace and target.command "
          "require SSH or Docker");
    }
    return {};
  }
  if (target.workspace.empty() || target.workspace[0] != '/' || has_nul(target.workspace)) {
    return refuse("target.workspace must be an absolute remote directory path");
  }
  if (ssh) {
    const std::string& destination = std::get<SshTransport>(target.transport).host;
    if (destination.empty() || has_nul(destination)) {
      return refuse("target.transport.host must be a nonempty SSH destination");
    }
    if (std::holds_alternative<DockerSandbox>(target.compute)) {
      return refuse("docker_sandbox requires local transport; SSH Sandbox targets are not supported");
    }
    if (std::holds_alternative<Docker>(target.compute)) {
      return refuse("SSH plus Docker is not supported; Docker requires local transport");
    }
  }
  // Only SSH with host compute, or local transport with one of the two container choices, gets
  // here. Defaults go in before the checks below, so they meet the same rules as a command from
  // the settings.
  if (!target.command) {
    if (ssh) {
      target.command = ssh_default_command();
    } else {
      target.command = std::vector<std::string>{"tarvick"};
    }
  }
  const std::vector<std::string>& words = *target.command;
  bool bad = words.empty() || words[0].empty();
  for (const std::string& word : words) bad = bad || has_nul(word);
  if (bad) return refuse("target.command must be a nonempty argv with a nonempty executable and no NUL bytes");
  if (auto* docker = std::get_if<Docker>(&target.compute)) return validate_docker(*docker);
  if (auto* sandbox = std::get_if<DockerSandbox>(&target.compute)) {
    // `sbx exec` takes the command right after the microVM's name, with no
    // "--" between them, so a word like "--workdir" would change what the
    // exec does instead of reaching the command.
    for (const std::string& word : words) {
      if (word.starts_with('-')) return refuse(std::string(kSandboxCommandOption));
    }
    return validate_docker_sandbox_compute(*sandbox);
  }
  return {};
}

// Needs a target whose command validation has filled in. The result refers into `target` and lives
// no longer than it.
const std::vector<std::string>& command_of(const Target& target) {
  if (!target.command) broken_invariant("target command captured");
  return *target.command;
}

// Inside single quotes a POSIX shell takes every character literally, so a quote cannot be escaped
// there. It closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty word becomes '' and remains an argument.
std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// `ssh` hands the remote shell a single line, which that shell splits again, so words are quoted
// to survive it. {"sh", "-c"} with "run" gives 'sh' '-c' 'run'.
std::string remote_line(const std::vector<std::string>& command, std::string_view subcommand) {
  std::string line;
  for (const std::string& word : command) {
    line += shell_quote(word);
    line.push_back(' ');
  }
  line.push_back('\'');
  line.append(subcommand);
  line.push_back('\'');
  return line;
}

// `exec` replaces the shell, so the program's exit status is what the caller sees. The fallback
// asks for this build's own version, which keeps both ends alike.
std::string ssh_default_script() {
  return fmt::format(
      "if command -v tarvick >/dev/null 2>&1; then exec tarvick \"$@\"; else exec uvx tarvick@{} \"$@\"; fi",
      kBuildVersion);
}

// With `sh -c`, the word after the script becomes $0 and the rest "$@". The last "tarvick" fills
// $0, so that the subcommand appended later arrives as $1.
std::vector<std::string> ssh_default_command() { return {"sh", "-c", ssh_default_script(), "tarvick"}; }

Command ssh_command(const Target& target, std::string_view subcommand) {
  const auto* transport = std::get_if<SshTransport>(&target.transport);
  if (transport == nullptr) {
    broken_invariant("internal error: entered unreachable code: only SSH sessions select an SSH host");
  }
  Command command;
  command.program = "ssh";
  // The options rule out a terminal, agent forwarding, password prompts, unknown host keys and a
  // shared master connection, so the session never waits for a person. The "--" ends the options,
  // so a host that starts with '-' is not read as one.
  command.arguments = {"-T",
                       "-a",
                       "-o",
                       "BatchMode=yes",
                       "-o",
                       "StrictHostKeyChecking=yes",
                       "-o",
                       "ConnectTimeout=10",
                       "-o",
                       "ControlMaster=no",
                       "-o",
                       "ControlPersist=no",
                       "-o",
                       "ClearAllForwardings=yes",
                       "-o",
                       "PermitLocalCommand=no",
                       "--",
                       transport->host,
                       remote_line(command_of(target), subcommand)};
  return command;
}

}  // namespace tarvick::settings::target
