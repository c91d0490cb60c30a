#pragma once
/// Where a cell's output begins on the tape.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "transcript/cell_log.hpp"
#include "worker_client/evaluation/evaluation.hpp"

namespace tarvick::worker_client::evaluation {

/// Opens the cell's output on the tape and installs its log: what the tape
/// held before (taken only when `take_previous` is set, that is when the
/// worker was already running) becomes the record's idle output. A cell
/// without a log gives `log_failure`, which is added to the tape as the
/// notice that omitted text is lost. With a poisoned record lock nothing
/// changes and the log is closed.
Result<void> begin_cell_output(evaluation::Evaluation& evaluation, std::optional<transcript::CellLog> log,
                               std::optional<std::string> log_failure, bool take_previous);

}  // namespace tarvick::worker_client::evaluation
