// The bounded preview from worker output to rendered reply: what is kept,
// what is left out, and the notices that count it.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "common/utf8.hpp"
#include "output_fixture.hpp"
#include "render_check.hpp"
#include "output/preview.hpp"

namespace tarvick::output {
namespace {

using testing::OutputFixture;

// Drives worker text, generated notices and images through the output tape and checks the reply
// rendered from it. A table of cases supplies a build step that writes and takes a reply; one
// parameterized body renders it and checks the 8192-byte limit, UTF-8 validity, image count and
// byte accounting before the case's own checks. The tests after the table mostly go a level lower:
// they build Preview segments directly or read the stored segments and counters, so that exact cut
// positions and sums can be compared.
struct PreviewCase {
  const char* name;
  /// Writes to the tape and returns the reply taken from it.
  std::function<Response(OutputFixture&)> build;
  /// The worker text the reply stands for; empty to skip the accounting.
  std::function<std::string()> input;
  // Substrings that may appear anywhere in the reply, in any order; an empty list checks nothing.
  std::vector<std::string> contains;
  // An empty prefix matches any text, so "" switches this check off.
  std::string starts_with;
  // Compared exactly, so the default 0 also asserts that a text-only case yields no images.
  std::size_t images = 0;
  // Runs last, on the rendered text; nullptr skips it. A failed ASSERT inside returns from this
  // function only, not from the test body.
  std::function<void(const std::string&)> extra;
};

std::string long_line() { return testing::numbered_text(20000) + "\n"; }

std::string short_lines() {
  std::string text;
  // Starting at 100000 keeps the number six digits wide, so a line is 22 bytes and the whole text
  // 66000.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(100000 + i) + " of output\n";
  return text;
}

std::string interval_text(int which) {
  std::string text;
  while (text.size() < 5000) text += "interval " + std::to_string(which) + " row " + std::to_string(text.size()) + "\n";
  // The loop runs to 5000 bytes or more; cutting to 4999, perhaps in the middle of a row, and
  // adding the line end gives exactly 5000. The raw byte counts in the expected notices depend on
  // that size.
  text.resize(4999);
  return text + "\n";
}

std::string euro_line() {
  std::string text;
  // Three-byte characters do not line up with cuts at powers of two: 8192 is 2730 * 3 + 2, so a
  // cut exactly there would split a character.
  for (int i = 0; i < 6667; ++i) text += "\xe2\x82\xac";  // 20001 bytes
  return text + "\n";
}

std::string emoji_lines() {
  std::string text;
  for (int i = 0; text.size() < 60000; ++i) {
    text += "r" + std::to_string(i) + ":";
    // The run length cycles from 0 to 36 characters, so lines differ in length and cuts can meet
    // the four-byte characters at varying offsets.
    for (int k = 0; k < i % 37; ++k) text += "\xf0\x9f\x98\x80";
    text += "\xc3\xa9\n";
  }
  return text;
}

/// The marker of a cut notice and the byte count it reports.
std::pair<std::string, std::uint64_t> find_marker(const std::string& text) {
  // The regex works on single chars, so the ellipsis is matched as its three UTF-8 bytes. The
  // capture group holds the omitted count.
  static const std::regex kMarker("\\[\xe2\x80\xa6 omitted (\\d+) rendered UTF-8 bytes; not retained \xe2\x80\xa6\\]");
  std::smatch match;
  // Callers assert that the marker is not empty before they use the count, since 0 here means "not
  // found".
  if (!std::regex_search(text, match, kMarker)) return {"", 0};
  return {match.str(0), std::stoull(match.str(1))};
}

// Cases made of notices or images pass nullptr as input, because the accounting compares against
// worker text; they check their counts in the last field instead.
const PreviewCase kPreviewCases[] = {
    {"SingleLineOf20000Bytes",
     [](OutputFixture& f) {
       f.write(long_line());
       return take_output(*f.output);
     },
     long_line,
     {"; no retained cell log (20001 raw bytes observed); omitted text is unavailable]\n"},
     "",
     0,
     [](const std::string& text) {
       // The line's beginning and end, each at most 4096 bytes, around one notice.
       std::size_t open = text.find("\n[output preview:");
       // With the notice found, open equals the length of the kept head, and close + 2 steps over
       // "]" and the line end to where the tail starts. A missing notice leaves open at npos,
       // which fails the 4096 bound.
       std::size_t close = text.find("]\n", open);
       EXPECT_LE(open, 4096u);
       EXPECT_LE(text.size() - (close + 2), 4096u);
       EXPECT_EQ(text.find("\n[output preview:", open + 1), std::string::npos);
     }},
    {"ManyShortLinesOverBudget",
     [](OutputFixture& f) {
       f.write(short_lines());
       return take_output(*f.output);
     },
     short_lines,
     {"raw bytes observed); omitted text is unavailable]\n"},
     "",
     0,
     nullptr},
    {"OutputSplitOverSeveralIntervals",
     [](OutputFixture& f) {
       (void)open_cell_output(*f.output, f.make_log(), false);
       // The log is opened before the first write; cases without one expect "no retained cell log"
       // instead. With three intervals of 5000 bytes, the notices report 5000 for a single
       // interval and 15000 for all three.
       f.write(interval_text(1));
       seal_interval(*f.output);
       f.write(interval_text(2));
       seal_interval(*f.output);
       f.write(interval_text(3));
       seal_cell_output(*f.output);
       return take_output(*f.output);
     },
     [] { return interval_text(1) + interval_text(2) + interval_text(3); },
     {"; raw cell log: .agents/tarvick/sessions/s1/outputs/c1.txt (Tarvick server recording workspace; controller "
      "for remote targets); 5000 raw bytes retained, 0 raw bytes not retained]\n",
      " rendered UTF-8 bytes across 1 output intervals; 0 generated notice bytes not retained; 5000 raw bytes "
      "retained, 0 raw bytes not retained; raw cell log paths and per-cell counts: "
      ".agents/tarvick/sessions/s1/internal/events.jsonl (Tarvick server recording workspace; controller for remote "
      "targets); unretained text is unavailable]\n",
      "15000 raw bytes retained, 0 raw bytes not retained]\n"},
     "",
     0,
     nullptr},
    {"MultiByteAtHeadAndTailCuts",
     [](OutputFixture& f) {
       f.write(euro_line());
       return take_output(*f.output);
     },
     euro_line,
     {"(20002 raw bytes observed)"},
     "",
     0,
     nullptr},
    {"MultiByteAtCompactionCuts",
     [](OutputFixture& f) {
       f.write(emoji_lines());
       return take_output(*f.output);
     },
     emoji_lines,
     {},
     "",
     0,
     nullptr},
    {"MultiByteAtNoticeShrinking",
     [](OutputFixture& f) {
       std::string notice;
       for (int i = 0; i < 5001; ++i) notice += "\xc3\xa9";
       append_notice(*f.output, notice);
       return take_output(*f.output);
     },
     nullptr,
     {},
     "[\xc3\xa9",
     0,
     [](const std::string& text) {
       auto [marker, omitted] = find_marker(text);
       ASSERT_FALSE(marker.empty());
       // 5001 two-byte characters are 10002 bytes, and the brackets and line end add 3. The marker
       // is subtracted because it stands in for notice bytes and is not one of them.
       EXPECT_EQ(text.size() - marker.size() + omitted, 10002u + 3u);
       EXPECT_TRUE(text.ends_with("\xc3\xa9]\n"));
     }},
    {"NoticesOverTheirBudget",
     [](OutputFixture& f) {
       // Each notice renders as 5003 bytes with its brackets and line end. A different letter for
       // each shows which one was dropped: the oldest, made of 'a'.
       for (int i = 0; i < 5; ++i) append_notice(*f.output, std::string(5000, static_cast<char>('a' + i)));
       return take_output(*f.output);
     },
     nullptr,
     {},
     "[control preview: omitted 1 earlier notices (5003 rendered UTF-8 bytes); not retained]\n[bbb",
     0,
     [](const std::string& text) {
       // The four kept notices share the tightened budget, newest last.
       EXPECT_EQ(text.find("aaaa"), std::string::npos);
       EXPECT_TRUE(text.ends_with("eee]\n"));
       std::size_t markers = 0;
       // Stepping one byte past a match finds the next marker without counting the same one twice.
       // Four markers mean that all four kept notices were shortened; whole, they would take 20012
       // bytes.
       for (std::size_t at = text.find("\xe2\x80\xa6 omitted"); at != std::string::npos;
            at = text.find("\xe2\x80\xa6 omitted", at + 1)) {
         ++markers;
       }
       EXPECT_EQ(markers, 4u);
     }},
    {"SingleNoticeOf10000Bytes",
     [](OutputFixture& f) {
       append_notice(*f.output, std::string(10000, 'x'));
       return take_output(*f.output);
     },
     nullptr,
     {},
     "[xxxx",
     0,
     [](const std::string& text) {
       auto [marker, omitted] = find_marker(text);
       ASSERT_FALSE(marker.empty());
       // An exact size, not just an upper bound: a lone notice that is too long is shortened only
       // until it and its marker fill the reply.
       EXPECT_EQ(text.size(), 8192u);
       EXPECT_EQ(text.size() - marker.size() + omitted, 10003u);
       EXPECT_TRUE(text.ends_with("xxx]\n"));
     }},
    {"ImagesBeyondTheLimit",
     [](OutputFixture& f) {
       // The first 4096 images are kept and the last goes over the limit, yet the append still
       // returns true. The 12 bytes in the notice are the length of the encoded string.
       for (int i = 0; i < 4097; ++i) EXPECT_TRUE(append_worker_image(*f.output, nullptr, "iVBORw0KGgo=", "image/png"));
       return take_output(*f.output);
     },
     nullptr,
     {},
     "\n[image limit: omitted 1 images (12 encoded bytes); 0 already recorded, 1 not retained]\n",
     4096,
     [](const std::string& text) {
       EXPECT_EQ(text, "\n[image limit: omitted 1 images (12 encoded bytes); 0 already recorded, 1 not retained]\n");
     }},
};

class PreviewTable : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewTable, RendersWithinBudgetAndAccountsForEveryByte) {
  const PreviewCase& c = GetParam();
  OutputFixture fixture;
  Response reply = c.build(fixture);
  std::vector<ContentItem> items = preview::render_bounded(reply.preview);
  std::string text = testing::text_of(items);

