// The relay event queue: its limits in every mode, finishing, failing, and
// what happens to output when a retired standard output is not read.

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

// The smallest useful output event, for filling the queue by number of lines rather than by bytes.
protocol::RelayEvent small() { return protocol::Stdout{"x"}; }

/// Whether an enqueue that may wait finishes within a short time: long
/// enough for a 10 MiB line on a loaded machine, short beside a wait that
/// only ends when room is made.
bool enqueues_promptly(RelayEventQueue& queue, protocol::RelayEvent event, EnqueueMode mode,
                       std::future<bool>* pending = nullptr) {
  // The call runs on its own thread because it may block. The event is captured by copy, so it
  // outlives this function if the call is still waiting.
  auto result = std::async(std::launch::async, [&queue, event, mode] { return queue.enqueue(event, mode); });
  if (result.wait_for(2s) == std::future_status::ready) return result.get();
  // The future of std::async waits for its task when destroyed. Handing it out lets this function
  // return while the enqueue is still blocked; the caller must then make room or fail the queue,
  // or its own future would hang.
  if (pending) *pending = std::move(result);
  return false;
}

// Two limits are covered: the number of lines, and a size limit that an empty queue waives. A 10
// MiB line is therefore accepted when it is alone, but waits behind even one small line.
TEST(RelayEventQueue, ReaderModeWaitsForRoom) {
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
    protocol::RelayEvent event = protocol::Stdout{std::string(c.new_line_bytes, 'y')};
    EXPECT_EQ(enqueues_promptly(queue, event, EnqueueMode::Reader, &pending), c.accepted_at_once) << c.name;
    if (!c.accepted_at_once) {
      // Taking one line makes room (or, for the big line, empties the queue).
      while (auto entry = queue.next_for_writer()) {
        // Room comes back when an entry is reported as written, not when it is taken. The 50 ms
        // give the waiting thread time to notice before the next entry is removed.
        queue.written(*entry, std::nullopt);
        if (pending.wait_for(50ms) == std::future_status::ready) break;
      }
      EXPECT_TRUE(pending.get()) << c.name;
    }
  }
}

TEST(RelayEventQueue, SupervisorEventsWithoutRoomAreRefusedAndTheStreamGoesOn) {
  // Eleven ordinary supervisor lines fit; the twelfth is refused without
  // failing the stream, and the closing events still have their room.
  RelayEventQueue queue;
  for (int i = 0; i < 11; ++i)
    ASSERT_EQ(queue.admit(protocol::ShutdownStarted{}, EnqueueMode::Supervisor), Admission::Queued);
  // admit() tells a lack of room apart from other refusals.
  EXPECT_EQ(queue.admit(protocol::ShutdownStarted{}, EnqueueMode::Supervisor), Admission::NoRoom);
  EXPECT_TRUE(queue.enqueue(small(), EnqueueMode::Reader));
  // The closing events are admitted although the ordinary supervisor room is used up. The
  // 70000-byte text gets in because fatal_event shortens it first; a Fatal built directly keeps
  // its full length.
  for (protocol::RelayEvent closing :
       {protocol::RelayEvent(protocol::StdoutClosed{}), protocol::RelayEvent(protocol::StderrClosed{}),
        fatal_event(std::string(70000, 'f')), protocol::RelayEvent(protocol::WorkerSidebandClosed{}),
        protocol::RelayEvent(protocol::WorkerSignaled{9})}) {
    EXPECT_EQ(queue.admit(closing, EnqueueMode::Closing), Admission::Queued) << closing.kind();
  }
  // Nothing queued was dropped.
  std::size_t lines = 0;
  // Finishing first makes next_for_writer return nothing once the queue is drained, which ends the
  // loop.
  queue.finish();
  bool room = false;
  while (auto entry = queue.next_for_writer()) {
    // written() stands on the left of || so that it runs for every entry; the other way round it
    // would be skipped once `room` is true.
    room = queue.written(*entry, std::nullopt) || room;
    ++lines;
  }
  // Eleven supervisor lines, one reader line and five closing events make 17; the refused twelfth
  // is not among them.
  EXPECT_EQ(lines, 11u + 1 + 5);
  EXPECT_TRUE(room) << "the refused event is told when room is made";
  EXPECT_EQ(queue.close_for_writer(), std::nullopt);

  // A supervisor line too long for the ordinary room is refused alone.
  RelayEventQueue long_line;
  // Refused even though this queue is empty: the waiver for a lone oversized line in reader mode
  // does not extend to supervisor events.
  EXPECT_EQ(long_line.admit(protocol::Fatal{std::string(65536, 'f')}, EnqueueMode::Supervisor), Admission::NoRoom);
  EXPECT_TRUE(long_line.enqueue(protocol::StdoutClosed{}, EnqueueMode::Supervisor));

  // Reader lines do not use up the supervisor's room.
  RelayEventQueue mixed;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(mixed.enqueue(small(), EnqueueMode::Reader));
  EXPECT_TRUE(mixed.enqueue(protocol::StdoutClosed{}, EnqueueMode::Supervisor));
}

