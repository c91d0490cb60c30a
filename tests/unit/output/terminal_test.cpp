// The terminal line model, alone and behind the tape's stream decoding.

#include <gtest/gtest.h>

#include "output_fixture.hpp"
#include "render_check.hpp"
#include "output/preview.hpp"
#include "common/utf8.hpp"
#include "output/terminal.hpp"

namespace tarvick::output {
namespace {

// The UTF-8 form of U+FFFD, which stands in for bytes that cannot be decoded.
const std::string kReplacement = "\xef\xbf\xbd";

std::string rendered(Preview& preview) { return testing::text_of(preview::render(preview, true).items.value()); }

// A carriage return is held until what follows decides its meaning: a line end keeps both, other
// text replaces the line, and a flush drops it. In the progress bar, "20%" replaces "10%", "100%"
// replaces "20%", and the last carriage return meets "\n", giving "100%\r\n". A backspace does not
// settle a held carriage return, so "old\r\bnew" still gives "new".
TEST(TerminalLine, AppliesCarriageReturnsBackspacesAndLineEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;  // after a final flush of the line
  } cases[] = {
      {"carriage return replaces the line", {"a\rb\n"}, "b\n"},
      {"carriage return before line end is kept", {"abc\r\n"}, "abc\r\n"},
      {"backspaces erase characters", {"ab\b\bc\n"}, "c\n"},
      {"line end in the next chunk keeps the carriage return", {"abc\r", "\nz"}, "abc\r\nz"},
      {"backspace on an empty line does nothing", {"\b\bq\n"}, "q\n"},
      {"carriage return then backspace still replaces", {"old\r\bnew\n"}, "new\n"},
      {"pending carriage return at a flush shows the line unchanged", {"50%\r"}, "50%"},
      {"backspace erases a whole multi-byte character", {"x\xe2\x82\xac\b\n"}, "x\n"},
      {"progress bar", {"10%\r", "20%\r", "100%\r", "\n"}, "100%\r\n"},
      {"other control characters are text", {"a\tb\x1b[0m\n"}, "a\tb\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    terminal::TerminalLine line;
    Preview preview;
    // All chunks go through the same line object, since a held carriage return must survive from
    // one call to the next.
    for (const std::string& chunk : c.chunks) terminal::write_text(line, chunk, preview);
    // Moves an unfinished line into the preview; without it, a case that does not end in "\n"
    // would render without its last line.
    terminal::flush_line(line, preview);
    EXPECT_EQ(rendered(preview), c.expected) << c.name;
  }
}

// A line keeps its first 8192 and last 8192 bytes, so 20000 - 16384 = 3616 are omitted. The line
// end goes with the tail segment and is not counted against the tail's limit.
TEST(TerminalLine, AnOverlongLineKeepsItsHeadAndLatestTail) {
  std::string text = testing::numbered_text(20000);
  terminal::TerminalLine line;
  Preview preview;
  terminal::write_text(line, text + "\n", preview);
  ASSERT_EQ(preview.segments.size(), 3u);
  EXPECT_EQ(std::get<TextSegment>(preview.segments[0]).text, text.substr(0, 8192));
  EXPECT_EQ(std::get<OmittedSegment>(preview.segments[1]).rendered, 3616u);
  EXPECT_EQ(std::get<TextSegment>(preview.segments[2]).text, text.substr(20000 - 8192) + "\n");
}

TEST(TerminalLine, KeptAndOmittedBytesAddUpToWhatWasWritten) {
  // Pieces of one line; a piece of 8192 bytes or more replaces the tail
  // shown so far, which then counts as omitted.
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"head and a short tail, then a long piece", {8192 + 5000, 10000}},
      {"head, tail, then exactly the tail's size", {8192 + 100, 8192}},
      {"small pieces after a long one", {20000, 3000, 3000, 3000}},
      {"long pieces in a row", {9000, 9000, 9000}},
  };
  for (const Case& c : cases) {
    terminal::TerminalLine line;
    Preview preview;
    std::size_t total = 0;
    for (std::size_t size : c.pieces) {
      terminal::write_text(line, std::string(size, 'x'), preview);
      total += size;
    }
    // Traced for the first case: 13192 bytes leave a head of 8192 and a tail of 5000. The
    // 10000-byte piece drops those 5000 and its own first 1808, so 6808 are omitted, and 8192 +
    // 6808 + 8192 = 23192.
    EXPECT_EQ(line.head.size() + line.omitted + line.visible_tail().size(), total) << c.name;
    EXPECT_EQ(line.visible_tail().size(), 8192u) << c.name;
  }
}