  EXPECT_LE(text.size(), 8192u);
  EXPECT_TRUE(utf8::is_valid(text));
  EXPECT_EQ(testing::images_of(items), c.images);
  if (c.input) {
    // The fault comes back as text, empty when all is accounted for, so a failure prints its own
    // explanation.
    EXPECT_EQ(testing::accounting_fault(text, c.input()), "");
  }
  for (const std::string& part : c.contains) EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_TRUE(text.starts_with(c.starts_with)) << text.substr(0, 200);
  if (c.extra) c.extra(text);
}

// GoogleTest builds the test names from these strings, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Output, PreviewTable, ::testing::ValuesIn(kPreviewCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Preview, ALongLineIsHeldAsHeadOmittedMiddleAndTail) {
  OutputFixture fixture;
  fixture.write(long_line());
  Response reply = take_output(*fixture.output);
  const auto& segments = reply.preview.segments;
  // The parts add up to 20001: a head of 8192, 3616 omitted (20000 - 2 * 8192), and a tail of
  // 8193, because the line end is kept on top of the line's last 8192 bytes.
  ASSERT_EQ(segments.size(), 4u);  // text, omitted, text, cut
  EXPECT_EQ(std::get<TextSegment>(segments[0]).text, long_line().substr(0, 8192));
  EXPECT_EQ(std::get<OmittedSegment>(segments[1]).rendered, 3616u);
  EXPECT_EQ(std::get<TextSegment>(segments[2]).text, long_line().substr(20000 - 8192));
  EXPECT_TRUE(std::holds_alternative<IntervalCut>(segments[3]));
}

