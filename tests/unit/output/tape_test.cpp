// The tape's intervals, server text, images and cell output.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/poison.hpp"
#include "output_fixture.hpp"
#include "render_check.hpp"
#include "output/merge.hpp"
#include "output/preview.hpp"

namespace tarvick::output {
namespace {

using testing::OutputFixture;

// Flattens the bounded items to one string, so a test can state its whole expected reply; images
// add nothing to that string and are counted separately.
std::string rendered(Response& reply) { return testing::text_of(preview::render_bounded(reply.preview)); }

class Tape : public ::testing::Test, public OutputFixture {};

// Ids count up from 0, and an interval uses one up even when nothing was written in it. Taking
// through id 1 drains intervals 0 and 1 together, which is why the queue ends up empty.
TEST_F(Tape, SealingTwiceWithNothingBetweenGivesTwoIdsAndAnEmptyReply) {
  std::uint64_t first = seal_interval(*output);
  std::uint64_t second = seal_interval(*output);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  Response reply = take_output_through(*output, second);
  EXPECT_FALSE(is_visible(reply.preview));
  EXPECT_TRUE(output->lock()->sealed.empty());
}

TEST_F(Tape, TakingThroughAnOlderIdLeavesLaterIntervalsQueued) {
  write("one\n");
  std::uint64_t first = seal_interval(*output);
  write("two\n");
  std::uint64_t second = seal_interval(*output);
  // The id is an inclusive upper bound: interval 0 leaves the queue, while interval 1 with "two\n"
  // stays for the next take.
  Response reply = take_output_through(*output, first);
  EXPECT_EQ(rendered(reply), "one\n");
  EXPECT_EQ(output->lock()->sealed.size(), 1u);
  Response rest = take_output_through(*output, second);
  EXPECT_EQ(rendered(rest), "two\n");
}

// The first take removes interval 0, so "queued\n" is sealed under id 1. Asking for id 0 again
// then matches no interval, and the reply is built from the recovery slot alone, with its error
// flag carried over.
TEST_F(Tape, TakingThroughAnIdBeforeTheQueueReturnsOnlyTheRecoverySlot) {
  seal_interval(*output);
  take_output_through(*output, 0);
  write("queued\n");
  seal_interval(*output);
  deliver_response(DeliveryTarget::recovery_slot(output), new_error_response("recovered"));
  Response reply = take_output_through(*output, 0);
  EXPECT_EQ(rendered(reply), "[recovered]");
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(output->lock()->sealed.size(), 1u);
}

// Each case appends server text to a line that still has a carriage return pending. The flush
// drops that carriage return and keeps "50%", a line end is added, and the server text follows in
// brackets. Without the flush, the pending carriage return would let the next text replace "50%".
// The two worker exits mark the reply as an error and end without a line end; the notices and the
// generated line do neither.
TEST_F(Tape, ServerTextFlushesTheStreamsAndStartsOnItsOwnLine) {
  struct Case {
    const char* name;
    std::function<void(WorkerOutput&)> append;
    std::string expected;
    bool is_error;
  } cases[] = {
      {"notice", [](WorkerOutput& o) { append_notice(o, "starting new worker"); }, "50%\n[starting new worker]\n", false},
      {"display notice", [](WorkerOutput& o) { append_display_notice(o, Error("cannot start")); },
       "50%\n[cannot start]\n", false},
      {"generated line", [](WorkerOutput& o) { append_generated_line(o, "stdin: yes"); }, "50%\n[stdin: yes]\n", false},
      {"exit with status",
       [](WorkerOutput& o) { append_worker_exit(o, {"worker crashed", WorkerExit::Exited{3}, false, false}); },
       "50%\n[worker crashed]\n[worker exited with status 3]", true},
      {"exit by signal with lost state",
       [](WorkerOutput& o) { append_worker_exit(o, {"worker ended", WorkerExit::Signaled{9}, true, false}); },
       "50%\n[worker ended]\n[worker terminated by signal 9]\n[worker stopped: in-memory state lost]", true},
  };
  for (const Case& c : cases) {
    auto tape = new_worker_output();
    append_worker_bytes(*tape, Stream::Stdout, "50%\r");
    c.append(*tape);
    Response reply = take_output(*tape);
    EXPECT_EQ(rendered(reply), c.expected) << c.name;
    EXPECT_EQ(reply.is_error, c.is_error) << c.name;
  }
}

// The callback receives decoded bytes ("aGk=" becomes "hi"), while the reply carries the encoded
// form together with the artifact the callback returned.
TEST_F(Tape, ImagesAreDecodedStoredAndShown) {
  std::vector<std::string> stored;
  RecordArtifact record = [&](std::string_view bytes, std::string_view mime) -> Result<std::optional<transcript::RetainedArtifact>> {
    stored.emplace_back(bytes);
    // The size is read after the append, so the first image gets artifact id 1.
    return transcript::RetainedArtifact{stored.size(), "artifacts/a.png", std::string(mime)};
  };
  write("before");
  ASSERT_TRUE(append_worker_image(*output, record, "aGk=", "image/png"));
  Response reply = take_output(*output);
  auto items = preview::render_bounded(reply.preview);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<TextContent>(items[0]).text, "before");
  const auto& image = std::get<ImageContent>(items[1]);
  EXPECT_EQ(image.data, "aGk=");
  ASSERT_TRUE(image.artifact.has_value());
  EXPECT_EQ(image.artifact->artifact_id, 1u);
  EXPECT_EQ(stored, std::vector<std::string>{"hi"});
}

// Both failures must leave the tape as it was, with neither an image nor an omission note after
// "kept". The first fails in decoding, where '$' is byte 0x24 at offset 1; the second decodes, but
// its callback reports an error, which comes back with its message unchanged.
TEST_F(Tape, ImageFailuresChangeNothing) {
  write("kept");
  auto invalid = append_worker_image(*output, nullptr, "a$==", "image/png");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "worker returned invalid base64 image data: invalid byte 0x24 at offset 1");
  RecordArtifact failing = [](std::string_view, std::string_view) -> Result<std::optional<transcript::RetainedArtifact>> {
    return fail("disk full");
  };
  auto unstored = append_worker_image(*output, failing, "aGk=", "image/png");
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().message(), "disk full");
  Response reply = take_output(*output);
  auto items = preview::render_bounded(reply.preview);
  EXPECT_EQ(testing::images_of(items), 0u);
  EXPECT_EQ(testing::text_of(items), "kept");
}

