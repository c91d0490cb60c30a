#pragma once
/// One runtime the launcher starts (the worker relay with its worker, the
/// sandbox preflight, the image runtime probe), run with the launcher's own
/// standard streams.
///
/// Threads: the launcher thread, an input forwarder (launch runs only), an
/// output framer and the runtime's exit observer. They share no memory and
/// take no locks: every signal between them is a pipe's write end being
/// closed, and each waiting thread polls its own descriptors.

#include <chrono>
#include <optional>
#include <string_view>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/process/command.hpp"
#include "launch_protocol/transfer.hpp"

namespace tarvick::launcher {

/// How long a runtime has to exit on its own (after SIGTERM when wrapped)
/// before it is killed.
inline constexpr std::chrono::seconds kRetireGrace{6};

/// Runs one runtime with this process's standard streams: with `forward` its
/// input comes from standard input and its output leaves as data frames;
/// without, its input is closed at once and any output is a failure.
/// `confirmed` becomes false when the runtime starts and true again only
/// when it was seen to exit with status 0 without being killed. A data
/// frame cut when the run ends is left in `unfinished`, standard output's
/// record of it.
///
/// A `repository_ledger` (the memory file of a sandboxed runtime's runner)
/// is inherited by the runtime alone; what it holds once the runtime's
/// output begins (or it ended without any) leaves in ledger frames ahead of
/// that output: the runner writes it back before the sandbox exists, so
/// before anything inside could write.
Result<void> spawn_runtime(tarvick::process::Command command, bool forward, bool sandboxed,
                           std::optional<SteadyTime> deadline, bool& confirmed,
                           launch_protocol::UnfinishedFrame& unfinished, std::string_view label,
                           UniqueFd repository_ledger = UniqueFd());

}  // namespace tarvick::launcher
