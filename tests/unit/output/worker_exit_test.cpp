// The words of a worker's exit.

#include <gtest/gtest.h>

#include "output/worker_exit.hpp"

namespace tarvick::output {
namespace {

TEST(WorkerExitText, NamesTheSignalOrTheStatus) {
  EXPECT_EQ(worker_exit_text(WorkerExit::Signaled{9}), "worker terminated by signal 9");
  EXPECT_EQ(worker_exit_text(WorkerExit::Exited{0}), "worker exited with status 0");
  EXPECT_EQ(worker_exit_text(WorkerExit::Exited{3}), "worker exited with status 3");
}

}  // namespace
}  // namespace tarvick::output
