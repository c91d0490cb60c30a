/*
 * Splits the tape where a cell begins: under the record's lock, what came earlier is stored as
 * idle output, apart from what the cell prints.
 */
#include "worker_client/evaluation/cell_start.hpp"

#include "output/merge.hpp"

namespace tarvick::worker_client::evaluation {

Result<void> begin_cell_output(evaluation::Evaluation& evaluation, std::optional<transcript::CellLog> log,
                               std::optional<std::string> log_failure, bool take_previous) {
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return fail(std::string(evaluation::kStateLockPoisoned));
    output::Response taken = output::open_cell_output(*evaluation.output, std::move(log), take_previous);
    evaluation::EvaluationState& state = evaluation.state;
    // Idle output set when the record was created must survive, so newly taken output is merged
    // into it.
    if (state.idle_output) {
      output::merge_response(*state.idle_output, std::move(taken));
    } else {
      state.idle_output = std::move(taken);
    }
  }
  // Comes after the tape is opened, so the notice isn't taken as idle output.
  if (log_failure) output::append_notice(*evaluation.output, output::cell_log_unavailable_notice(*log_failure));
  return {};
}

}  // namespace tarvick::worker_client::evaluation