TEST(RelayEventQueue, SupervisorLinesGiveTheirRoomBackOnceWritten) {
  // Many more supervisor events than the queue holds at once, each written
  // before the next: a run with many interrupts never runs out of room.
  RelayEventQueue queue;
  // 200 is far above the eleven such lines that fit at once, so the loop passes only if written()
  // returns the room each time.
  for (std::uint64_t i = 0; i < 200; ++i) {
    ASSERT_EQ(queue.admit(protocol::InterruptResult{i, std::nullopt}, EnqueueMode::Supervisor), Admission::Queued) << i;
    auto entry = queue.next_for_writer();
    ASSERT_TRUE(entry);
    queue.written(*entry, std::nullopt);
  }
  queue.finish();
  EXPECT_FALSE(queue.next_for_writer());
  EXPECT_EQ(queue.close_for_writer(), std::nullopt);
}

TEST(RelayEventQueue, FatalTextsKeepTheirHeadAndTail) {
  // The third text has 4 + 10000 + 4 = 10008 bytes. 1984 are kept at each end, so 10008 - 3968 =
  // 6040 are omitted. In the last text a two-byte character straddles each cut at 1984, so each
  // side keeps only 1983 bytes and both characters count as omitted: 5000 + 2 + 2 = 5004.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"short failure", "short failure"},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {"head" + std::string(10000, '.') + "tail",
       "head" + std::string(1980, '.') + " [... 6040 bytes omitted ...] " + std::string(1980, '.') + "tail"},
      // A cut never splits a character.
      {std::string(1983, 'h') + "\xc3\xa9" + std::string(5000, 'x') + "\xc3\xa9" + std::string(1983, 't'),
       std::string(1983, 'h') + " [... 5004 bytes omitted ...] " + std::string(1983, 't')},
  };
  for (const Case& c : cases) {
    protocol::RelayEvent event = fatal_event(c.text);
    ASSERT_TRUE(event.holds<protocol::Fatal>());
    EXPECT_EQ(event.get_if<protocol::Fatal>()->message, c.expected) << c.text.substr(0, 20);
    // The limit covers the finished text, including the note about omitted bytes.
    EXPECT_LE(event.get_if<protocol::Fatal>()->message.size(), kFatalTextLimit);
  }
}

