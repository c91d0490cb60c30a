// The tarvick executable. Every process of the system is this program started
// with one of its subcommands.

#include <csignal>
#include <cstdio>
#include <string>

#include "cli/cli.hpp"
#include "docker_owner/owner.hpp"
#include "docker_sandbox_owner/owner.hpp"
#include "launcher/image_runtime_probe.hpp"
#include "launcher/remote_launcher.hpp"
#include "main/start.hpp"
#include "main/worker_start.hpp"
#include "ssh/preparation/host/host.hpp"
#include "target_kind/kinds.hpp"
#include "worker_relay/relay.hpp"

namespace tarvick::main {
namespace {

/// A subcommand's end: its failure, which is the process's, printed on
/// standard error unless it was told already.
struct Ending {
  Result<void> outcome;
  bool told = false;
};

/// The launcher inside a target of `kind`, a probe's when `probe`.
Ending remote_launcher(const target_kind::TargetKind& kind, bool probe) {
  launcher::LauncherEnd end = launcher::run_remote_launcher(kind, probe);
  return {std::move(end.outcome), end.told};
}

/// Runs the parsed subcommand with the handler of its row in the dispatch
/// table.
Ending dispatch(cli::Cli cli) {
  struct Visitor {
    const cli::ConfigOverrides& top;
    Ending operator()(cli::Serve& s) const { return {run_serve(top, std::move(s))}; }
    Ending operator()(cli::Worker&) const { return {run_worker()}; }
    Ending operator()(cli::DockerOwner&) const { return {docker_owner::run()}; }
    Ending operator()(cli::DockerLaunch&) const { return remote_launcher(target_kind::kDocker, false); }
    Ending operator()(cli::DockerProbe&) const { return remote_launcher(target_kind::kDocker, true); }
    Ending operator()(cli::ImageRuntimeProbe&) const { return {launcher::probe_image_runtime()}; }
    Ending operator()(cli::DockerSandboxOwner&) const { return {docker_sandbox_owner::run()}; }
    Ending operator()(cli::DockerSandboxLaunch&) const { return remote_launcher(target_kind::kDockerSandbox, false); }
    Ending operator()(cli::DockerSandboxProbe&) const { return remote_launcher(target_kind::kDockerSandbox, true); }
    Ending operator()(cli::SshLaunch&) const { return remote_launcher(target_kind::kSsh, false); }
    Ending operator()(cli::SshPrepare&) const { return {ssh::preparation::host::run()}; }
    Ending operator()(cli::WorkerRelay& r) const { return {worker_relay::run_relay(r.command)}; }
    Ending operator()(cli::Sandbox& s) const {
      return {std::unexpected(check_standalone_sandbox(s.command, s.exit_with_parent, s.config_env, s.settings_env,
                                                       std::move(s.writable_root), override_list(top, s.overrides)))};
    }
  };
  return std::visit(Visitor{cli.overrides}, cli.subcommand);
}

}  // namespace
}  // namespace tarvick::main

int main(int argc, char** argv) {
  // Writes to a pipe without a reader must fail with EPIPE, not end the
  // process; children get the default action back before they start.
  std::signal(SIGPIPE, SIG_IGN);
  tarvick::cli::Cli cli = tarvick::cli::Cli::parse(argc, argv);
  tarvick::main::Ending end = tarvick::main::dispatch(std::move(cli));
  if (!end.outcome) {
    if (end.told) return 1;
    std::string text = end.outcome.error().message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
