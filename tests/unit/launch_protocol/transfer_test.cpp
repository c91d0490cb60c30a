// Record frames, typed frames and the byte transfer under them.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipe_fixture.hpp"
#include "launch_protocol/retirement.hpp"
#include "launch_protocol/transfer.hpp"
#include "typed_frames.hpp"

namespace tarvick::launch_protocol {
namespace {

using std::chrono::milliseconds;
using testing_support::Pipe;

std::string length_prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

/// A source over fixed bytes that counts what was asked of it.
struct CountingSource {
  std::string bytes;
  std::size_t offset = 0;
  ReadSome reader() {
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
  EXPECT_EQ(source.offset, c.consumed);
}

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

TEST(RecordFrame, EncodingTakesAtMostOneMebibyteOfJson) {
  auto largest = encode_record_frame(std::string(1048576, ' '));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->substr(0, 4), length_prefix(1048576));
  EXPECT_EQ(largest->size(), 4u + 1048576u);
  auto too_long = encode_record_frame(std::string(1048577, ' '));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "target bootstrap exceeds 1 MiB");
}

// The launcher reads the bootstrap, then exactly the repository ledger it
// announced: what follows is the runtime's input.
TEST(RepositoryLedgerInput, ReadsExactlyTheAnnouncedBytes) {
  Pipe input;
  input.write(length_prefix(2) + "{}" + "ledger" + "rest");
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto bootstrap = read_record_frame(input.read_end.get(), deadline, "SSH");
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().message();
  auto ledger = read_repository_ledger(input.read_end.get(), 6, deadline, "SSH");
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message();
  EXPECT_EQ(*ledger, "ledger");
  auto none = read_repository_ledger(input.read_end.get(), 0, deadline, "SSH");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  char rest[8];
  ASSERT_EQ(::read(input.read_end.get(), rest, sizeof rest), 4);
  EXPECT_EQ(std::string_view(rest, 4), "rest");
}

TEST(RepositoryLedgerInput, RefusesTooLongAndCutLedgers) {
  Pipe input;
  input.write("abc");
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The announced length alone refuses it: nothing is read.
  auto long_one = read_repository_ledger(input.read_end.get(), kMaxRepositoryLedger + 1, deadline, "Docker");
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(long_one.error().message(),
            "invalid Docker bootstrap: a repository ledger of 67108865 bytes exceeds 67108864");
  input.write_end.reset();
  auto cut = read_repository_ledger(input.read_end.get(), 5, deadline, "Docker");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "truncated Docker repository ledger: failed to fill whole buffer");
}

TEST(RepositoryLedgerFrames, PiecesOfAtMostOneTypedFrameThenAnEmptyOne) {
  const std::string text(2 * kMaxTypedFrame + 1, 'l');
  struct Row {
    std::size_t length;
    std::vector<std::size_t> sizes;
  };
  for (const Row& row : {Row{0, {0}}, Row{1, {1, 0}}, Row{kMaxTypedFrame, {kMaxTypedFrame, 0}},
                         Row{2 * kMaxTypedFrame + 1, {kMaxTypedFrame, kMaxTypedFrame, 1, 0}}}) {
    std::vector<std::size_t> sizes;
    std::string joined;
    for (std::string_view payload : repository_ledger_payloads(std::string_view(text).substr(0, row.length))) {
      sizes.push_back(payload.size());
      joined.append(payload);
    }
    EXPECT_EQ(sizes, row.sizes) << row.length;
    EXPECT_EQ(joined, text.substr(0, row.length));
  }
}

TransferStream stream_of(UniqueFd fd, UniqueFd cancel = UniqueFd(), std::optional<SteadyTime> deadline = {}) {
  auto stream = nonblocking_stream(std::move(fd), std::move(cancel), deadline);
  EXPECT_TRUE(stream.has_value());
  return std::move(*stream);
}

