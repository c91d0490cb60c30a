// Relay commands written by their sender while the writer idles, and queued
// behind anything the writer has not finished.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "protocol/relay_stream.hpp"
#include "worker_client/client/relay_commands.hpp"
#include "worker_client/client/worker_threads.hpp"

namespace tarvick::worker_client::client {
namespace {

namespace wr = protocol;

// Checks who puts a relay command on the pipe: the sending thread itself while the descriptor is
// open and nothing is outstanding, otherwise the writer, by way of the queue. Most tests start no
// writer thread; they take messages from the queue with queued() and call done() on the shared
// state, as the writer would after finishing one. The state's open() and close() decide whether
// the sender may use the descriptor. The last test runs the real writer beside four sending
// threads.
wr::RelayCommand evaluate(std::string source) {
  return wr::RelayCommand(wr::Evaluate{wr::Language::R, std::move(source)});
}

// Hides tarvick::Pipe inside this namespace, which is why the result of make_pipe is spelled with
// its full name.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends must be non-blocking: drain and fill loop until a call fails, and on a blocking pipe
// they would hang once it is empty or full.
Pipe nonblocking_pipe() {
  IoResult<tarvick::Pipe> made = make_pipe();
  EXPECT_TRUE(made.has_value());
  EXPECT_TRUE(set_nonblocking(made->write_end.get()).has_value());
  EXPECT_TRUE(set_nonblocking(made->read_end.get()).has_value());
  return Pipe{std::move(made->read_end), std::move(made->write_end)};
}

/// Everything the pipe holds now.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero is the end of the stream and a negative result is, among others, an empty non-blocking
    // pipe; both end the loop with what was read so far.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

/// Fills the pipe until it takes no more; how many bytes it took.
std::size_t fill(int fd) {
  std::string block(65536, 'x');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    // A write may take only part of the block, so the total adds up what was accepted and not the
    // block size.
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// Takes the next message without waiting; an empty result means that nothing is queued.
std::optional<RelayWriterMessage> queued(RelayCommandChannel::Receiver& receiver) {
  std::optional<RelayWriterMessage> out;
  receiver.try_receive(out);
  return out;
}

// The queue's two ends and the state shared with the sender, with the test in the writer's place.
// The state has a default initializer, so it already exists when the constructor body hands it to
// the sender.
struct Outbox {
  Outbox() {
    auto [queue, receiver_end] = RelayCommandChannel::create();
    receiver = std::move(receiver_end);
    sender = RelayCommandSender(std::move(queue), state);
  }
  std::shared_ptr<RelayInputState> state = std::make_shared<RelayInputState>();
  RelayCommandChannel::Receiver receiver;
  RelayCommandSender sender;
};

TEST(RelayCommandSender, IdleWriterLetsTheSenderWriteTheLineItself) {
  Pipe pipe = nonblocking_pipe();
  Outbox box;
  box.state->open(pipe.write.get());
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate("1 + 1")}));
  EXPECT_EQ(drain(pipe.read.get()), wr::command_line(evaluate("1 + 1")));
  // A line written directly must not be queued as well, or the relay would get the command twice.
  EXPECT_FALSE(queued(box.receiver).has_value());
}

TEST(RelayCommandSender, QueuesWhileTheDescriptorIsNotOpenOrClosedAgain) {
  Pipe pipe = nonblocking_pipe();
  Outbox box;
  // Before the writer opens it (a target's bootstrap must go first).
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate("first")}));
  EXPECT_EQ(drain(pipe.read.get()), "");
  std::optional<RelayWriterMessage> item = queued(box.receiver);
  ASSERT_TRUE(item.has_value());
  // Nothing was written, so the queue holds the command itself and not a Rest of bytes.
  EXPECT_TRUE(std::holds_alternative<wr::RelayCommand>(item->item));
  // Settles "first". Without it the next send would be queued because of the outstanding message,
  // and the test would say nothing about close().
  box.state->done();
  box.state->open(pipe.write.get());
  box.state->close();
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate("after close")}));
  EXPECT_EQ(drain(pipe.read.get()), "");
  EXPECT_TRUE(queued(box.receiver).has_value());
}