// Checks the line after each piece, so an error that a later piece would cover up still shows. The
// first piece past both limits ends at 16650, where 266 bytes are omitted and the tail starts at
// 8458.
TEST(TerminalLine, ALineGrowingInSmallPiecesShowsItsLatestTail) {
  std::string text = testing::numbered_text(50000);
  terminal::TerminalLine line;
  Preview preview;
  for (std::size_t at = 0; at < text.size(); at += 333) {
    terminal::write_text(line, std::string_view(text).substr(at, 333), preview);
    // The last piece has only 50 bytes (50000 - 150 * 333), so the position is capped at the
    // text's length.
    std::size_t seen = std::min(at + 333, text.size());
    EXPECT_EQ(line.head, text.substr(0, std::min<std::size_t>(seen, 8192)));
    if (seen > 8192 + 8192) {
      EXPECT_EQ(line.visible_tail(), text.substr(seen - 8192, 8192));
      EXPECT_EQ(line.omitted, seen - 2 * 8192);
    }
    // The tail's storage must stay bounded however long the line grows.
    EXPECT_LE(line.tail.capacity(), terminal::kTailBufferCapacity + 0u);
  }
  // A line reaches the preview when it ends or is flushed, and this one has done neither.
  EXPECT_TRUE(preview.segments.empty());
}

// After the "a", 2047 whole characters bring the head to 8189 bytes; one more would end at 8193,
// past the limit, so the head stops short. The tail's 8192 bytes are exactly 2048 characters,
// which leaves 7620 bytes, or 1905 whole characters, omitted.
TEST(TerminalLine, MultiByteCharactersAreNeverSplitAtTheCuts) {
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "\xf0\x9f\x98\x80";  // 24000 bytes
  terminal::TerminalLine line;
  Preview preview;
  terminal::write_text(line, "a", preview);  // shifts the cuts off the 4-byte grid
  terminal::write_text(line, text, preview);
  EXPECT_EQ(line.head.size(), 1u + 8188u);  // cut inward
  EXPECT_EQ(line.visible_tail().size(), 8192u);
  EXPECT_EQ(line.head.size() + line.omitted + line.visible_tail().size(), 24001u);
}

TEST(TerminalLine, BackspaceOnAnOverlongLineWithEmptyTailLeavesTheHead) {
  terminal::TerminalLine line;
  Preview preview;
  terminal::write_text(line, std::string(8192 + 8292, 'x'), preview);
  EXPECT_EQ(line.omitted, 100u);
  // The first 8192 backspaces empty the tail and the other 5 do nothing. Erasing cannot reach
  // across the omitted bytes into the head.
  terminal::write_text(line, std::string(8192 + 5, '\b'), preview);
  EXPECT_EQ(line.head.size(), 8192u);
  EXPECT_TRUE(line.visible_tail().empty());
  terminal::flush_line(line, preview);
  // An empty tail adds no segment of its own, so the head and the omission are all there is.
  ASSERT_EQ(preview.segments.size(), 2u);
  EXPECT_EQ(std::get<OmittedSegment>(preview.segments[1]).rendered, 100u);
}

