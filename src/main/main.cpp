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

using launcher::run_remote_launcher;

/// Runs the parsed subcommand with the handler of its row in the dispatch
/// table; its failure is the process's.
Result<void> dispatch(cli::Cli cli) {
  struct Visitor {
    const cli::ConfigOverrides& top;
    Result<void> operator()(cli::Serve& s) const { return run_serve(top, std::move(s)); }
    Result<void> operator()(cli::Worker&) const { return run_worker(); }
    Result<void> operator()(cli::DockerOwner&) const { return docker_owner::run(); }
    Result<void> operator()(cli::DockerLaunch&) const { return run_remote_launcher(target_kind::kDocker, false); }
    Result<void> operator()(cli::DockerProbe&) const { return run_remote_launcher(target_kind::kDocker, true); }
    Result<void> operator()(cli::ImageRuntimeProbe&) const { return launcher::probe_image_runtime(); }
    Result<void> operator()(cli::DockerSandboxOwner&) const { return docker_sandbox_owner::run(); }
    Result<void> operator()(cli::DockerSandboxLaunch&) const {
      return run_remote_launcher(target_kind::kDockerSandbox, false);
    }
    Result<void> operator()(cli::DockerSandboxProbe&) const {
      return run_remote_launcher(target_kind::kDockerSandbox, true);
    }
    Result<void> operator()(cli::SshLaunch&) const { return run_remote_launcher(target_kind::kSsh, false); }
    Result<void> operator()(cli::SshPrepare&) const { return ssh::preparation::host::run(); }
    Result<void> operator()(cli::WorkerRelay& r) const { return worker_relay::run_relay(r.command); }
    Result<void> operator()(cli::Sandbox& s) const {
      return std::unexpected(check_standalone_sandbox(s.command, s.exit_with_parent, s.config_env, s.settings_env,
                                                      std::move(s.writable_root), override_list(top, s.overrides)));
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
  tarvick::Result<void> outcome = tarvick::main::dispatch(std::move(cli));
  if (!outcome) {
    std::string text = outcome.error().message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
