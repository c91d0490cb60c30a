// The worker's sideband slots, senders and the R resolver wait, with the
// tests playing the relay on the other ends of the sideband pipes.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "protocol/message_codec.hpp"
#include "sideband/environment.hpp"
#include "sideband/sideband.hpp"
#include "sideband_pair.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"
#include "worker_core/resolver_wait.hpp"

namespace tarvick::worker_core {
namespace {

using testing::send_line;
using testing::take_written;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::start_quiet(); }
  void TearDown() override { take_failure(); }
};

TEST_F(CoreTest, SecondInstallationIsRefused) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto result = install_sideband(sideband::SidebandReader(std::move(pipe->read_end)),
                                 sideband::SidebandWriter(std::move(pipe->write_end)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "R worker sideband was already initialized");
}

TEST_F(CoreTest, ConsoleOutputIsSentWithInvalidUtf8Replaced) {
  send_console_output(Stream::Output, "a\xff" "b");
  send_console_output(Stream::Diagnostic, "warn\n");
  flush_console_output();
  EXPECT_EQ(take_written(),
            "{\"kind\":\"console_output\",\"data\":\"a\xef\xbf\xbd" "b\"}\n"
            "{\"kind\":\"console_diagnostic\",\"data\":\"warn\\n\"}\n");
}

TEST_F(CoreTest, OutputIsDroppedAfterARecordedFailureUntilTaken) {
  record_failure("first");
  record_failure("second");
  send_console_output(Stream::Output, "dropped");
  EXPECT_EQ(take_written(), "");
  EXPECT_EQ(take_failure(), "first");
  EXPECT_EQ(take_failure(), std::nullopt);
  send_console_output(Stream::Output, "sent");
  flush_console_output();
  EXPECT_EQ(take_written(), "{\"kind\":\"console_output\",\"data\":\"sent\"}\n");
}

// Console writes as R makes them ("o:" output, "d:" diagnostic, "flush",
// "final" for the end of a cell, "received" for another message), and the
// messages that reach the sideband.
struct CoalesceCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> messages;  // "o:text", "d:text" or a message kind
};

class CoalesceTest : public CoreTest, public ::testing::WithParamInterface<CoalesceCase> {};

std::vector<std::string> written_messages() {
  std::vector<std::string> out;
  std::string all = take_written();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    std::string line = all.substr(start, end - start);
    start = end + 1;
    auto message = protocol::codec::read_message<protocol::WorkerMessage>(line);
    if (!message) {
      out.push_back("unreadable: " + line);
    } else if (const auto* text = message->get_if<protocol::ConsoleOutput>()) {
      out.push_back("o:" + text->data);
    } else if (const auto* text = message->get_if<protocol::ConsoleDiagnostic>()) {
      out.push_back("d:" + text->data);
    } else {
      out.push_back(std::string(message->kind()));
    }
  }
  return out;
}

