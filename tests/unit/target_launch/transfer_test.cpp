// Record frames, typed frames and the byte transfer under them.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pipe_fixture.hpp"
#include "target_launch/retirement.hpp"
#include "target_launch/transfer.hpp"

namespace tarvick::target_launch {
namespace {

using std::chrono::milliseconds;
using testing_support::Pipe;

// Most significant byte first: 1048577 is 0x00100001 and gives the bytes 00 10 00 01. Each cast
// keeps the low eight bits of its shift.
std::string length_prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

/// A source over fixed bytes that counts what was asked of it.
struct CountingSource {
  std::string bytes;
  std::size_t offset = 0;
  ReadSome reader() {
    // The lambda holds `this`, so the source must outlive the reader. Once the bytes are used up
    // it returns 0, which stands for the end of input.
    return [this](char* buffer, std::size_t size) -> IoResult<std::size_t> {
      const std::size_t n = std::min(size, bytes.size() - offset);
      std::copy_n(bytes.data() + offset, n, buffer);
      offset += n;
      return n;
    };
  }
};

struct FrameCase {
  std::string name;
  std::string bytes;
  // The expected payload when `ok` is true, otherwise the complete error message.
  std::string payload_or_error;
  bool ok;
  std::size_t consumed;  // bytes the reader took from the source
};

class RecordFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RecordFrame, ReadsOneFrameOrFailsWithItsText) {
  const FrameCase& c = GetParam();
  CountingSource source{c.bytes};
  auto payload = transfer::read_frame_from(source.reader(), kMaxRecordFrame, "SSH");
  if (c.ok) {
    ASSERT_TRUE(payload.has_value()) << payload.error().message();
    EXPECT_EQ(*payload, c.payload_or_error);
  } else {
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error().message(), c.payload_or_error);
  }
  // Checked for failures too: a reader that takes more than its frame would swallow bytes meant
  // for whoever reads next.
  EXPECT_EQ(source.offset, c.consumed);
}

// `consumed` is the four length bytes plus the payload bytes that were there: "short_payload"
// announces 5 but holds 3, so 4 + 3 = 7. The truncated length gives its size explicitly, because a
// plain C string would end at the first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Frames, RecordFrame,
    ::testing::Values(FrameCase{"empty", length_prefix(0) + "next", "", true, 4},
                      FrameCase{"largest", length_prefix(1048576) + std::string(1048576, 'x') + "next",
                                std::string(1048576, 'x'), true, 4 + 1048576},
                      // The announced length alone refuses the frame: nothing of it is read.
                      FrameCase{"one_too_long", length_prefix(1048577) + std::string(64, 'x'),
                                "SSH frame exceeds 1048576 bytes", false, 4},
                      FrameCase{"truncated_length", std::string("\0\0", 2),
                                "truncated SSH frame length: failed to fill whole buffer", false, 2},
                      FrameCase{"short_payload", length_prefix(5) + "abc",
                                "truncated SSH frame payload: failed to fill whole buffer", false, 7},
                      FrameCase{"exact_read_leaves_the_rest", length_prefix(3) + "abcdef", "abc", true, 7}),
    [](const auto& test) { return test.param.name; });

// The limit counts the JSON alone, not its prefix: 1048576 bytes pass and make a frame of 1048580,
// one byte more is refused.
TEST(RecordFrame, EncodingTakesAtMostOneMebibyteOfJson) {
  auto largest = encode_record_frame(std::string(1048576, ' '));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->substr(0, 4), length_prefix(1048576));
  EXPECT_EQ(largest->size(), 4u + 1048576u);
  auto too_long = encode_record_frame(std::string(1048577, ' '));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "target bootstrap exceeds 1 MiB");
}

