// Reading a launch stream back into the runtime's output, from byte fixtures.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/process/wakeable_pipe_reader.hpp"
#include "launch_protocol/stream_reader.hpp"
#include "launch_protocol/transfer.hpp"
#include "pipe_fixture.hpp"

namespace tarvick::launch_protocol {
namespace {

// Builds launch streams as raw bytes and runs LaunchStreamReader over them, checking what it
// returns, how it ends and whether the shared TargetRetirement is confirmed. A frame is one type
// byte, a four-byte big-endian length and the payload, so 65537 bytes give the length bytes 0, 1,
// 0, 1. Nothing here caps the payload, which lets a test build frames the reader must refuse. The
// table cases and the ledger bound go through read_all, which drains one reader into an Outcome;
// the other tests drive a reader directly, since they depend on buffer sizes, sinks or a real
// pipe.
std::string frame(char type, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{type, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  return out;
}
// The default version and build are the ones the reader accepts, so a case overrides the JSON only
// to be refused or to carry identities.
std::string hello(std::string_view json = R"({"version":4,"build":"0.0.4"})") { return frame(1, json); }
std::string data_frame(std::string_view bytes) { return frame(2, bytes); }
// A ledger may span several of these; one with an empty payload closes it, and only then does the
// sink get the joined text.
std::string ledger_frame(std::string_view bytes) { return frame(4, bytes); }
std::string retired(std::string_view json = R"({"confirmed":true,"error":null})") { return frame(3, json); }

/// Everything a reader gives until its first failure or end; a repository
/// ledger shows as "ledger:" and its text, where it arrived among the reads.
struct Outcome {
  std::vector<std::string> reads;
  // Unset when the reads ended with a plain zero.
  std::optional<std::string> error;
  bool confirmed = false;
};

// The default chunk is larger than the 65536-byte payload limit, so a data frame comes back in one
// read and each entry in reads matches one frame.
Outcome read_all(const std::string& bytes, std::size_t chunk = 1 << 20, bool start_confirmed = false) {
  auto retirement = std::make_shared<TargetRetirement>();
  // Stored before the first read, so a case can start from true and prove that an unconfirmed
  // report sets it back to false.
  retirement->store(start_confirmed);
  Outcome outcome;
  LaunchStreamReader reader(std::make_unique<MemorySource>(bytes), "Docker", retirement, {},
                            [&](std::string text) -> IoResult<void> {
                              // Ledger and output share one vector, which makes their relative
                              // order part of the comparison.
                              outcome.reads.push_back("ledger:" + text);
                              return {};
                            });
  std::string buffer(chunk, '\0');
  // The bound keeps a reader that never ends from hanging the test; no case needs anywhere near
  // 1000 reads.
  for (int guard = 0; guard < 1000; ++guard) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      // Output read before the failure stays in the outcome: ledger_after_output still shows "x"
      // beside its error.
      outcome.error = n.error().message();
      break;
    }
    // Zero means the end of the stream, which is why the reader itself must skip an empty data
    // frame: passed on, it would hide the "b" in empty_data_frame_skipped.
    if (*n == 0) break;
    outcome.reads.emplace_back(buffer.data(), *n);
  }
  outcome.confirmed = retirement->confirmed();
  return outcome;
}

struct StreamCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> reads;
  std::optional<std::string> error;
  bool confirmed;
  // Last and defaulted, so that rows can leave it out; unconfirmed_report alone sets it.
  bool start_confirmed = false;
};

class LaunchStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(LaunchStream, GivesTheOutputAndTheRetirementOutcome) {
  const StreamCase& c = GetParam();
  Outcome outcome = read_all(c.bytes, 1 << 20, c.start_confirmed);
  EXPECT_EQ(outcome.reads, c.reads);
  // Comparing the optionals checks both ways: an expected error must appear with its exact text,
  // and a clean end must carry none.
  EXPECT_EQ(outcome.error, c.error);
  EXPECT_EQ(outcome.confirmed, c.confirmed);
}

// Exactly the largest payload accepted; data_frame_too_long sends one byte more.
const std::string kMax(65536, 'm');

