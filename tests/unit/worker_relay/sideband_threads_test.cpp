// The relay threads over the sideband: the outbox that keeps lines whole and
// in order, and the reading of worker frames into relay events.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "pipe_fixture.hpp"
#include "sideband_channel.hpp"
#include "worker_relay/event_writer/queue.hpp"
#include "worker_relay/threads/threads.hpp"

namespace tarvick::worker_relay {
namespace {

using testing_support::Channel;
using testing_support::Pipe;

TEST(SidebandOutbox, LinesThatDoNotGoOutAtOnceQueueAndLaterOnesWaitBehindThem) {
  // The first line is larger than the pipe: its head goes out at once, the
  // rest is queued, and every later line, though the pipe has room again by
  // the time it is posted, must follow it rather than land inside it.
  Channel c;
  auto [sender, receiver] = worker_relay::SidebandChannel::create();
  auto outbox = std::make_shared<worker_relay::SidebandOutbox>(sender, c.ours.writer);
  const std::string big(200000, 'b');
  ASSERT_TRUE(outbox->post(protocol::ServerMessage(protocol::Evaluate{protocol::Language::R, big})));
  std::string received;
  char chunk[65536];
  ssize_t n = ::read(c.outbound.read_end.get(), chunk, sizeof chunk);
  ASSERT_GT(n, 0);
  received.append(chunk, static_cast<std::size_t>(n));
  ASSERT_TRUE(outbox->post(protocol::ServerMessage(protocol::PrepareR{"first"})));
  ASSERT_TRUE(outbox->post(protocol::ServerMessage(protocol::PrepareR{"second"})));
  outbox->close();
  EXPECT_FALSE(outbox->post(protocol::ServerMessage(protocol::PrepareR{"after the stop marker"})));

  auto [control, requests] = worker_relay::ControlChannel::create();
  Pipe cancel;
  auto failures = worker_relay::FailureReporter::create(control);
  worker_relay::WorkerSidebandWriterInputs in{std::move(receiver), outbox, failures, c.ours.writer,
                                              std::make_shared<worker_relay::SharedRelayState>(),
                                              std::move(cancel.read_end)};
  std::thread writer([in = std::move(in)]() mutable { worker_relay::write_worker_sideband(std::move(in)); });
  for (;;) {
    pollfd entry{c.outbound.read_end.get(), POLLIN, 0};
    if (poll(&entry, 1, 2000) <= 0) break;
    n = ::read(c.outbound.read_end.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
    if (received.ends_with("\"second\"}\n")) break;
  }
  cancel.write_end.reset();  // a writer still waiting for room gives up
  writer.join();
  const std::string expected = "{\"kind\":\"evaluate\",\"language\":\"r\",\"source\":\"" + big +
                               "\"}\n{\"kind\":\"prepare_r\",\"library\":\"first\"}\n"
                               "{\"kind\":\"prepare_r\",\"library\":\"second\"}\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "lines mixed or lost";
}


TEST(WorkerFrames, ForwardsCompleteLinesInOrderAndStopsAtABadOne) {
  Channel c;
  worker_relay::event_writer::RelayEventQueue events;
  c.inbound.write("{\"kind\":\"ready\"}\n{\"kind\":\"bogus\"}\n{\"kind\":\"completed\"}\n");
  ASSERT_TRUE(c.ours.reader.fill_buffer());
  auto outcome = worker_relay::read_worker_frames(c.ours.reader, events);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().rfind("worker sideband read failed: unknown variant `bogus`", 0), 0u);
  auto first = events.next_for_writer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, "{\"kind\":\"ready\"}\n");
}

// What the worker wrote to its standard output and error before a message is
// forwarded before the message, even when their own readers have not read it.
TEST(WorkerFrames, OutputWrittenBeforeAMessageIsForwardedFirst) {
  Channel c;
  Pipe out;
  Pipe err;
  ASSERT_TRUE(set_nonblocking(out.read_end.get()));
  ASSERT_TRUE(set_nonblocking(err.read_end.get()));
  out.write("child output\n");
  err.write("child error\n");
  WorkerOutput output(std::move(out.read_end), std::move(err.read_end));
  event_writer::RelayEventQueue events;
  c.inbound.write("{\"kind\":\"console_output\",\"data\":\"0\\n\"}\n{\"kind\":\"completed\"}\n");
  ASSERT_TRUE(c.ours.reader.fill_buffer());
  auto outcome = read_worker_frames(c.ours.reader, events, &output);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, FramesOutcome::NeedMoreInput);
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) lines.push_back(events.next_for_writer()->line);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"kind\":\"stdout\",\"data\":\"child output\\n\"}\n",
                                             "{\"kind\":\"stderr\",\"data\":\"child error\\n\"}\n",
                                             "{\"kind\":\"console_output\",\"data\":\"0\\n\"}\n",
                                             "{\"kind\":\"completed\"}\n"}));
  // Nothing is left for the pipes' own readers.
  auto rest = output.read_once(OutputStream::Stdout, events);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, WorkerOutput::ReadOutcome::Nothing);
}

// A pipe that keeps filling does not hold the message back: only what it held
// when the message came goes first.
TEST(WorkerFrames, OnlyTheOutputAlreadyThereGoesFirst) {
  Channel c;
  Pipe out;
  Pipe err;
  ASSERT_TRUE(set_nonblocking(out.read_end.get()));
  ASSERT_TRUE(set_nonblocking(err.read_end.get()));
  const std::string chunk(20000, 'o');
  out.write(chunk);
  UniqueFd writer = std::move(out.write_end);
  WorkerOutput output(std::move(out.read_end), std::move(err.read_end));
  event_writer::RelayEventQueue events;
  c.inbound.write("{\"kind\":\"completed\"}\n");
  ASSERT_TRUE(c.ours.reader.fill_buffer());
  ASSERT_TRUE(read_worker_frames(c.ours.reader, events, &output));
  std::size_t forwarded = 0;
  for (;;) {
    auto entry = events.next_for_writer();
    ASSERT_TRUE(entry);
    if (entry->line == "{\"kind\":\"completed\"}\n") break;
    forwarded += entry->output;
  }
  EXPECT_EQ(forwarded, chunk.size());
}

// The output readers end at the end of their pipe; the message still goes.
TEST(WorkerFrames, AnEndedPipeIsPassedBy) {
  Channel c;
  Pipe out;
  Pipe err;
  ASSERT_TRUE(set_nonblocking(out.read_end.get()));
  ASSERT_TRUE(set_nonblocking(err.read_end.get()));
  out.write_end.reset();
  err.write_end.reset();
  WorkerOutput output(std::move(out.read_end), std::move(err.read_end));
  event_writer::RelayEventQueue events;
  auto ended = output.read_once(OutputStream::Stdout, events);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, WorkerOutput::ReadOutcome::Ended);
  c.inbound.write("{\"kind\":\"completed\"}\n");
  ASSERT_TRUE(c.ours.reader.fill_buffer());
  ASSERT_TRUE(read_worker_frames(c.ours.reader, events, &output));
  EXPECT_EQ(events.next_for_writer()->line, "{\"kind\":\"completed\"}\n");
}

}  // namespace
}  // namespace tarvick::worker_relay
