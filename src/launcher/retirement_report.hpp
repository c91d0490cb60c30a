#pragma once
/// The one retirement report that always ends the launcher's standard
/// output, saying whether everything it started is gone.

#include <chrono>

#include "common/error.hpp"
#include "launch_protocol/transfer.hpp"

namespace tarvick::launcher {

/// Writes the one retirement report (`confirmed`, and the run's error) to
/// standard output, after the end of a frame `unfinished` still owes, both
/// within `end_wait` (the kind's retirement wait). Fails with "cannot report
/// remote retirement: {}" (the transfer's or the system's text).
Result<void> report_retirement(bool confirmed, const Result<void>& run, launch_protocol::UnfinishedFrame& unfinished,
                               std::chrono::milliseconds end_wait);

}  // namespace tarvick::launcher
