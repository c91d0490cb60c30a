// The pipe reader that drains what is buffered and stops once woken.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/process/wakeable_pipe_reader.hpp"
#include "pipe_fixture.hpp"

namespace tarvick::process {
namespace {

using testing_support::Pipe;

TEST(WakeablePipeReader, ReadsUntilWokenThenDrainsExactlyWhatWasBuffered) {
  Pipe data;
  Pipe wake;
  WakeablePipeReader reader(std::move(data.read_end), wake.read_end.get());
  char buffer[64];

  // A read into no space returns 0 at once although the pipe is empty and open, so this 0 does not
  // mean the end of the stream.
  EXPECT_EQ(reader.read(buffer, 0), 0u);
  data.write("abc");
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 3u);
  EXPECT_FALSE(reader.draining());

  data.write("defgh");
  // Closing the only write end is the wake-up; no byte is sent. "defgh" is buffered by now, which
  // fixes the budget.
  wake.write_end.reset();
  EXPECT_EQ(reader.read(buffer, 2), 2u);  // woken: budget of 5 bytes
  EXPECT_TRUE(reader.draining());
  data.write("late");  // written after the wake: never delivered
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string_view(buffer, 3), "fgh");
  // The budget is spent (5 - 2 - 3 = 0), so the end is reported with "late" still in the pipe, and
  // reported again on the next call.
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
}

TEST(WakeablePipeReader, WakingAnIdleReaderEndsItsWait) {
  Pipe data;
  Pipe wake;
  WakeablePipeReader reader(std::move(data.read_end), wake.read_end.get());
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.write_end.reset();
  });
  char buffer[16];
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);  // the writer still holds the pipe open
  // The thread uses `wake` by reference, so it must end before the pipes are destroyed.
  waker.join();
}

TEST(WakeablePipeReader, EndOfPipeIsEndOfStream) {
  Pipe data;
  Pipe wake;
  WakeablePipeReader reader(std::move(data.read_end), wake.read_end.get());
  data.write("x");
  // The byte already written outlives the close and is delivered before the end is reported.
  data.write_end.reset();
  char buffer[16];
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 1u);
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
}

}  // namespace
}  // namespace tarvick::process
