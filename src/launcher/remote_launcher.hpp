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
/// Threads: the launcher thread, an input forwarder (launch runs only), an
/// output framer and the runtime's exit observer. They share no memory and
/// take no locks: every signal between them is a pipe's write end being
/// closed, and each waiting thread polls its own descriptors. The launcher
/// thread writes to standard output only before the framer starts (the
/// greeting) and after it was joined (the report), so the report never
/// interleaves with a data frame; a data frame that the framer's
/// cancellation cut is completed by the report before it begins.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/process/command.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::launcher {

/// How long the bootstrap, the sandbox preflight, the greeting and a probe
/// may take from the launcher's start.
inline constexpr std::chrono::seconds kLaunchDeadline{30};
/// How long a runtime has to exit on its own (after SIGTERM when wrapped)
/// before it is killed.
inline constexpr std::chrono::seconds kRetireGrace{6};
/// One environment string (NAME=value and its terminator) can hold at most
/// this many bytes; a longer one fails the start with E2BIG.
inline constexpr std::size_t kMaxEnvironmentString = 131072;

/// The whole launcher inside a target of `kind`, whose label names it in
/// messages; `probe` runs the image runtime probe instead of the relay. The
/// retirement report has been written when this returns, unless writing it
/// was the failure.
Result<void> run_remote_launcher(const target_kind::TargetKind& kind, bool probe);

/// Makes `workspace` the working directory. Fails with "target.workspace must
/// be an absolute remote directory path", "cannot access remote
/// target.workspace '{}': {}", "remote target.workspace '{}' is not a
/// directory" and "cannot enter remote target.workspace: {}".
Result<void> enter_remote_workspace(std::string_view workspace);

/// Runs one runtime with this process's standard streams: with `forward` its
/// input comes from standard input and its output leaves as data frames;
/// without, its input is closed at once and any output is a failure.
/// `confirmed` becomes false when the runtime starts and true again only
/// when it was seen to exit with status 0 without being killed. A data
/// frame cut when the run ends is left in `unfinished`, standard output's
/// record of it.
Result<void> spawn_runtime(tarvick::process::Command command, bool forward, bool sandboxed,
                           std::optional<SteadyTime> deadline, bool& confirmed,
                           launch_protocol::UnfinishedFrame& unfinished, std::string_view label);

/// Writes the one retirement report (`confirmed`, and the run's error) to
/// standard output within 1 second, after the end of a frame `unfinished`
/// still owes, which gets `owed_end_wait` (the kind's retirement wait).
/// Fails with "cannot report remote retirement: {}" (the transfer's or the
/// system's text).
Result<void> report_retirement(bool confirmed, const Result<void>& run, launch_protocol::UnfinishedFrame& unfinished,
                               std::chrono::milliseconds owed_end_wait);

}  // namespace tarvick::launcher