TEST(RelayCommandSender, FullPipeQueuesTheRestAndLaterCommandsBehindIt) {
  Pipe pipe = nonblocking_pipe();
  Outbox box;
  box.state->open(pipe.write.get());
  std::size_t capacity = fill(pipe.write.get());
  // Two pages of room: a line longer than that goes out in part, the rest
  // is queued for the writer.
  std::string room(8192, '\0');
  // Reading takes the oldest filler bytes out, so after the send the pipe holds capacity - 8192
  // filler bytes followed by the start of the line.
  ASSERT_EQ(::read(pipe.read.get(), room.data(), room.size()), 8192);
  const std::string source(20000, 's');
  const std::string line = wr::command_line(evaluate(source));
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate(source)}));
  std::string held = drain(pipe.read.get());
  ASSERT_GT(held.size(), capacity - 8192);
  // With a capacity of 65536, 57344 filler bytes remain; if the pipe then holds 65536 bytes again,
  // 8192 of them belong to the line and the queued rest starts at its offset 8192.
  std::size_t written = held.size() - (capacity - 8192);
  ASSERT_LT(written, line.size());
  EXPECT_EQ(held.substr(capacity - 8192), line.substr(0, written));

  // With room again, later commands still wait behind the queued rest.
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate("next")}));
  // The pipe was drained above, so only the outstanding rest can keep "next" from being written.
  // Writing it now would put it in the middle of the unfinished line.
  EXPECT_EQ(drain(pipe.read.get()), "");
  std::optional<RelayWriterMessage> rest = queued(box.receiver);
  ASSERT_TRUE(rest.has_value());
  auto* bytes = std::get_if<RelayWriterMessage::Rest>(&rest->item);
  ASSERT_NE(bytes, nullptr);
  // The written part and the rest must join without a gap or an overlap.
  EXPECT_EQ(bytes->bytes, line.substr(written));
  std::optional<RelayWriterMessage> next = queued(box.receiver);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<wr::RelayCommand>(next->item));

  // The writer finished the rest but still has "next" in hand: queued.
  box.state->done();
  // Outstanding messages are counted: the rest and "next" make two, one done() leaves one, and
  // "third" makes two again. The two done() calls that follow bring the count to zero.
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate("third")}));
  EXPECT_EQ(drain(pipe.read.get()), "");
  EXPECT_TRUE(queued(box.receiver).has_value());
  // Once it finished everything, the sender writes again.
  box.state->done();
  box.state->done();
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate("fourth")}));
  EXPECT_EQ(drain(pipe.read.get()), wr::command_line(evaluate("fourth")));
  EXPECT_FALSE(queued(box.receiver).has_value());
}

TEST(RelayCommandSender, ShortLineIntoAFullPipeIsQueuedWhole) {
  Pipe pipe = nonblocking_pipe();
  Outbox box;
  box.state->open(pipe.write.get());
  // The line sent next is short enough for the pipe's atomic write, so it goes in whole or not at
  // all.
  fill(pipe.write.get());
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate("1")}));
  std::optional<RelayWriterMessage> item = queued(box.receiver);
  ASSERT_TRUE(item.has_value());
  // After an attempted write the queue carries bytes, even when none were accepted, unlike a
  // command sent before the descriptor was open.
  auto* rest = std::get_if<RelayWriterMessage::Rest>(&item->item);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->bytes, wr::command_line(evaluate("1")));
}

TEST(RelayCommandSender, FailedWriteIsLeftToTheWriterAndAGoneWriterRefuses) {
  // Without this, writing to a pipe that has no reader would end the test process with SIGPIPE
  // instead of returning EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe = nonblocking_pipe();
  Outbox box;
  box.state->open(pipe.write.get());
  pipe.read.reset();  // the relay is gone: the write fails with EPIPE
  // The send still succeeds: the sender does not report the failed write but queues the full line,
  // so the writer meets the error itself.
  ASSERT_TRUE(box.sender.send(RelayWriterMessage{evaluate("x")}));
  std::optional<RelayWriterMessage> item = queued(box.receiver);
  ASSERT_TRUE(item.has_value());
  auto* rest = std::get_if<RelayWriterMessage::Rest>(&item->item);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->bytes, wr::command_line(evaluate("x")));

  // With the receiver closed and the descriptor closed too, neither way to the relay is left, and
  // send reports that by returning false.
  box.receiver.close();
  box.state->done();
  box.state->close();
  EXPECT_FALSE(box.sender.send(RelayWriterMessage{evaluate("y")}));
}