TEST_P(CoalesceTest, WritesOfOneStreamBecomeOneMessage) {
  for (const std::string& step : GetParam().steps) {
    if (step == "flush") {
      flush_console_output();
    } else if (step == "final") {
      flush_console_output(true);
    } else if (step == "received") {
      ASSERT_TRUE(send_input_received());
    } else {
      send_console_output(step[0] == 'o' ? Stream::Output : Stream::Diagnostic, step.substr(2));
    }
  }
  EXPECT_EQ(written_messages(), GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, CoalesceTest,
    ::testing::Values(
        CoalesceCase{"OneStream", {"o:a", "o: ", "o:b", "o:\n", "flush"}, {"o:a b\n"}},
        CoalesceCase{"NothingBeforeAFlush", {"o:a", "o:b"}, {}},
        CoalesceCase{"StreamChange", {"o:a", "d:w", "d:x", "o:b", "final"}, {"o:a", "d:wx", "o:b"}},
        CoalesceCase{"OtherMessageGoesAfterTheText", {"o:a", "received", "o:b", "final"},
                     {"o:a", "input_received", "o:b"}},
        CoalesceCase{"EightKibibytes", {"o:" + std::string(8191, 'x'), "o:y", "o:z"}, {"o:" + std::string(8191, 'x') + "y"}},
        CoalesceCase{"CharacterSplitAcrossWrites", {"o:\xc3", "flush", "o:\xa9", "flush"}, {"o:\xc3\xa9"}},
        CoalesceCase{"SplitCharacterAroundAnotherStream", {"o:a\xc3", "d:w", "o:\xa9", "final"},
                     {"o:a", "d:w", "o:\xc3\xa9"}},
        CoalesceCase{"DanglingSequenceAtTheEndOfACell", {"o:a\xe2\x82", "final"}, {"o:a\xef\xbf\xbd"}},
        CoalesceCase{"InvalidByteIsReplacedAtOnce", {"o:a\xff", "flush"}, {"o:a\xef\xbf\xbd"}}),
    [](const auto& info) { return info.param.name; });

// One long console write, or several, each of which R or Python hands over
// whole ("o:" output, "d:" diagnostic): what reaches the sideband is a run of
// messages none of which nears the line cap or carries half a character,
// and whose text, joined per run of one stream, is what was written.
struct LongWriteCase {
  const char* name;
  std::vector<std::string> writes;
};

class LongWriteTest : public CoreTest, public ::testing::WithParamInterface<LongWriteCase> {};

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

TEST_P(LongWriteTest, GoesOutInBoundedMessagesOfWholeCharacters) {
  const std::vector<std::string>& writes = GetParam().writes;
  std::string all = testing::take_written_during([&] {
    for (const std::string& write : writes) {
      send_console_output(write[0] == 'o' ? Stream::Output : Stream::Diagnostic,
                          std::string_view(write).substr(2));
    }
    flush_console_output(true);
  });
  EXPECT_EQ(take_failure(), std::nullopt);

  // The runs of one stream that were written, decoded as one text each.
  std::vector<std::string> expected;
  for (const std::string& write : writes) {
    if (expected.empty() || expected.back()[0] != write[0]) expected.push_back(write.substr(0, 2));
    expected.back().append(write, 2);
  }
  for (std::string& run : expected) {
    std::string decoded = run.substr(0, 2);
    utf8::decode_lossy(std::string_view(run).substr(2), decoded);
    run = std::move(decoded);
  }

  std::vector<std::string> received;
  std::size_t start = 0;
  std::size_t longest_line = 0;
  std::size_t longest_text = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last message has no line end";
    std::string_view line(all.data() + start, end - start);
    start = end + 1;
    longest_line = std::max(longest_line, line.size());
    auto message = protocol::codec::read_message<protocol::WorkerMessage>(line);
    ASSERT_TRUE(message) << message.error();
    std::string tag;
    const std::string* text = nullptr;
    if (const auto* output = message->get_if<protocol::ConsoleOutput>()) {
      tag = "o:";
      text = &output->data;
    } else if (const auto* diagnostic = message->get_if<protocol::ConsoleDiagnostic>()) {
      tag = "d:";
      text = &diagnostic->data;
    }
    ASSERT_NE(text, nullptr) << "unexpected message " << message->kind();
    longest_text = std::max(longest_text, text->size());
    if (received.empty() || received.back().compare(0, 2, tag) != 0) received.push_back(tag);
    received.back().append(*text);
  }
  EXPECT_LE(longest_line, sideband::kMaxLine);
  // 8 KiB of the write and at most the three bytes of a character cut before.
  EXPECT_LE(longest_text, 8192u + 3u);
  // A message holding the start or the end of a cut character would show a
  // replacement character where the written text has none.
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(received[i] == expected[i]) << "run " << i << " differs: " << received[i].size() << " bytes received, "
                                            << expected[i].size() << " expected";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, LongWriteTest,
    ::testing::Values(
        LongWriteCase{"PastTheLineCap", {"o:" + std::string(sideband::kMaxLine + 1, 'a')}},
        // 8192 is not a multiple of 3: the cuts fall inside characters.
        LongWriteCase{"ThreeByteCharactersAcrossEveryCut", {"o:" + repeated("\xe2\x82\xac", 100'000)}},
        LongWriteCase{"FourByteCharacterStraddlingTheCut",
                      {"o:" + std::string(8190, 'a') + "\xf0\x9f\x98\x80" + std::string(10'000, 'b')}},
        LongWriteCase{"TextAlreadyCollectedMovesTheCut",
                      {"o:ab", "o:" + repeated("\xc3\xa9", 20'000), "o:" + repeated("\xe2\x82\xac", 5'000)}},
        LongWriteCase{
            "StreamsKeepTheirOrder",
            {"o:" + std::string(20'000, 'x') + "\xc3\xa9", "d:" + repeated("\xe2\x82\xac", 10'000), "o:tail"}},
        // An incomplete sequence cut at the flush size is replaced once, as
        // it would be in one piece.
        LongWriteCase{"InvalidSequenceAtTheCut", {"o:" + std::string(8191, 'a') + "\xe2\x82" + std::string(9000, 'b')}},
        LongWriteCase{"JsonEscapesGrowTheLine", {"d:" + repeated("\"\x01\\", 30'000)}}),
    [](const auto& info) { return info.param.name; });

// A prompt of any length: the request carries at most its last 1 KiB, of
// whole characters, and what comes before goes out first as console output.
struct PromptCase {
  const char* name;
  std::string prompt;
  std::size_t carried;  // bytes of the prompt the request carries
};

class PromptTest : public CoreTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, RequestCarriesTheEndAndTheRestIsOutput) {
  const PromptCase& c = GetParam();
  Result<void> sent;
  std::string all = testing::take_written_during([&] { sent = send_input_requested(c.prompt); });
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(take_failure(), std::nullopt);
  std::string output;
  std::optional<std::string> carried;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last message has no line end";
    std::string_view line(all.data() + start, end - start);
    start = end + 1;
    EXPECT_LE(line.size(), sideband::kMaxLine);
    auto message = protocol::codec::read_message<protocol::WorkerMessage>(line);
    ASSERT_TRUE(message) << message.error();
    ASSERT_FALSE(carried) << "a message after the request: " << message->kind();
    if (const auto* text = message->get_if<protocol::ConsoleOutput>()) {
      output.append(text->data);
    } else if (const auto* request = message->get_if<protocol::InputRequested>()) {
      carried = request->prompt;
    } else {
      FAIL() << "unexpected message " << message->kind();
    }
  }
  ASSERT_TRUE(carried) << "no input request";
  EXPECT_EQ(carried->size(), c.carried);
  // Both parts whole characters, nothing lost or repeated.
  EXPECT_TRUE(output + *carried == c.prompt) << output.size() << " + " << carried->size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptTest,
    ::testing::Values(PromptCase{"Short", "Q: ", 3}, PromptCase{"AtTheBound", std::string(1024, 'p'), 1024},
                      PromptCase{"PastTheLineCap", std::string(sideband::kMaxLine + 1, 'p') + "? ", 1024},
                      // 3000 - 1024 falls inside a character: the request
                      // starts at the next one.
                      PromptCase{"CharacterStraddlingTheCut", repeated("\xe2\x82\xac", 1000), 1023}),
    [](const auto& info) { return info.param.name; });

TEST_F(CoreTest, ForkChildSendsNothingAndCannotResolve) {
  sideband::is_original_process.store(false);
  send_console_output(Stream::Output, "child");
  auto sent = send_resolver_message(protocol::WorkerMessage(protocol::ResolveR{{"x"}}));
  sideband::is_original_process.store(true);
  EXPECT_EQ(take_written(), "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "managed environment resolution is unavailable in a fork child");
  EXPECT_EQ(take_failure(), std::nullopt);
}

struct ResolveCase {
  const char* name;
  const char* answer;
  const char* expected;  // "resolved:<lib>", "failed:<kind>:<message>" or "error:<message>"
  bool recorded;
};

class ResolveRTest : public CoreTest, public ::testing::WithParamInterface<ResolveCase> {};

std::string describe(const RResolution& resolution) {
  if (const auto* r = std::get_if<RResolved>(&resolution)) return "resolved:" + r->library;
  if (const auto* f = std::get_if<RResolutionFailed>(&resolution)) {
    return std::string("failed:") + (f->kind == protocol::ResolutionFailureKind::Host ? "host" : "interrupted") +
           ":" + f->message;
  }
  return "error:" + std::get<RResolutionError>(resolution).message;
}

TEST_P(ResolveRTest, AnswerIsClassified) {
  const ResolveCase& c = GetParam();
  const bool shutdown_before = shutdown_requested.load();
  send_line(c.answer);
  RResolution resolution = resolve_r({"pkg"});
  EXPECT_EQ(take_written(), "{\"kind\":\"resolve_r\",\"packages\":[\"pkg\"]}\n");
  EXPECT_EQ(describe(resolution), c.expected);
  auto failure = take_failure();
  EXPECT_EQ(failure.has_value(), c.recorded);
  if (c.recorded) {
    EXPECT_EQ("error:" + *failure, c.expected);
  }
  if (!shutdown_before && std::string(c.answer).find("shutdown") == std::string::npos) {
    EXPECT_FALSE(shutdown_requested.load());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ResolveRTest,
    ::testing::Values(
        ResolveCase{"Resolved", R"({"kind":"r_resolved","library":"/lib"})", "resolved:/lib", false},
        ResolveCase{"HostFailure", R"({"kind":"r_resolution_failed","failure":"host","message":"m"})", "failed:host:m", false},
        ResolveCase{"Interrupted", R"({"kind":"r_resolution_failed","failure":"interrupted","message":"i"})", "failed:interrupted:i",
                    false},
        ResolveCase{"OperationFailure", R"({"kind":"r_resolution_failed","failure":"operation","message":"o"})", "error:o", true},
        ResolveCase{"PythonAnswer", R"({"kind":"python_resolved","python":"/py"})",
                    "error:worker received a Python resolver response while resolving R", true},
        ResolveCase{"PythonVersionAnswer", R"({"kind":"python_version_resolution_failed","message":"v"})",
                    "error:worker received a Python resolver response while resolving R", true},
        ResolveCase{"Undecodable", R"({"kind":"nonsense"})",
                    "error:worker sideband read failed: unknown variant `nonsense`, expected one of `evaluate`, "
                    "`prepare_r`, `r_resolved`, `r_resolution_failed`, `prepare_python`, `python_resolved`, "
                    "`python_resolution_failed`, `python_version_resolved`, `python_version_resolution_failed`, "
                    "`shutdown` at line 1 column 18",
                    true}),
    [](const auto& test_info) { return test_info.param.name; });

// A message whose line would pass the relay's cap is never written (the
// relay would refuse it and the worker would be ended): a plot tells the
// cell instead, a resolver request fails alone, and neither is a worker
// failure. One byte less, the message goes out.
struct OversizeCase {
  const char* name;
  std::size_t over;  // bytes past the cap: 0 fits exactly
  bool image;        // an image, or an R resolver request
};

class OversizeTest : public CoreTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, IsRefusedBeforeWritingAndTheWorkerGoesOn) {
  const OversizeCase& c = GetParam();
  const std::string empty_line =
      c.image ? protocol::write_message(protocol::WorkerMessage(protocol::Image{"", "image/png"}))
              : protocol::write_message(protocol::WorkerMessage(protocol::ResolveR{{""}}));
  const std::size_t line_size = sideband::kMaxLine + c.over;
  std::string payload(line_size - empty_line.size(), 'A');
  std::optional<RResolution> resolution;
  std::string all = testing::take_written_during([&] {
    if (c.image) {
      send_image(std::move(payload));
      flush_console_output(true);
    } else {
      send_line(R"({"kind":"r_resolved","library":"/lib"})");
      resolution = resolve_r({std::move(payload)});
    }
  });
  EXPECT_EQ(take_failure(), std::nullopt);
  const std::string refusal = "worker message `" + std::string(c.image ? "image" : "resolve_r") + "` of " +
                              std::to_string(line_size) + " bytes exceeds the sideband's line limit of 67108864 bytes";
  if (c.over == 0) {
    EXPECT_EQ(all.size(), line_size + 1);
    EXPECT_EQ(all.back(), '\n');
    if (!c.image) EXPECT_EQ(describe(*resolution), "resolved:/lib");
  } else if (c.image) {
    // Compared by hand: a failure must not print the whole message.
    const std::string told = "{\"kind\":\"console_diagnostic\",\"data\":\"plot image not sent: " + refusal + "\\n\"}\n";
    EXPECT_TRUE(all == told) << all.size() << " bytes written: " << all.substr(0, 200);
  } else {
    EXPECT_TRUE(all.empty()) << all.size() << " bytes written: " << all.substr(0, 200);
    EXPECT_EQ(describe(*resolution), "error:" + refusal);
    // A refused request waited for no answer: the one sent is still unread.
    if (std::holds_alternative<RResolutionError>(*resolution)) {
      auto unread = read_server_message();
      ASSERT_TRUE(unread) << unread.error().message();
      EXPECT_TRUE(unread->holds<protocol::RResolved>());
    }
  }
  // The channel still works.
  ASSERT_TRUE(send_input_received());
  EXPECT_EQ(take_written(), "{\"kind\":\"input_received\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Messages, OversizeTest,
                         ::testing::Values(OversizeCase{"ImageAtTheCap", 0, true},
                                           OversizeCase{"ImageOneBytePast", 1, true},
                                           OversizeCase{"ResolverRequestAtTheCap", 0, false},
                                           OversizeCase{"ResolverRequestOneBytePast", 1, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CoreTest, CellsArrivingDuringAWaitAreDeferredInOrder) {
  send_line(R"({"kind":"evaluate","language":"r","source":"1"})");
  send_line(R"({"kind":"prepare_r","library":"/l"})");
  send_line(R"({"kind":"evaluate","language":"python","source":"2"})");
  send_line(R"({"kind":"r_resolved","library":"/lib"})");
  EXPECT_EQ(describe(resolve_r({"pkg"})), "resolved:/lib");
  std::vector<std::string> kinds;
  while (auto pending = take_pending_message().value()) kinds.emplace_back(pending->kind());
  EXPECT_EQ(kinds, (std::vector<std::string>{"evaluate", "prepare_r", "evaluate"}));
}

// Last: the shutdown flag never goes back.
TEST_F(CoreTest, ZShutdownDuringAWaitSetsTheFlag) {
  send_line(R"({"kind":"shutdown"})");
  EXPECT_EQ(describe(resolve_r({"pkg"})), "error:worker is shutting down");
  EXPECT_TRUE(shutdown_requested.load());
  EXPECT_EQ(take_failure(), std::nullopt);
}

}  // namespace
}  // namespace tarvick::worker_core