TEST(Preview, ALongPushedTextKeepsItsEndsOnCharacterBoundaries) {
  std::string text;
  for (int i = 0; i < 7000; ++i) text += "\xe2\x82\xac";  // 21000 bytes
  Preview preview;
  preview::push_text(preview, text);
  ASSERT_EQ(preview.segments.size(), 3u);
  // 2730 whole characters take 8190 bytes; one more would end at 8193, past the 8192-byte limit.
  // The tail gives up two bytes in the same way, which leaves 4620 omitted.
  EXPECT_EQ(std::get<TextSegment>(preview.segments[0]).text.size(), 8190u);
  EXPECT_EQ(std::get<OmittedSegment>(preview.segments[1]).rendered, 21000u - 8190u - 8190u);
  EXPECT_EQ(std::get<TextSegment>(preview.segments[2]).text.size(), 8190u);
  EXPECT_EQ(preview.text_bytes, 16380u);
}

TEST(Preview, GeneratedTextStraddlingACompactionCutIsOmittedWhole) {
  Preview preview;
  preview::push_text(preview, std::string(4090, 'a'));
  preview::push_generated(preview, "[generated line]\n");  // crosses the 4096-byte head
  preview::push_text(preview, std::string(10000, 'b'));
  // Compacting to 8192 keeps 4096 bytes at either end. The generated line covers bytes 4090 to
  // 4107, so cutting at 4096 would leave a broken notice; all 17 of its bytes are counted as
  // omitted instead.
  preview::compact_text(preview, 8192);
  std::string text = testing::text_of(preview::render(preview, true).items.value());
  EXPECT_EQ(text.find("generated line"), std::string::npos);
  EXPECT_NE(text.find("; 17 generated notice bytes not retained;"), std::string::npos) << text;
}