// Confirmation needs the report to be the last thing in the stream: byte_after_report carries a
// confirming report, yet one extra newline leaves it unconfirmed. An error inside the report is
// separate, so "boom" is returned while the confirmation holds. Among the cuts, ends_inside_length
// has the type and two of four length bytes, with an explicit size because of the zero bytes, and
// ends_inside_payload keeps 8 of 11 bytes, the header and "abc". Row names become test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Edges, LaunchStream,
    ::testing::Values(
        StreamCase{"two_frames_then_report",
                   hello() + data_frame("abc") + data_frame("defgh") + retired(),
                   {"abc", "defgh"},
                   std::nullopt,
                   true},
        StreamCase{"report_without_greeting", retired(), {}, std::nullopt, true},
        StreamCase{"unconfirmed_report", hello() + retired(R"({"confirmed":false})"), {}, std::nullopt, false, true},
        StreamCase{"report_with_error", hello() + retired(R"({"confirmed":true,"error":"boom"})"), {}, "boom", true},
        StreamCase{
            "byte_after_report", hello() + retired() + "\n", {}, "unexpected stdout after Docker retirement", false},
        StreamCase{
            "other_build",
            hello(R"({"version":4,"build":"0.0.5"})") + retired(),
            {},
            "incompatible Docker bootstrap: expected protocol 4, Tarvick 0.0.4; received protocol 4, Tarvick 0.0.5",
            false},
        // A peer of the protocol before the repository ledger says so.
        StreamCase{
            "version_3",
            hello(R"({"version":3,"build":"0.0.4"})"),
            {},
            "incompatible Docker bootstrap: expected protocol 4, Tarvick 0.0.4; received protocol 3, Tarvick 0.0.4",
            false},
        StreamCase{"empty_data_frame_skipped",
                   hello() + data_frame("a") + data_frame("") + data_frame("b") + retired(),
                   {"a", "b"},
                   std::nullopt,
                   true},
        StreamCase{"largest_data_frame", hello() + data_frame(kMax) + retired(), {kMax}, std::nullopt, true},
        StreamCase{"data_frame_too_long",
                   hello() + frame(2, std::string(65537, 'x')),
                   {},
                   "Docker frame exceeds 65536 bytes",
                   false},
        StreamCase{"ends_after_greeting",
                   hello(),
                   {},
                   "Docker launch stream ended before confirmed retirement: failed to fill whole buffer",
                   false},
        StreamCase{"ends_inside_length",
                   hello() + std::string("\2\0\0", 3),
                   {},
                   "truncated Docker frame length: failed to fill whole buffer",
                   false},
        StreamCase{"ends_inside_payload",
                   hello() + data_frame("abcdef").substr(0, 8),
                   {},
                   "truncated Docker frame payload: failed to fill whole buffer",
                   false},
        StreamCase{"unknown_type", hello() + frame(5, "x"), {}, "unexpected stdout in Docker launch protocol", false},
        // The runner's ledger comes whole, before the output it precedes.
        StreamCase{"ledger_before_output",
                   hello() + ledger_frame("ab") + ledger_frame("cd") + ledger_frame("") + data_frame("x") + retired(),
                   {"ledger:abcd", "x"},
                   std::nullopt,
                   true},
        StreamCase{"empty_ledger", hello() + ledger_frame("") + retired(), {"ledger:"}, std::nullopt, true},
        // Output may be a cell's: no ledger is taken once it began, and one
        // ledger only.
        StreamCase{"ledger_after_output",
                   hello() + data_frame("x") + ledger_frame("") + retired(),
                   {"x"},
                   "unexpected stdout in Docker launch protocol",
                   false},
        StreamCase{"second_ledger",
                   hello() + ledger_frame("a") + ledger_frame("") + ledger_frame("b") + ledger_frame("") + retired(),
                   {"ledger:a"},
                   "unexpected stdout in Docker launch protocol",
                   false},
        StreamCase{"ledger_before_greeting",
                   ledger_frame("") + hello() + retired(),
                   {},
                   "unexpected stdout in Docker launch protocol",
                   false},
        StreamCase{"ledger_cut_by_output",
                   hello() + ledger_frame("a") + data_frame("x") + retired(),
                   {},
                   "unexpected stdout in Docker launch protocol",
                   false},
        StreamCase{"ledger_cut_by_report",
                   hello() + ledger_frame("a") + retired(),
                   {},
                   "unexpected stdout in Docker launch protocol",
                   false},
        StreamCase{"data_before_greeting",
                   data_frame("x") + retired(),
                   {},
                   "unexpected stdout in Docker launch protocol",
                   false},
        StreamCase{
            "second_greeting", hello() + hello() + retired(), {}, "unexpected stdout in Docker launch protocol", false},
        StreamCase{"plain_text_instead_of_frames",
                   "Error: no such container\n",
                   {},
                   "unexpected stdout in Docker launch protocol",
                   false}),
    [](const auto& test) { return test.param.name; });

TEST(LaunchStreamReader, ARepositoryLedgerPastItsBoundIsRefused) {
  std::string bytes = hello();
  const std::string piece(kMaxTypedFrame, 'l');
  // Each piece is a legal frame, so only the running total can be refused. With 65536-byte pieces,
  // 1024 of them reach 67108864 exactly; the <= adds one more, which passes the bound.
  for (std::size_t sent = 0; sent <= kMaxRepositoryLedger; sent += piece.size()) bytes += ledger_frame(piece);
  Outcome outcome = read_all(bytes + ledger_frame("") + retired());
  // No part of an oversized ledger reaches the sink.
  EXPECT_TRUE(outcome.reads.empty());
  EXPECT_EQ(outcome.error, "Docker repository ledger exceeds 67108864 bytes");
}