// No deadline gives -1, which makes poll wait without limit. Fractions round down, so 2500 µs
// becomes 2 ms and 999 µs becomes 0. Thirty days are 2,592,000,000 ms, more than an int holds,
// hence the cap at 2147483647.
TEST(PollUntil, TimeOutsAreWholeMillisecondsCappedAndZeroOncePassed) {
  const SteadyTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(poll_timeout_millis(std::nullopt, now), -1);
  EXPECT_EQ(poll_timeout_millis(now - milliseconds(5), now), 0);
  EXPECT_EQ(poll_timeout_millis(now + std::chrono::microseconds(999), now), 0);
  EXPECT_EQ(poll_timeout_millis(now + std::chrono::microseconds(2500), now), 2);
  EXPECT_EQ(poll_timeout_millis(now + std::chrono::hours(24 * 30), now), 2147483647);
}

TEST(PollUntil, APassedDeadlineStillLooksOnce) {
  Pipe ready;
  ready.write("x");
  Pipe idle;
  const SteadyTime past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // poll skips a negative descriptor and reports no events for it, so an absent descriptor can
  // keep its place and the results still line up with the entries.
  const PollEntry with_data[] = {{ready.read_end.get(), POLLIN}, {-1, POLLIN}};
  auto seen = poll_until(with_data, past);
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_NE((*seen)[0] & POLLIN, 0);
  EXPECT_EQ((*seen)[1], 0);

  const PollEntry without[] = {{idle.read_end.get(), POLLIN}};
  auto nothing = poll_until(without, past);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), "target operation deadline exceeded");
}

// The stream takes over both descriptors. With the defaults it has neither a cancellation
// descriptor nor a deadline.
TransferStream stream_of(UniqueFd fd, UniqueFd cancel = UniqueFd(), std::optional<SteadyTime> deadline = {}) {
  auto stream = nonblocking_stream(std::move(fd), std::move(cancel), deadline);
  EXPECT_TRUE(stream.has_value());
  return std::move(*stream);
}

TEST(ReadCancellable, CancellationWinsOverDataThatIsReadyToo) {
  Pipe data;
  Pipe cancel;
  data.write("abc");
  // Closing the write end is the whole cancellation signal: no byte is sent, the read end just
  // sees the hang-up. Both descriptors are ready before the read starts, so the result depends on
  // which one is looked at first.
  cancel.write_end.reset();
  TransferStream stream = stream_of(std::move(data.read_end), std::move(cancel.read_end));
  char buffer[8];
  auto n = transfer::read_cancellable(stream, buffer, sizeof buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "target transfer cancelled");
}

TEST(ReadCancellable, ReadsWhatIsThereAndEndsAtTheDeadline) {
  Pipe data;
  data.write("abc");
  TransferStream stream =
      stream_of(std::move(data.read_end), UniqueFd(), std::chrono::steady_clock::now() + milliseconds(50));
  char buffer[8];
  auto n = transfer::read_cancellable(stream, buffer, sizeof buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buffer, *n), "abc");
  // The pipe is empty now, but `data` still holds its write end, so this read waits for the
  // deadline instead of seeing the end of input. The deadline is a fixed moment, not a time per
  // call, so the frame read further down finds it already passed.
  auto late = transfer::read_cancellable(stream, buffer, sizeof buffer);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "target operation deadline exceeded");
  // A frame read through the stream carries the cause in its own text.
  auto frame = transfer::read_frame(stream, kMaxRecordFrame, "Docker");
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(), "truncated Docker frame length: target operation deadline exceeded");
}

TEST(WriteAll, AFullPipeGivesUpWhenCancelled) {
  Pipe data;
  Pipe cancel;
  // `data` keeps the read end open and nobody drains it. The write can therefore neither finish
  // nor fail on a broken pipe, which leaves the cancellation to end it.
  TransferStream stream = stream_of(std::move(data.write_end), std::move(cancel.read_end));
  const std::string big(1 << 20, 'x');  // more than any pipe holds
  cancel.write_end.reset();
  auto written = transfer::write_all(stream, big);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "target connection closed or transfer cancelled");
}