TEST(Preview, GeneratedTextOver16384BytesIsOnlyCounted) {
  Preview preview;
  // One byte over the limit. Worker text of this size would keep its head and tail, but generated
  // text is not kept in part. Its bytes count in both rendered and generated, so the two must not
  // be added together.
  preview::push_generated(preview, std::string(16385, 'g'));
  ASSERT_EQ(preview.segments.size(), 1u);
  auto omitted = std::get<OmittedSegment>(preview.segments[0]);
  EXPECT_EQ(omitted.rendered, 16385u);
  EXPECT_EQ(omitted.generated, 16385u);
  EXPECT_EQ(preview.text_bytes, 0u);
}

TEST(Preview, TwoIntervalsThatLostAllTextFoldIntoOneSummary) {
  Preview first;
  first.segments = {OmittedSegment{100, 0}, IntervalCut{std::nullopt, 300, 0, 0}};
  Preview second;
  second.segments = {OmittedSegment{200, 5}, IntervalCut{std::nullopt, 400, 0, 0}};
  // Folding adds the counts field by field: 100 + 200 rendered, 0 + 5 generated and 300 + 400 raw
  // bytes.
  preview::append_preview(first, std::move(second));
  std::string text = testing::text_of(preview::render(first, true).items.value());
  EXPECT_EQ(text,
            "\n[output preview: omitted 300 rendered UTF-8 bytes across 2 output intervals; 5 generated notice bytes "
            "not retained; 0 raw bytes retained, 700 raw bytes not retained; no retained cell logs; unretained text "
            "is unavailable]\n");
}