// The writer thread and several senders over a pipe whose reader lags: every
// line arrives whole, once, and each sender's lines in the order it sent them.
TEST(RelayCommandWriter, SendersAndTheWriterNeverMixLinesUnderALaggingReader) {
  IoResult<tarvick::Pipe> made = make_pipe();
  ASSERT_TRUE(made.has_value());
  // Only the write end is non-blocking here; the reading side waits with poll.
  ASSERT_TRUE(set_nonblocking(made->write_end.get()).has_value());
  auto [queue, receiver] = RelayCommandChannel::create();
  auto [dispatcher, dispatcher_receiver] = DispatcherChannel::create();
  auto state = std::make_shared<RelayInputState>();
  RelayCommandSender sender(std::move(queue), state);
  Task<> writer = start_relay_command_writer(std::move(receiver), std::move(made->write_end), state, dispatcher);

  const int sender_count = 4;
  const int line_count = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < sender_count; ++s) {
    // Each source names its sender and position, such as "2:7:vvv", so the order can be checked
    // afterwards. The sender number is captured by value because the loop goes on changing it.
    senders.emplace_back([&sender, s] {
      for (int i = 0; i < line_count; ++i) {
        // Some lines are longer than the pipe's atomic write.
        std::string source =
            std::to_string(s) + ":" + std::to_string(i) + ":" + std::string(i % 7 == 0 ? 9000 : 20, 'v');
        // An ASSERT inside the lambda leaves only this sender's thread function; the receiving
        // loop then runs into its deadline for want of lines.
        ASSERT_TRUE(sender.send(RelayWriterMessage{evaluate(std::move(source))}));
      }
    });
  }
  std::string received;
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[1024];
  while (lines < sender_count * line_count) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "waiting for " << sender_count * line_count << " lines, got " << lines;
    pollfd entry{made->read_end.get(), POLLIN, 0};
    ASSERT_GE(::poll(&entry, 1, 1000), 0);
    ssize_t n = ::read(made->read_end.get(), buffer, sizeof buffer);  // small reads: the reader lags
    ASSERT_GT(n, 0);
    // Each command line ends in one newline, so counting newlines counts commands: 4 senders with
    // 200 lines each give 800.
    for (ssize_t k = 0; k < n; ++k) lines += buffer[k] == '\n' ? 1 : 0;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::thread& thread : senders) thread.join();
  // Sent only after the senders were joined, so the request to close cannot overtake one of their
  // commands.
  sender.send(RelayWriterMessage{RelayWriterMessage::Close{}});
  sender.reset();
  writer.join();

  std::map<int, int> next;
  std::size_t start = 0;
  while (start < received.size()) {
    std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = received.substr(start, end - start + 1);
    start = end + 1;
    // The parser gets the line without its newline. Bytes of two commands mixed together would
    // fail here or give a wrong source below.
    std::expected<wr::RelayCommand, std::string> command =
        wr::read_relay_command(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(command.has_value()) << line.substr(0, 200);
    const auto* cell = command->get_if<wr::Evaluate>();
    ASSERT_NE(cell, nullptr);
    // std::stoi stops at the first character that is not a digit: "2:7:vvv" gives 2 here, and the
    // text after the first colon gives 7.
    int s = std::stoi(cell->source);
    int i = std::stoi(cell->source.substr(cell->source.find(':') + 1));
    // The map starts each sender at 0, so a line that is lost, repeated or out of order breaks the
    // equality at that point.
    EXPECT_EQ(i, next[s]) << "sender " << s << " out of order";
    next[s] = i + 1;
  }
  for (int s = 0; s < sender_count; ++s) EXPECT_EQ(next[s], line_count);
}

}  // namespace
}  // namespace tarvick::worker_client::client