TEST(ReadCancellable, CancellationWinsOverDataThatIsReadyToo) {
  Pipe data;
  Pipe cancel;
  data.write("abc");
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
    input.write_end.reset();
    Pipe data;
    TransferStream stream = stream_of(std::move(data.write_end));
    auto written = transfer::write_all(stream, std::string(1 << 20, 'x'));  // more than any pipe holds
    const std::string text = written ? "written" : written.error().message();
    (void)::write(report.write_end.get(), text.data(), text.size());
    ::_exit(0);
  }
  report.write_end.reset();
  input.read_end.reset();
  input.write_end.reset();  // the hang-up
  pollfd entry{report.read_end.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 30000), 1) << "the writer did not give up within 30 s";
  char buffer[128];
  const ssize_t n = ::read(report.read_end.get(), buffer, sizeof buffer);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "target connection closed or transfer cancelled");
}

TEST(WriteAll, TypedFrameIsTypeLengthAndPayload) {
  Pipe data;
  TransferStream stream = stream_of(std::move(data.write_end));
  UnfinishedFrame unfinished;
  ASSERT_TRUE(transfer::write_typed_frame(stream, FrameType::Retirement, "{}", unfinished).has_value());
  stream.close();
  char buffer[16];
  const ssize_t n = ::read(data.read_end.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), std::string("\3\0\0\0\2{}", 7));
}

// A writer whose reader lags: a pipe nobody reads takes the start of a
// 65,536-byte data frame before the frame's write is cancelled, as the
// output framer's is when its run ends. The retirement report written next
// must not follow the cut frame directly: the reader would take it as the
// rest of the frame's payload and never see the report.
struct CutCase {
  const char* name;
  int capacity;              // of the pipe, in bytes
  std::size_t whole_before;  // payload of a whole data frame written first (0: none)
  std::size_t begun;         // bytes of the cancelled frame the pipe took
  bool reader_drains;        // whether the reader drains before the report's deadline
};

class CutFrame : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutFrame, RetirementReportNeverFollowsACutFrame) {
  const CutCase& c = GetParam();
  constexpr std::string_view report_payload = R"({"confirmed":true,"error":null})";
  Pipe data;
  ASSERT_EQ(::fcntl(data.write_end.get(), F_SETPIPE_SZ, c.capacity), c.capacity);
  std::string cut_payload(kMaxTypedFrame, '\0');
  for (std::size_t i = 0; i < cut_payload.size(); ++i) cut_payload[i] = static_cast<char>('a' + i % 26);
  const std::string whole_payload(c.whole_before, 'w');