TEST(WriteAll, AFullPipeWithoutCancellationGivesUpWhenStandardInputHangsUp) {
  // In a child whose standard input is a pipe this test holds: its hang-up is
  // the caller's connection going away.
  Pipe input;
  Pipe report;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(input.read_end.get(), STDIN_FILENO);
    // The child inherited this write end as well. While it held its own copy, its standard input
    // would not hang up when the parent closes the other one.
    input.write_end.reset();
    Pipe data;
    TransferStream stream = stream_of(std::move(data.write_end));
    auto written = transfer::write_all(stream, std::string(1 << 20, 'x'));  // more than any pipe holds
    // A failed expectation in the child would not count in the parent's test run, so the outcome
    // travels as text through the report pipe.
    const std::string text = written ? "written" : written.error().message();
    (void)::write(report.write_end.get(), text.data(), text.size());
    ::_exit(0);
  }
  // With the parent's copy closed, a child that dies without reporting ends the pipe. The poll
  // below then wakes at once and the read yields an empty text, which fails the comparison.
  report.write_end.reset();
  input.read_end.reset();
  input.write_end.reset();  // the hang-up
  pollfd entry{report.read_end.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 30000), 1) << "the writer did not give up within 30 s";
  char buffer[128];
  const ssize_t n = ::read(report.read_end.get(), buffer, sizeof buffer);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A failed read returns -1, which would turn into a huge length; the max makes it an empty
  // string.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "target connection closed or transfer cancelled");
}

TEST(WriteAll, TypedFrameIsTypeLengthAndPayload) {
  Pipe data;
  TransferStream stream = stream_of(std::move(data.write_end));
  ASSERT_TRUE(transfer::write_typed_frame(stream, FrameType::Retirement, "{}").has_value());
  stream.close();
  char buffer[16];
  const ssize_t n = ::read(data.read_end.get(), buffer, sizeof buffer);
  // One type byte (3), four length bytes (2) and two payload bytes make 7. The explicit size keeps
  // the zero bytes in the expected string.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), std::string("\3\0\0\0\2{}", 7));
}

TEST(CopyAvailable, CopiesEverythingUntilTheSourceEnds) {
  Pipe source;
  Pipe sink;
  TransferStream from = stream_of(std::move(source.read_end));
  TransferStream to = stream_of(std::move(sink.write_end));
  std::string sent;
  // The numbers with their commas come to 13,890 bytes: more than one chunk, yet less than the 64
  // KiB a Linux pipe holds by default. So the source can be filled, and the copy can run, with no
  // reader at work on the other side.
  for (int i = 0; i < 3000; ++i) sent += std::to_string(i) + ",";  // several 8 KiB chunks
  source.write(sent);
  source.write_end.reset();
  auto copied = transfer::copy_available(from, to);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(*copied, sent.size());
  // The read loop below stops at the end of input, which comes only once the sink's write end is
  // closed.
  to.close();
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(sink.read_end.get(), buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, sent);
}

TEST(DuplicateDescriptor, NeverGivesAStandardDescriptor) {
  for (int fd : {0, 1, 2}) {
    auto copy = duplicate_descriptor(fd);
    ASSERT_TRUE(copy.has_value());
    // A copy numbered 0 to 2 could later be mistaken for standard input, output or error.
    // Close-on-exec keeps it out of programs started afterwards.
    EXPECT_GE(copy->get(), 3);
    EXPECT_NE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(TargetRetirement, OnlyAStoredConfirmationPassesTheCheck) {
  TargetRetirement retirement;
  const std::string unconfirmed = "target retirement is unconfirmed (transport exit is not a cleanup barrier)";
  EXPECT_EQ(check_retirement(retirement).error().message(), unconfirmed);
  // Storing false reads the same as storing nothing: both count as unconfirmed.
  retirement.store(false);
  EXPECT_EQ(check_retirement(retirement).error().message(), unconfirmed);
  retirement.store(true);
  EXPECT_TRUE(check_retirement(retirement).has_value());
  // The second check shows that the first one did not use up the confirmation.
  EXPECT_TRUE(check_retirement(retirement).has_value());
}

}  // namespace
}  // namespace tarvick::target_launch
