#pragma once
/// How long a Docker owner's steps may take, and the worst case of its exit,
/// which the server's wait for a Docker owner (the target kind's retirement
/// wait) must cover.

#include <chrono>

#include "target_kind/kinds.hpp"

namespace tarvick::docker_owner {

/// The deadline of each `docker` command of a retirement (listing, stop,
/// removal) and of a container creation.
inline constexpr std::chrono::seconds kRetirementStepDeadline{2};
inline constexpr std::chrono::seconds kCreationDeadline{10};

/// How long the backend command runner waits for a command it killed at
/// its deadline or on a cancellation.
inline constexpr std::chrono::seconds kKilledCommandWait{1};

/// The longest a retirement can take: a label listing (only after a
/// creation that returned no ID), the stop, the removal and the confirming
/// listing, each up to its deadline plus the wait for the killed command.
inline constexpr std::chrono::seconds kRetirementWorstCase = 4 * (kRetirementStepDeadline + kKilledCommandWait);

/// What the end of the input can find running: a creation, ended by the
/// cancellation (one wait for the killed command), or the transport, killed
/// at once and again after a second (two waits of a second).
inline constexpr std::chrono::seconds kCancelledStepWorstCase{2};

/// The write of the closing report to a server that reads it. A server that
/// lags behind the output gives the report up to the retirement wait more:
/// time the server spends behind its reading, not waiting for the exit.
inline constexpr std::chrono::seconds kReportWriteDeadline{1};

/// The longest a Docker owner can take from the end of its input to its
/// exit: the step that was running stopped, the retirement, and the report.
/// Whoever waits for a Docker owner to confirm its retirement must wait at
/// least this long: a shorter wait counts a slow but successful removal as
/// unconfirmed, and an unconfirmed retirement breaks the target for the rest
/// of the server process.
inline constexpr std::chrono::seconds kOwnerExitWorstCase =
    kCancelledStepWorstCase + kRetirementWorstCase + kReportWriteDeadline;
static_assert(kOwnerExitWorstCase == std::chrono::seconds(15));
// An owner asked to retire is waited for at least as long as its worst case
// from the end of its input to its exit.
static_assert(target_kind::kDocker.retirement_wait == kOwnerExitWorstCase);

}  // namespace tarvick::docker_owner