TEST(RelayEventQueue, FinishedRefusesButWritesWhatWasQueued) {
  RelayEventQueue queue;
  ASSERT_TRUE(queue.enqueue(protocol::Stdout{"a"}, EnqueueMode::Reader));
  ASSERT_TRUE(queue.enqueue(protocol::StdoutClosed{}, EnqueueMode::Supervisor));
  queue.finish();
  EXPECT_FALSE(queue.enqueue(small(), EnqueueMode::Reader));
  EXPECT_FALSE(queue.enqueue(protocol::StderrClosed{}, EnqueueMode::Supervisor));
  auto first = queue.next_for_writer();
  ASSERT_TRUE(first);
  // Entries hold the serialized line with its newline, ready to be written as it is.
  EXPECT_EQ(first->line, "{\"kind\":\"stdout\",\"data\":\"a\"}\n");
  queue.written(*first, std::nullopt);
  auto second = queue.next_for_writer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->line, "{\"kind\":\"stdout_closed\"}\n");
  queue.written(*second, std::nullopt);
  EXPECT_FALSE(queue.next_for_writer());
  EXPECT_EQ(queue.close_for_writer(), std::nullopt);
}

// A reader blocked on a full queue must be released by a failure as well as by room, or its thread
// could never be joined. The failed write is passed in as the error text of written(), the waiting
// enqueue then returns false, and close_for_writer gives the text back with its prefix.
TEST(RelayEventQueue, BlockedReaderReturnsWhenTheStreamFails) {
  RelayEventQueue queue;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(queue.enqueue(small(), EnqueueMode::Reader));
  std::future<bool> pending;
  ASSERT_FALSE(enqueues_promptly(queue, small(), EnqueueMode::Reader, &pending));
  auto entry = queue.next_for_writer();
  queue.written(*entry, std::string("Broken pipe (os error 32)"));
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(queue.close_for_writer(), "relay stdout write failed: Broken pipe (os error 32)");
}