// The sink runs inside read(), so its error comes back from that call with its own text, without
// the "SSH" label, and the "x" behind the ledger is not returned.
TEST(LaunchStreamReader, ALedgerSinksFailureEndsTheRead) {
  LaunchStreamReader reader(
      std::make_unique<MemorySource>(hello() + ledger_frame("a") + ledger_frame("") + data_frame("x") + retired()),
      "SSH", std::make_shared<TargetRetirement>(), {},
      [](std::string) -> IoResult<void> { return std::unexpected(IoError(IoErrorKind::Other, "sink broke")); });
  char buffer[16];
  auto n = reader.read(buffer, sizeof buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "sink broke");
}

TEST(LaunchStreamReader, OneReadNeverMixesFramesAndAnEmptyBufferConsumesNothing) {
  auto retirement = std::make_shared<TargetRetirement>();
  LaunchStreamReader reader(std::make_unique<MemorySource>(hello() + data_frame("abc") + data_frame("de") + retired()),
                            "SSH", retirement);
  char buffer[2];
  // This zero is not an end of stream: the greeting has not even been taken from the source, as
  // the next check shows.
  EXPECT_EQ(reader.read(buffer, 0), 0u);
  EXPECT_FALSE(reader.greeted());
  EXPECT_EQ(reader.read(buffer, 2), 2u);
  EXPECT_EQ(reader.read(buffer, 2), 1u);  // the rest of "abc", not "d"
  EXPECT_EQ(buffer[0], 'c');
  EXPECT_EQ(reader.read(buffer, 2), 2u);
  // This read meets the report and then the end of the source, which together finish the stream.
  EXPECT_EQ(reader.read(buffer, 2), 0u);
  EXPECT_TRUE(reader.finished());
  // Reading on after the end is allowed and keeps giving zero.
  EXPECT_EQ(reader.read(buffer, 2), 0u);
  EXPECT_TRUE(retirement->confirmed());
}

TEST(LaunchStreamReader, GreetingIdentitiesReachTheSinkOncePerKind) {
  std::vector<std::string> records;
  // Each call is expected to carry one identity. Were both passed together, only the container
  // would be recorded and the comparison below would fail.
  TargetGenerationSink sink = [&](const std::optional<std::string>& id, const std::optional<SandboxIdentity>& sandbox) {
    records.push_back(id ? "container " + *id : "sandbox " + sandbox->name + "/" + sandbox->id);
  };
  LaunchStreamReader reader(
      std::make_unique<MemorySource>(
          hello(R"({"version":4,"build":"0.0.4","container_id":"c1","sandbox":{"name":"vm","id":"v1"}})") + retired()),
      "Docker Sandbox", std::make_shared<TargetRetirement>(), sink);
  char buffer[8];
  // The greeting is handled within read(), so the sink has been called by the time this returns,
  // although there was no output.
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(records, (std::vector<std::string>{"container c1", "sandbox vm/v1"}));

  // Cleared so that the final check sees only what the refused reader reports.
  records.clear();
  // The version is checked before identities are passed on: a peer that is refused must not
  // register its container.
  LaunchStreamReader refused(
      std::make_unique<MemorySource>(hello(R"({"version":2,"build":"0.0.4","container_id":"c1"})")), "Docker",
      std::make_shared<TargetRetirement>(), sink);
  EXPECT_FALSE(refused.read(buffer, sizeof buffer).has_value());
  EXPECT_TRUE(records.empty());
}

TEST(LaunchStreamReader, APipeCutOffByItsWakeEndsBeforeConfirmedRetirement) {
  testing_support::Pipe stream;
  testing_support::Pipe wake;
  // Written before the wake, and small enough for the pipe to hold without a reader.
  stream.write(hello() + data_frame("xy"));
  wake.write_end.reset();  // the transport ended; its writer side stays open
  auto retirement = std::make_shared<TargetRetirement>();
  // The reader owns the stream's read end but only borrows the wake descriptor, so wake must
  // outlive it; declaring wake first ensures that.
  LaunchStreamReader reader(
      std::make_unique<process::WakeablePipeReader>(std::move(stream.read_end), wake.read_end.get()), "SSH",
      retirement);
  char buffer[8];
  // The wake has already hung up, yet bytes waiting in the pipe are still delivered before the
  // stream is cut off.
  auto n = reader.read(buffer, sizeof buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  // With the write end still open, the pipe gives no end of file by itself; the wake alone keeps
  // this read from blocking. The cut then counts as a stream that ended without its report.
  auto end = reader.read(buffer, sizeof buffer);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "SSH launch stream ended before confirmed retirement: failed to fill whole buffer");
  EXPECT_FALSE(retirement->confirmed());
}

}  // namespace
}  // namespace tarvick::launch_protocol
