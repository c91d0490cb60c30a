// Wait statuses taken apart and described, and the path of the running
// program.

#include "common/process/wait_status.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "common/process/own_executable.hpp"

namespace tarvick::process {
namespace {

struct StatusCase {
  // The raw word as waitpid would fill it in, put together with the W_EXITCODE and W_STOPCODE
  // macros so that no child process is needed.
  int status;
  DecodedWaitStatus decoded;
  std::string described;
  // What exit_code_of must give: an exit's own code, 128 plus the number for an end by a signal
  // (143 for SIGTERM), and 1 for a status that is neither.
  int passed_on;
};

TEST(WaitStatus, DecodesDescribesAndPassesOnEachKindOfEnd) {
  // In the last row W_STOPCODE(SIGSTOP) is 19 * 256 + 0x7f = 4991. Its low seven bits are still
  // reported as the signal, although neither flag is set.
  const StatusCase cases[] = {
      {W_EXITCODE(0, 0), {.exited = true}, "exit status: 0", 0},
      {W_EXITCODE(137, 0), {.exited = true, .exit_code = 137}, "exit status: 137", 137},
      {W_EXITCODE(0, SIGTERM), {.signaled = true, .signal = SIGTERM}, "signal: 15 (SIGTERM)", 128 + SIGTERM},
      {W_EXITCODE(0, SIGKILL) | WCOREFLAG,
       {.signaled = true, .signal = SIGKILL, .core_dumped = true},
       "signal: 9 (SIGKILL) (core dumped)",
       128 + SIGKILL},
      // A stop is neither an exit nor an end by a signal.
      {W_STOPCODE(SIGSTOP), {.signal = 0x7f}, "wait status: 4991", 1},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.described);
    const DecodedWaitStatus decoded = decode_wait_status(c.status);
    EXPECT_EQ(decoded.exited, c.decoded.exited);
    EXPECT_EQ(decoded.signaled, c.decoded.signaled);
    EXPECT_EQ(decoded.signal, c.decoded.signal);
    EXPECT_EQ(decoded.core_dumped, c.decoded.core_dumped);
    // Compared for an exit alone, since the other rows set no expected exit code.
    if (decoded.exited) {
      EXPECT_EQ(decoded.exit_code, c.decoded.exit_code);
    }
    EXPECT_EQ(describe_wait_status(c.status), c.described);
    EXPECT_EQ(exit_code_of(c.status), c.passed_on);
  }
}

TEST(OwnExecutable, IsThisTestProgram) {
  auto path = own_executable();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "common_process_tests");
}

}  // namespace
}  // namespace tarvick::process