// The budget counts encoded bytes: 6291456 raw bytes / 3 * 4 = 8388608, which is still accepted,
// while 4 more bytes are not. The two later images of 4 bytes each make up the "2 images (8
// encoded bytes)" in the note. The callback count stays at 1 because the budget is checked before
// an image is handed over for storing.
TEST_F(Tape, AnImageOverBudgetIsNeitherStoredNorShown) {
  int stored = 0;
  RecordArtifact record = [&](std::string_view, std::string_view) -> Result<std::optional<transcript::RetainedArtifact>> {
    ++stored;
    return std::nullopt;
  };
  std::string big = base64::encode(std::string(6 * 1024 * 1024, 'p'));  // 8388608 Base64 bytes
  ASSERT_TRUE(append_worker_image(*output, record, big, "image/png"));
  ASSERT_TRUE(append_worker_image(*output, record, "aGk=", "image/png"));
  append_unrecorded_image(*output, "aGk=", "image/png", std::nullopt);
  EXPECT_EQ(stored, 1);
  Response reply = take_output(*output);
  auto items = preview::render_bounded(reply.preview);
  EXPECT_EQ(testing::images_of(items), 1u);
  EXPECT_EQ(testing::text_of(items),
            "\n[image limit: omitted 2 images (8 encoded bytes); 0 already recorded, 2 not retained]\n");
}

TEST_F(Tape, ACellLogRecordsTheCellsTextAndItsCountsAtTheEnd) {
  write("before the cell\n");
  // Opening a cell returns what was written before it, so that text does not mix with the cell's
  // own output.
  Response previous = open_cell_output(*output, make_log(), true);
  EXPECT_EQ(rendered(previous), "before the cell\n");
  append_worker_bytes(*output, Stream::Stdout, "cell output\n");
  write("more\n", Stream::Stderr);
  // One cell may be open at a time. The refused call leaves the open cell usable: sealing it and
  // taking the output still gives the text of both streams.
  EXPECT_THROW((void)open_cell_output(*output, make_log("c2.txt"), false), InvariantViolation);
  seal_cell_output(*output);
  EXPECT_FALSE(output->lock()->cell_log.has_value());
  Response reply = take_output(*output);
  EXPECT_EQ(rendered(reply), "cell output\nmore\n");
}

TEST_F(Tape, TheCellLogKeepsEveryRawByteAndTheTrackerGetsTheCounts) {
  transcript::CellLog log = make_log();
  // The tracker is copied out first because the log itself is moved into the tape below.
  auto tracker = log.tracker;
  std::string file = last_file;
  (void)open_cell_output(*output, std::move(log), false);
  // The two chunks split the character c3 a9. The inline text has to wait for the second byte, but
  // the log takes bytes as they arrive: 2 + 3 = 5 retained.
  append_worker_bytes(*output, Stream::Stdout, "x\xc3");
  append_worker_bytes(*output, Stream::Stdout, "\xa9\r\n");
  seal_cell_output(*output);
  EXPECT_TRUE(tracker->observed());
  EXPECT_EQ(tracker->counts().retained_bytes, 5u);
  EXPECT_EQ(tracker->counts().discarded_bytes, 0u);
  std::FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buffer[16] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buffer, n), "x\xc3\xa9\r\n");
}

// With no log to point to, the omission marker must say that the text is gone. The notice appended
// before the output is not counted: the marker reports exactly the 30000 bytes the worker wrote.
TEST_F(Tape, ACellWithoutALogSaysItsOmittedTextIsUnavailable) {
  EXPECT_EQ(cell_log_unavailable_notice("permission denied"),
            "cell output file was not created: permission denied; text omitted from inline responses will be "
            "permanently discarded");
  (void)open_cell_output(*output, std::nullopt, false);
  append_display_notice(*output, Error(cell_log_unavailable_notice("permission denied")));
  write(testing::numbered_text(30000));
  seal_cell_output(*output);
  Response reply = take_output(*output);
  std::string text = rendered(reply);
  EXPECT_NE(text.find("no retained cell log (30000 raw bytes observed); omitted text is unavailable]"), std::string::npos);
}

}  // namespace
}  // namespace tarvick::output