  // The framer's copy of the descriptor, cancelled before its frame fits.
  UnfinishedFrame unfinished;
  Pipe cancel;
  auto framer_fd = duplicate_descriptor(data.write_end.get());
  ASSERT_TRUE(framer_fd.has_value());
  TransferStream framer = stream_of(std::move(*framer_fd), std::move(cancel.read_end));
  if (c.whole_before > 0) {
    ASSERT_TRUE(transfer::write_typed_frame(framer, FrameType::Data, whole_payload, unfinished).has_value());
  }
  cancel.write_end.reset();
  auto cut = transfer::write_typed_frame(framer, FrameType::Data, cut_payload, unfinished);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "target connection closed or transfer cancelled");
  const std::string cut_frame = typed_frame_header(FrameType::Data, cut_payload.size()) + cut_payload;
  // A frame that began is owed to its end; one that did not is not owed.
  const std::size_t owed = c.begun > 0 ? cut_frame.size() - c.begun : 0;
  EXPECT_EQ(unfinished.owed(), owed);
  framer.close();

  // The report's own copy, with its own deadline (an idle cancellation
  // pipe keeps this process's standard input out of the wait).
  std::string received;
  std::thread reader;
  auto drain = [&] {
    reader = std::thread([&received, fd = data.read_end.get()] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    });
  };
  if (c.reader_drains) drain();
  Pipe idle;
  auto report_fd = duplicate_descriptor(data.write_end.get());
  ASSERT_TRUE(report_fd.has_value());
  TransferStream report =
      stream_of(std::move(*report_fd), std::move(idle.read_end),
                std::chrono::steady_clock::now() + (c.reader_drains ? std::chrono::seconds(10) : milliseconds(100)));
  auto reported = transfer::write_typed_frame(report, FrameType::Retirement, report_payload, unfinished);
  report.close();
  data.write_end.reset();
  if (!c.reader_drains) drain();
  reader.join();

  const std::string whole_frame =
      c.whole_before > 0 ? typed_frame_header(FrameType::Data, c.whole_before) + whole_payload : "";
  const testing_support::TypedFrames split = testing_support::split_typed_frames(received);
  if (c.reader_drains) {
    // The reader drains: the cut frame is completed, then the report
    // follows whole, and the stream ends with it.
    ASSERT_TRUE(reported.has_value()) << reported.error().message();
    EXPECT_EQ(unfinished.owed(), 0u);
    EXPECT_EQ(split.end, received.size()) << "the stream ends inside a frame";
    std::vector<std::pair<int, std::string_view>> expected;
    if (c.whole_before > 0) expected.emplace_back(2, whole_payload);
    if (c.begun > 0) expected.emplace_back(2, cut_payload);
    expected.emplace_back(3, report_payload);
    ASSERT_EQ(split.frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(split.frames[i].type, expected[i].first) << "frame " << i;
      // Compared, not printed: a payload is up to 64 KiB.
      EXPECT_TRUE(split.frames[i].payload == expected[i].second) << "frame " << i << " carries other bytes";
    }
  } else {
    // Nobody reads before the deadline: the owed end cannot be written, and
    // nothing of the report is, so the stream ends in the cut frame.
    ASSERT_FALSE(reported.has_value());
    EXPECT_EQ(reported.error().message(), "target operation deadline exceeded");
    EXPECT_EQ(unfinished.owed(), owed);
    EXPECT_TRUE(received == whole_frame + cut_frame.substr(0, c.begun)) << "the stream holds more than the cut frame";
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutFrame,
                         ::testing::Values(
                             // A 4 KiB pipe takes the header alone: a report written straight
                             // after it would follow a header that announced 65,536 bytes.
                             CutCase{"after_the_header", 4096, 0, 5, true},
                             // 64 KiB: the header and 15 pages of the payload.
                             CutCase{"inside_the_payload", 65536, 0, 5 + 15 * 4096, true},
                             // One byte of room: the type byte is out, its length is not.
                             CutCase{"after_the_type_byte", 4096, 4090, 1, true},
                             // A full pipe at a frame's end: the cancelled frame never began and
                             // is owed nothing; the report follows the whole frame.
                             CutCase{"before_the_first_byte", 4096, 4091, 0, true},
                             CutCase{"owed_end_never_read", 4096, 0, 5, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// The retirement report written after the reader fell behind: its pipe is
// full, of whole frames or of a frame cut after its header, and the reader
// comes back only after `reader_pause`. The report (and the cut frame's end
// first) goes out within the kind's retirement wait, however long past a
// second the reader took; a reader that never comes back ends it at that
// wait, with nothing of the report in the pipe.
struct LateReaderCase {
  const char* name;
  bool cut;                       // a frame was cut after its header
  milliseconds reader_pause;      // before the reader starts draining
  milliseconds end_wait;          // given to the report
  bool reported;
};

class LateReader : public ::testing::TestWithParam<LateReaderCase> {};

TEST_P(LateReader, TheReportWaitsForTheReaderUpToTheRetirementWait) {
  const LateReaderCase& c = GetParam();
  constexpr std::string_view report_payload = R"({"confirmed":true,"error":null})";
  Pipe data;
  ASSERT_EQ(::fcntl(data.write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  UnfinishedFrame unfinished;
  const std::string whole_payload(4091, 'w');  // with its header, exactly the pipe
  const std::string cut_payload(kMaxTypedFrame, 'c');
  {
    Pipe cancel;
    auto framer_fd = duplicate_descriptor(data.write_end.get());
    ASSERT_TRUE(framer_fd.has_value());
    TransferStream framer = stream_of(std::move(*framer_fd), std::move(cancel.read_end));
    if (!c.cut) {
      ASSERT_TRUE(transfer::write_typed_frame(framer, FrameType::Data, whole_payload, unfinished));
    }
    cancel.write_end.reset();
    ASSERT_FALSE(transfer::write_typed_frame(framer, FrameType::Data, cut_payload, unfinished).has_value());
  }
  ASSERT_EQ(unfinished.owed() > 0, c.cut);

  std::string received;
  Pipe release;
  std::thread reader([&received, &release, &c, fd = data.read_end.get()] {
    pollfd released{release.read_end.get(), POLLIN, 0};
    // The reader's lag is the case itself; the report being done ends it early.
    (void)::poll(&released, 1, static_cast<int>(c.reader_pause.count()));
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  });
  // Without a cancellation descriptor the report watches standard input for
  // its caller's hang-up: an idle pipe stands in for a caller still there.
  Pipe caller;
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(caller.read_end.get(), STDIN_FILENO), STDIN_FILENO);
  Result<void> reported = write_retirement_report(data.write_end.get(), report_payload, unfinished, c.end_wait);
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  data.write_end.reset();
  release.write("x");
  reader.join();

  const testing_support::TypedFrames split = testing_support::split_typed_frames(received);
  if (c.reported) {
    ASSERT_TRUE(reported.has_value()) << reported.error().message();
    EXPECT_EQ(split.end, received.size()) << "the stream ends inside a frame";
    ASSERT_EQ(split.frames.size(), 2u);
    EXPECT_EQ(split.frames[0].type, 2);
    EXPECT_TRUE(split.frames[0].payload == (c.cut ? cut_payload : whole_payload)) << "the first frame carries other bytes";
    EXPECT_EQ(split.frames[1].type, 3);
    EXPECT_EQ(split.frames[1].payload, report_payload);
  } else {
    ASSERT_FALSE(reported.has_value());
    EXPECT_EQ(reported.error().message(), "target operation deadline exceeded");
    EXPECT_EQ(received.find('\3'), std::string::npos) << "a report type byte reached the pipe";
  }
}

INSTANTIATE_TEST_SUITE_P(Lags, LateReader,
                         ::testing::Values(
                             LateReaderCase{"whole_frames_reader_back_after_2s", false, milliseconds(2000),
                                            milliseconds(15000), true},
                             LateReaderCase{"cut_frame_reader_back_after_2s", true, milliseconds(2000),
                                            milliseconds(15000), true},
                             LateReaderCase{"reader_never_back", false, milliseconds(30000), milliseconds(300), false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(CopyAvailable, CopiesEverythingUntilTheSourceEnds) {
  Pipe source;
  Pipe sink;
  TransferStream from = stream_of(std::move(source.read_end));
  TransferStream to = stream_of(std::move(sink.write_end));
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += std::to_string(i) + ",";  // several 8 KiB chunks
  source.write(sent);
  source.write_end.reset();
  auto copied = transfer::copy_available(from, to);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(*copied, sent.size());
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
    EXPECT_GE(copy->get(), 3);
    EXPECT_NE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(TargetRetirement, OnlyAStoredConfirmationPassesTheCheck) {
  TargetRetirement retirement;
  const std::string unconfirmed = "target retirement is unconfirmed (transport exit is not a cleanup barrier)";
  EXPECT_EQ(check_retirement(retirement).error().message(), unconfirmed);
  retirement.store(false);
  EXPECT_EQ(check_retirement(retirement).error().message(), unconfirmed);
  retirement.store(true);
  EXPECT_TRUE(check_retirement(retirement).has_value());
  EXPECT_TRUE(check_retirement(retirement).has_value());
}

}  // namespace
}  // namespace tarvick::launch_protocol
