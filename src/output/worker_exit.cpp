/*
 * Words a worker's end for its notice; the signal is tested first, so the remaining alternative
 * must be the exit status.
 */
#include "output/worker_exit.hpp"

#include <fmt/format.h>

namespace tarvick::output {

std::string worker_exit_text(const WorkerExit& exit) {
  if (const auto* signaled = std::get_if<WorkerExit::Signaled>(&exit.how)) {
    return fmt::format("worker terminated by signal {}", signaled->signal);
  }
  return fmt::format("worker exited with status {}", std::get<WorkerExit::Exited>(exit.how).code);
}

}  // namespace tarvick::output