TEST(Preview, AnOmittedImageWithAnArtifactCountsAsRecorded) {
  Preview preview;
  // Fills the image limit, so the next image is omitted whatever its size. That one carries an
  // artifact, which moves it from "not retained" to "already recorded".
  for (int i = 0; i < 4096; ++i) preview::admit_image(preview, ImageContent{"AAAA", "image/png", std::nullopt});
  preview::admit_image(preview, ImageContent{"AAAA", "image/png", transcript::RetainedArtifact{1, "artifacts/a1.png", "image/png"}});
  std::string text = testing::text_of(preview::render(preview, true).items.value());
  EXPECT_EQ(text, "\n[image limit: omitted 1 images (4 encoded bytes); 1 already recorded, 0 not retained]\n");
}

TEST(Preview, ImageBudgetsCheckBytesAndMimeTextBeforeAdding) {
  // The first four rows sit on the edge of a budget: with 8 data bytes of room, 8 fit and 12 do
  // not; with 9 bytes of MIME room 9 fit, and with 8 they do not.
  struct Case {
    std::uint64_t held_data;
    std::uint64_t held_mime;
    std::size_t data;
    std::size_t mime;
    bool fits;
  } cases[] = {
      {8388608 - 8, 0, 8, 9, true},
      {8388608 - 8, 0, 12, 9, false},
      {0, 65536 - 9, 8, 9, true},
      {0, 65536 - 8, 8, 9, false},
      {8388608 + 1, 0, 0, 0, true},  // more held than allowed: room 0, an empty image still fits
  };
  for (const Case& c : cases) {
    Preview preview;
    preview.image_bytes = c.held_data;
    preview.mime_bytes = c.held_mime;
    EXPECT_EQ(preview::image_fits(preview, c.data, c.mime), c.fits) << c.held_data << " " << c.held_mime;
  }
}

TEST(Preview, RenderingTightensTheTextBudgetUntilItFits) {
  // Notices take a good part of the reply: the text must give way in steps
  // of 128 bytes, and still account for every byte.
  OutputFixture fixture;
  std::string input = testing::numbered_text(30000) + "\n";
  fixture.write(input);
  // Each notice renders as 903 bytes, so the three take 2709 and leave 5483 for the worker text
  // and its cut notice.
  for (int i = 0; i < 3; ++i) append_notice(*fixture.output, std::string(900, 'n'));
  Response reply = take_output(*fixture.output);
  std::string text = testing::text_of(preview::render_bounded(reply.preview));
  EXPECT_LE(text.size(), 8192u);
  // A lower bound catches tightening that goes too far: one 128-byte step and 200 bytes of slack
  // may go unused, so the reply must exceed 7864 bytes.
  EXPECT_GT(text.size(), 8192u - 128u - 200u);
  std::size_t notices_start = text.find("[nnn");
  ASSERT_NE(notices_start, std::string::npos);
  // The notices are not worker input, so they are cut off before the accounting.
  EXPECT_EQ(testing::accounting_fault(text.substr(0, notices_start), input), "");
}

TEST(Preview, RenderingPublishesInlineOmittedBytesOnceAcrossRenders) {
  OutputFixture fixture;
  (void)open_cell_output(*fixture.output, fixture.make_log(), false);
  fixture.write(long_line());
  std::uint64_t id = seal_cell_output(*fixture.output);
  Response reply = take_output_through(*fixture.output, id);
  Preview copy_source = reply.preview;  // the same interval, rendered twice
  std::string first = testing::text_of(preview::render_bounded(reply.preview));
  auto counts = fixture.last_tracker->counts();
  EXPECT_EQ(counts.retained_bytes, 20001u);
  // The reply holds at most 8192 bytes, part of them the cut notice, so more than 11809 of the
  // 20001 must be counted as omitted.
  EXPECT_GT(counts.inline_omitted_bytes, 20001u - 8192u);
  std::uint64_t after_first = counts.inline_omitted_bytes;
  (void)preview::render_bounded(copy_source);
  // An unchanged count shows that a second render of the same interval does not add its omitted
  // bytes again.
  EXPECT_EQ(fixture.last_tracker->counts().inline_omitted_bytes, after_first);
}

}  // namespace
}  // namespace tarvick::output
