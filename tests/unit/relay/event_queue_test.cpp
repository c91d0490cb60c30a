// The relay event queue: its limits in both modes, finishing, failing, and
// the one-second retirement of standard output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "pipe_fixture.hpp"
#include "worker_relay/event_writer/writer.hpp"

namespace tarvick::worker_relay::event_writer {
namespace {

using namespace std::chrono_literals;
using testing_support::Pipe;

RelayEvent small() { return Stdout{"x"}; }

/// Whether an enqueue that may wait finishes within a short time: long
/// enough for a 10 MiB line on a loaded machine, short beside a wait that
/// only ends when room is made.
bool enqueues_promptly(RelayEventQueue& queue, RelayEvent event, EnqueueMode mode,
                       std::future<bool>* pending = nullptr) {
  // The event is copied into the task but the queue is held by reference, so the queue must
  // outlive the task.
  auto result = std::async(std::launch::async, [&queue, event, mode] { return queue.enqueue(event, mode); });
  if (result.wait_for(2s) == std::future_status::ready) return result.get();
  // A future from std::async waits in its destructor until the task ends. Handing it to the caller
  // keeps this function from hanging on an enqueue that is still waiting; a caller that passes no
  // pointer gives up that escape.
  if (pending) *pending = std::move(result);
  return false;
}

TEST(RelayEventQueue, ReaderModeWaitsForRoom) {
  // Two limits are at work for reader lines: at most 512 queued lines, and a bound on bytes that
  // one 10 MiB line (10 << 20 = 10485760 bytes) exceeds. An empty queue takes a line of that size
  // anyway, since waiting could never make more room for it.
  struct Case {
    const char* name;
    std::size_t queued_lines;
    std::size_t new_line_bytes;
    bool accepted_at_once;
  } cases[] = {
      {"511 queued: the 512th goes in", 511, 10, true},
      {"512 queued: the 513th waits", 512, 10, false},
      {"nothing queued: a 10 MiB line goes in", 0, 10u << 20, true},
      {"one queued: a 10 MiB line waits", 1, 10u << 20, false},
  };
  for (const Case& c : cases) {
    RelayEventQueue queue;
    for (std::size_t i = 0; i < c.queued_lines; ++i) ASSERT_TRUE(queue.enqueue(small(), EnqueueMode::Reader));
    std::future<bool> pending;
    RelayEvent event = Stdout{std::string(c.new_line_bytes, 'y')};
    EXPECT_EQ(enqueues_promptly(queue, event, EnqueueMode::Reader, &pending), c.accepted_at_once) << c.name;
    if (!c.accepted_at_once) {
      // Taking one line makes room (or, for the big line, empties the queue).
      while (auto entry = queue.next_for_writer()) {
        // Reporting the entry as written without an error is the writer's half of the exchange.
        queue.written(*entry, std::nullopt);
        // The short wait gives the blocked enqueue time to notice the room. If it needs longer,
        // the loop takes another line.
        if (pending.wait_for(50ms) == std::future_status::ready) break;
      }
      // Getting the result also waits for the task, so the queue is not destroyed while the
      // enqueue still uses it.
      EXPECT_TRUE(pending.get()) << c.name;
    }
  }
}

TEST(RelayEventQueue, SupervisorOverflowFailsTheStream) {
  RelayEventQueue sixteen;
  // Supervisor events do not wait for room: sixteen fit, and the seventeenth fails the stream.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(sixteen.enqueue(StdoutClosed{}, EnqueueMode::Supervisor));
  EXPECT_FALSE(sixteen.enqueue(StdoutClosed{}, EnqueueMode::Supervisor));
  // After the overflow reader lines are refused too, although their own limit is far away.
  EXPECT_FALSE(sixteen.enqueue(small(), EnqueueMode::Reader));
  EXPECT_EQ(sixteen.close_for_writer(), "relay supervisor event queue capacity exceeded");

  RelayEventQueue long_fatal;
  // The supervisor's room is also bounded in bytes. A message of 65536 bytes is refused even by an
  // empty queue, unlike the oversized reader line above.
  EXPECT_FALSE(long_fatal.enqueue(Fatal{std::string(65536, 'f')}, EnqueueMode::Supervisor));
  EXPECT_EQ(long_fatal.close_for_writer(), "relay supervisor event queue capacity exceeded");

  // Reader lines do not use up the supervisor's room.
  RelayEventQueue mixed;
  // A hundred lines is well past the sixteen events allowed to the supervisor, so a shared count
  // would refuse the event that follows.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(mixed.enqueue(small(), EnqueueMode::Reader));
  EXPECT_TRUE(mixed.enqueue(StdoutClosed{}, EnqueueMode::Supervisor));
}

TEST(RelayEventQueue, FinishedRefusesButWritesWhatWasQueued) {
  RelayEventQueue queue;
  ASSERT_TRUE(queue.enqueue(Stdout{"a"}, EnqueueMode::Reader));
  ASSERT_TRUE(queue.enqueue(StdoutClosed{}, EnqueueMode::Supervisor));
  // Finishing shuts out both modes but keeps the two queued events, which must still come out in
  // the order they went in.
  queue.finish();
  EXPECT_FALSE(queue.enqueue(small(), EnqueueMode::Reader));
  EXPECT_FALSE(queue.enqueue(StderrClosed{}, EnqueueMode::Supervisor));
  auto first = queue.next_for_writer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, "{\"kind\":\"stdout\",\"data\":\"a\"}\n");
  queue.written(*first, std::nullopt);
  auto second = queue.next_for_writer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->line, "{\"kind\":\"stdout_closed\"}\n");
  queue.written(*second, std::nullopt);
  // With the queue finished and drained, the writer gets no entry, which is its signal to stop.
  EXPECT_FALSE(queue.next_for_writer());
  // An orderly finish leaves no failure behind.
  EXPECT_EQ(queue.close_for_writer(), std::nullopt);
}