// Each stream holds back its own incomplete character, and a change of stream settles what the
// previous one left open. In the second case, the stderr chunk forces out the held c3 as one
// replacement, and the a9 that comes later, now without its lead byte, becomes another. A change
// of stream adds no line end, hence "10%warning".
TEST(TapeStreams, DecodesChunksPerStreamAndKeepsStreamsOffEachOthersLines) {
  struct Chunk {
    Stream stream;
    std::string bytes;
  };
  // The literal "a\xff" "b" is written in two parts because a hex escape takes in every hex digit
  // after it, and b is one.
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::string expected;
  } cases[] = {
      {"character split over two stdout chunks", {{Stream::Stdout, "caf\xc3"}, {Stream::Stdout, "\xa9\n"}}, "caf\xc3\xa9\n"},
      {"character split by a stderr chunk",
       {{Stream::Stdout, "\xc3"}, {Stream::Stderr, "x\n"}, {Stream::Stdout, "\xa9\n"}},
       kReplacement + "x\n" + kReplacement + "\n"},
      {"carriage return and line end in separate chunks", {{Stream::Stdout, "abc\r"}, {Stream::Stdout, "\n"}}, "abc\r\n"},
      {"a change of stream ends the line and its pending carriage return",
       {{Stream::Stdout, "10%\r"}, {Stream::Stderr, "warning\n"}, {Stream::Stdout, "20%\n"}},
       "10%warning\n20%\n"},
      {"invalid bytes become one replacement each", {{Stream::Stdout, "a\xff" "b\xe2\x82z\n"}},
       "a" + kReplacement + "b" + kReplacement + "z\n"},
      {"a four-byte character in four chunks",
       {{Stream::Stderr, "\xf0"}, {Stream::Stderr, "\x9f"}, {Stream::Stderr, "\x98"}, {Stream::Stderr, "\x80!"}},
       "\xf0\x9f\x98\x80!"},
      {"pending bytes at the end come out as a replacement", {{Stream::Stdout, "ok\xe2\x82"}}, "ok" + kReplacement},
  };
  for (const Case& c : cases) {
    auto output = new_worker_output();
    for (const Chunk& chunk : c.chunks) append_worker_bytes(*output, chunk.stream, chunk.bytes);
    // The flush is needed for the last case: a plain take would leave the bytes e2 82 waiting
    // instead of showing them as a replacement.
    Response reply = flush_and_take_output(*output);
    EXPECT_EQ(rendered(reply.preview), c.expected) << c.name;
  }
}

// The returned index splits the bytes: those before it can be decoded now, those from it on wait
// for more input. It equals the size when nothing needs to wait. A sequence that is already
// invalid must not be held, since no later byte could complete it.
TEST(StreamDecoder, HoldsBackOnlyASequenceThatLaterBytesCanComplete) {
  struct Case {
    std::string bytes;
    std::size_t held_from;
    std::string decoded;  // of the part before it
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"a\xc3", 1, "a"},
      {"a\xe2\x82", 1, "a"},
      {"\xf0\x9f\x98", 0, ""},
      {"\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80"},
      {"x\xed\xa0", 3, "x" + kReplacement + kReplacement},      // a surrogate can never complete
      {"x\xf4\x90", 3, "x" + kReplacement + kReplacement},      // nor a code point above U+10FFFF
      {"x\xff", 2, "x" + kReplacement},
      {"\xe2\x82\xe2\x82", 2, kReplacement},                  // a cut-off sequence before another
      {"\x80\x80\xc3", 2, kReplacement + kReplacement},
  };
  for (const Case& c : cases) {
    std::size_t held_from = utf8::incomplete_tail_start(c.bytes);
    EXPECT_EQ(held_from, c.held_from) << ::testing::PrintToString(c.bytes);
    std::string decoded;
    utf8::decode_lossy(std::string_view(c.bytes).substr(0, held_from), decoded);
    EXPECT_EQ(decoded, c.decoded) << ::testing::PrintToString(c.bytes);
  }
}

// The order of the output matters here. The held c3 comes out before the carriage return is
// applied; the other way round, the replacement character would have overwritten "tail". Finishing
// the stream then drops the carriage return, as any flush does.
TEST(TapeStreams, FinishingAStreamFlushesItsPendingBytesAndLine) {
  auto output = new_worker_output();
  append_worker_bytes(*output, Stream::Stdout, "tail\xc3");
  append_worker_text(*output, Stream::Stdout, "\r");
  finish_worker_stream(*output, Stream::Stdout);
  {
    // The inner scope ends this lock before the output is taken.
    auto locked = output->lock();
    EXPECT_TRUE(locked->pending_stdout.empty());
    EXPECT_FALSE(locked->current_stream.has_value());
  }
  Response reply = take_output(*output);
  EXPECT_EQ(rendered(reply.preview), "tail" + kReplacement);
}

// Taking output in the middle of a character must not damage it: c3 stays with its stream, and the
// a9 written after the take completes it in the second reply.
TEST(TapeStreams, SealingLeavesUndecodedBytesPending) {
  auto output = new_worker_output();
  append_worker_bytes(*output, Stream::Stdout, "a\xc3");
  Response first = take_output(*output);
  EXPECT_EQ(rendered(first.preview), "a");
  append_worker_bytes(*output, Stream::Stdout, "\xa9");
  Response second = flush_and_take_output(*output);
  EXPECT_EQ(rendered(second.preview), "\xc3\xa9");
}

}  // namespace
}  // namespace tarvick::output
