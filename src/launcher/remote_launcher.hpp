#pragma once
/// The launcher inside a target (an SSH host, a Docker container, a Docker
/// Sandbox microVM): it reads one bootstrap frame from its standard input,
/// checks protocol and build, enters the workspace, starts the runtime (the
/// worker relay with its worker, or the image runtime probe) inside the
/// native sandbox or directly, greets the server, forwards bytes between its
/// own standard streams and the runtime, waits for the runtime to end
/// (forcing it when needed) and always ends its standard output with one
/// retirement report saying whether everything it started is gone.
///
/// The launcher thread (launch_steps) runs the runtime (runtime_spawn) with
/// its threads; it writes to standard output only before the framer starts (the
/// greeting) and after it was joined (the report), so the report never
/// interleaves with a data frame; a data frame that the framer's
/// cancellation cut is completed by the report before it begins.

#include <chrono>

#include "common/error.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::launcher {

/// How long the bootstrap, the sandbox preflight, the greeting and a probe
/// may take from the launcher's start.
inline constexpr std::chrono::seconds kLaunchDeadline{30};
/// How the launcher ended: its failure, and whether that failure was told
/// already, so that its entry point does not print it on standard error.
/// A probe's report is read by the server that judges the image, which
/// tells the failure it carries itself (the launcher's standard error
/// reaches the server's through the owner): printed here as well, every
/// line of it would appear twice there.
struct LauncherEnd {
  Result<void> outcome;
  bool told = false;
};

/// The whole launcher inside a target of `kind`, whose label names it in
/// messages; `probe` runs the image runtime probe instead of the relay. The
/// retirement report has been written when this returns, unless writing it
/// was the failure.
LauncherEnd run_remote_launcher(const target_kind::TargetKind& kind, bool probe);

}  // namespace tarvick::launcher