TEST(RelayEventQueue, BlockedReaderReturnsWhenTheStreamFails) {
  RelayEventQueue queue;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(queue.enqueue(small(), EnqueueMode::Reader));
  std::future<bool> pending;
  // The queue is full at 512 lines, so this enqueue must still be waiting when the write fails.
  ASSERT_FALSE(enqueues_promptly(queue, small(), EnqueueMode::Reader, &pending));
  auto entry = queue.next_for_writer();
  // The write error fails the whole stream. The waiting reader has to wake up and get false,
  // otherwise its thread would hang for good.
  queue.written(*entry, std::string("Broken pipe (os error 32)"));
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(queue.close_for_writer(), "relay stdout write failed: Broken pipe (os error 32)");
}

TEST(RelayEventWriter, RetiredStdoutGivesUpAfterItsDeadline) {
  Pipe out;  // nobody reads it
  auto [sender, receiver] = ControlChannel::create();
  auto writer = start(sender, out.write_end.get());
  ASSERT_TRUE(writer) << writer.error().message();
  // A pipe is switched to non-blocking mode, so that a full pipe cannot hold the writer past its
  // deadline.
  EXPECT_TRUE(writer->stdout_nonblocking());
  // Fill the pipe so that the writer blocks.
  std::string big(8192, 'x');
  // Forty lines of 8192 bytes carry 327680 bytes, well over the 65536 bytes a Linux pipe holds by
  // default.
  for (int i = 0; i < 40; ++i) writer->queue->enqueue(Stdout{big}, EnqueueMode::Reader);
  auto before = std::chrono::steady_clock::now();
  // The clock starts before retirement, so the measured time covers the full deadline.
  retire_stdout(*writer);
  writer->queue->finish();
  std::optional<std::string> failure = join(*writer);
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(failure, "relay stdout write failed: relay stdout retirement deadline expired");
  // The lower bound shows that the writer used its second instead of giving up at once; the slack
  // of 100 ms allows for timing. The upper bound is loose for loaded machines.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  // The failure returned by join is also sent over the control channel, with the same text.
  std::optional<RelayControl> control = receiver.receive();
  ASSERT_TRUE(control);
  ASSERT_TRUE(std::holds_alternative<control::Failure>(*control));
  EXPECT_EQ(std::get<control::Failure>(*control).message, *failure);
  // The pipe's blocking mode is as it was.
  EXPECT_EQ(fcntl(out.write_end.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(RelayEventWriter, RegularFileKeepsBlockingModeAndNoDeadline) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto [sender, receiver] = ControlChannel::create();
  auto writer = start(sender, fileno(file));
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->stdout_nonblocking());
  writer->queue->enqueue(Stdout{"a"}, EnqueueMode::Reader);
  retire_stdout(*writer);
  // A regular file is left in blocking mode, and retiring it sets no deadline.
  EXPECT_FALSE(writer->queue->retirement_deadline());
  writer->queue->finish();
  // The file is closed only after join, because the writer uses its descriptor until then.
  EXPECT_EQ(join(*writer), std::nullopt);
  std::fclose(file);
}

}  // namespace
}  // namespace tarvick::worker_relay::event_writer
