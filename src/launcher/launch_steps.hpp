#pragma once
/// The launcher's steps before its report: the bootstrap read and checked,
/// the workspace entered, the runtime's environment and sandbox settings
/// made, the sandbox preflight, the greeting, and the runtime (the worker
/// relay, or the image runtime probe) run to its end.

#include <cstddef>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::launcher {

/// One environment string (NAME=value and its terminator) can hold at most
/// this many bytes; a longer one fails the start with E2BIG.
inline constexpr std::size_t kMaxEnvironmentString = 131072;

/// The steps before the report, for a target of `kind` (`probe` runs the
/// image runtime probe instead of the relay); `confirmed` follows every
/// runtime started, and a frame cut part-way is left in `unfinished`.
Result<void> launch(const target_kind::TargetKind& kind, bool probe, SteadyTime deadline, bool& confirmed,
                    launch_protocol::UnfinishedFrame& unfinished);

}  // namespace tarvick::launcher