/// Reads everything a pipe gives until it closes.
std::string read_all(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Ends at end of file or on an error, so each copy of the write end must be closed before this
    // can return.
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(RelayEventWriter, RetiredStdoutThatTakesNothingDropsOutputThenGivesUp) {
  // The read end stays open in `out`, so writes block on a full pipe instead of failing with a
  // broken pipe.
  Pipe out;  // nobody reads it
  auto [sender, receiver] = ControlChannel::create();
  // Output is dropped after the first limit, and the writer gives up after the second. Together
  // they make about 600 ms, which the lower bound of 550 ms below checks with some slack.
  StallLimits stall{200ms, 400ms};
  auto writer = start(sender, out.write_end.get(), stall);
  ASSERT_TRUE(writer) << writer.error().message();
  EXPECT_TRUE(writer->stdout_nonblocking());
  // Fill the pipe so that the writer blocks.
  std::string big(8192, 'x');
  // 40 events of 8192 bytes are 327680 bytes, well over the 64 KiB a Linux pipe holds by default,
  // yet far below the 512-line limit.
  for (int i = 0; i < 40; ++i) writer->queue->enqueue(protocol::Stdout{big}, EnqueueMode::Reader);
  auto before = std::chrono::steady_clock::now();
  retire_stdout(*writer);
  LostOutput lost = writer->queue->wait_output_settled();
  EXPECT_GT(lost.bytes, 0u);
  EXPECT_EQ(lost.bytes % 8192, 0u) << "whole events are dropped";
  EXPECT_EQ(lost.messages, 0u);
  writer->queue->finish();
  std::optional<std::string> failure = join(*writer);
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(failure, "relay stdout write failed: relay stdout retirement deadline expired");
  EXPECT_GE(waited, 550ms);
  EXPECT_LT(waited, 5s);
  std::optional<RelayControl> control = receiver.receive();
  ASSERT_TRUE(control);
  ASSERT_TRUE(std::holds_alternative<control::Failure>(*control));
  // The same text reaches the supervisor over the control channel and the caller through join().
  EXPECT_EQ(std::get<control::Failure>(*control).message, *failure);
  // The pipe's blocking mode is as it was.
  EXPECT_EQ(fcntl(out.write_end.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(RelayEventWriter, AHostThatReadsLateGetsWholeLinesAndTheClosingEvents) {
  // Short lines are written by the producer itself while the writer thread
  // is idle: they too arrive whole, and what is dropped is counted.
  struct Case {
    const char* name;
    std::chrono::milliseconds reader_delay;
    std::size_t line_bytes;
    bool output_dropped;
  } cases[] = {
      {"late but within the limit: everything arrives", 100ms, 8000, false},
      {"later than the limit: output dropped, the line begun finished, closing events through", 700ms, 8000, true},
      {"short lines, late but within the limit", 100ms, 3000, false},
      {"short lines, later than the limit: output dropped, closing events through", 700ms, 3000, true},
  };
  for (const Case& c : cases) {
    Pipe out;
    auto [sender, receiver] = ControlChannel::create();
    // The 300 ms limit lies between the two reader delays, 100 and 700 ms, and so decides whether
    // output is dropped. The 5 s limit is long enough for the late reader to arrive before the
    // writer gives up.
    auto writer = start(sender, out.write_end.get(), StallLimits{300ms, 5s});
    ASSERT_TRUE(writer);
    std::string big(c.line_bytes, 'y');
    // Even the short lines add up to 180000 bytes, more than a default pipe takes, so the writer
    // stalls in each case until the reader starts.
    for (int i = 0; i < 60; ++i) writer->queue->enqueue(protocol::Stdout{big}, EnqueueMode::Reader);
    retire_stdout(*writer);
    std::this_thread::sleep_for(c.reader_delay);
    auto reader = std::async(std::launch::async, [fd = out.read_end.get()] { return read_all(fd); });
    LostOutput lost = writer->queue->wait_output_settled();
    // Queued only after the output has settled, which makes it the last line; the loop below
    // checks that.
    writer->queue->enqueue(protocol::StdoutClosed{}, EnqueueMode::Closing);
    writer->queue->finish();
    EXPECT_EQ(join(*writer), std::nullopt) << c.name;
    // The writer was given the bare descriptor, so it must be joined before this closes. The close
    // in turn gives read_all its end of file; without it reader.get() would wait forever.
    out.write_end.reset();
    std::string all = reader.get();
    ASSERT_FALSE(all.empty()) << c.name;
    ASSERT_EQ(all.back(), '\n') << c.name;
    std::size_t lines = 0, received = 0;
    for (std::size_t start = 0; start < all.size();) {
      // The check for a final newline above guarantees that find() succeeds for each line.
      std::size_t end = all.find('\n', start);
      auto event = protocol::read_relay_event(std::string_view(all).substr(start, end - start));
      ASSERT_TRUE(event) << c.name << ": " << event.error();
      received += output_bytes(*event);
      ++lines;
      start = end + 1;
      if (start == all.size()) EXPECT_TRUE(event->holds<protocol::StdoutClosed>()) << c.name;
    }
    EXPECT_EQ(lost.any(), c.output_dropped) << c.name;
    // Nothing may vanish uncounted: bytes received and bytes reported lost must add up to what was
    // queued, for example 60 * 8000 = 480000.
    EXPECT_EQ(received + lost.bytes, 60u * c.line_bytes) << c.name;
  }
}

// A regular file does not stall as a pipe does, so the writer leaves its mode alone and retiring
// it starts no deadline. The queue does not become retired, and the queued event is still written
// without error.
TEST(RelayEventWriter, RegularFileKeepsBlockingModeAndNoDeadline) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto [sender, receiver] = ControlChannel::create();
  auto writer = start(sender, fileno(file));
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->stdout_nonblocking());
  writer->queue->enqueue(protocol::Stdout{"a"}, EnqueueMode::Reader);
  retire_stdout(*writer);
  EXPECT_FALSE(writer->queue->retired());
  writer->queue->finish();
  EXPECT_EQ(join(*writer), std::nullopt);
  // Closed after join(), because the writer uses the descriptor that `file` owns.
  std::fclose(file);
}

}  // namespace
}  // namespace tarvick::worker_relay::event_writer
