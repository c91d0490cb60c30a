// Control notices under their budgets, and where a notice needs a new line.

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "render_check.hpp"
#include "output/notices.hpp"
#include "output/preview.hpp"
#include "output/preview_source.hpp"

namespace tarvick::output {
namespace {

// Cuts control notices down to a byte limit and checks what is kept, what is dropped and where a
// notice begins. full_size adds the kept head and tail to the count of bytes left out, and that
// sum must stay equal to the original length however often a notice is shrunk. Shrinking works on
// one notice, limit_notices shares a total among the notices of a preview, and
// append_control_notice starts the notice with a line break when needs_leading_newline asks for
// one.
std::uint64_t full_size(const ControlNotice& n) { return n.head.size() + n.tail.size() + n.omitted; }

TEST(ShrinkNotice, KeepsBothEndsAndCountsEveryByteLeftOut) {
  // In the last case at least 940 of the 1060 bytes must go, and the room for the marker pushes
  // that number towards 1000, where the count gains a digit.
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t limit;
  } cases[] = {
      {"ascii", std::string(10000, 'x'), 8192},
      {"two-byte characters", [] { std::string s; for (int i = 0; i < 3001; ++i) s += "\xc3\xa9"; return s; }(), 1024},
      {"three-byte characters", [] { std::string s; for (int i = 0; i < 3001; ++i) s += "\xe2\x82\xac"; return s; }(), 1000},
      {"four-byte characters", [] { std::string s; for (int i = 0; i < 3001; ++i) s += "\xf0\x9f\x98\x80"; return s; }(), 777},
      {"count crosses a power of ten", std::string(1060, 'y'), 120},
  };
  for (const Case& c : cases) {
    ControlNotice notice{c.text, "", 0};
    ASSERT_TRUE(preview::shrink_notice(notice, c.limit)) << c.name;
    EXPECT_LE(preview::notice_rendered_size(notice), c.limit) << c.name;
    EXPECT_EQ(full_size(notice), c.text.size()) << c.name;
    EXPECT_TRUE(c.text.starts_with(notice.head)) << c.name;
    EXPECT_TRUE(c.text.ends_with(notice.tail)) << c.name;
    // Head and tail are checked apart because each has to be cut on a character boundary of its
    // own.
    EXPECT_TRUE(utf8::is_valid(notice.head) && utf8::is_valid(notice.tail)) << c.name;
    // Shrinking again measures from the full size, not from what is left.
    ASSERT_TRUE(preview::shrink_notice(notice, c.limit / 2)) << c.name;
    EXPECT_EQ(full_size(notice), c.text.size()) << c.name;
    EXPECT_TRUE(c.text.ends_with(notice.tail)) << c.name;
  }
}

TEST(ShrinkNotice, FailsAndLeavesTheNoticeWhenTheMarkerDoesNotFit) {
  ControlNotice notice{std::string(500, 'z'), "", 0};
  EXPECT_FALSE(preview::shrink_notice(notice, 20));
  EXPECT_EQ(notice.head, std::string(500, 'z'));
  EXPECT_EQ(notice.omitted, 0u);
  // A notice exactly as long as the limit stays whole and needs no marker.
  ControlNotice small{"fits", "", 0};
  EXPECT_TRUE(preview::shrink_notice(small, 4));
  EXPECT_EQ(small.head, "fits");
}

TEST(LimitNotices, NewerNoticesKeepMoreAndOlderOnesAreDroppedFirst) {
  Preview preview;
  // Three notices of 7001 bytes make 21003, more than the budget, so the pushes themselves must
  // already have cut something.
  for (char c : {'a', 'b', 'c'}) preview::push_control_notice(preview, ControlNotice{std::string(7000, c) + "\n", "", 0});
  // 16384 in all: the newest two keep 7001 each, the oldest gets what is left.
  ASSERT_EQ(preview.segments.size(), 3u);
  EXPECT_EQ(std::get<ControlNotice>(preview.segments[2]).omitted, 0u);
  EXPECT_EQ(std::get<ControlNotice>(preview.segments[1]).omitted, 0u);
  const auto& oldest = std::get<ControlNotice>(preview.segments[0]);
  // That leaves 2382 bytes, marker included.
  EXPECT_EQ(preview::notice_rendered_size(oldest), 16384u - 2 * 7001u);
  EXPECT_EQ(full_size(oldest), 7001u);

  preview::limit_notices(preview, 1060, 1024);
  EXPECT_EQ(preview.segments.size(), 1u);  // 1024 for the newest; 36 bytes fit no marker
  EXPECT_EQ(preview.omitted_notices, 2u);
  // A dropped notice counts with its full length: the oldest had been cut to 2382 bytes but still
  // adds 7001 here.
  EXPECT_EQ(preview.omitted_notice_bytes, 2 * 7001u);
}

TEST(LeadingNewline, ANoticeStartsOnANewLineOnlyWhenTheOutputLeftOneOpen) {
  struct Case {
    const char* name;
    std::function<void(Preview&)> before;
    bool needs_newline;
  } cases[] = {
      {"empty", [](Preview&) {}, false},
      {"text ending a line", [](Preview& p) { preview::push_text(p, "done\n"); }, false},
      {"text without line end", [](Preview& p) { preview::push_text(p, "50%"); }, true},
      {"generated line", [](Preview& p) { preview::push_generated(p, "[x]\n"); }, false},
      {"cut notice ending a line in its tail",
       [](Preview& p) { p.segments.emplace_back(ControlNotice{"[a", "b]\n", 9}); }, false},
      {"cut notice whose head ends a line but tail does not",
       [](Preview& p) { p.segments.emplace_back(ControlNotice{"[a\n", "b]", 9}); }, true},
      {"only a cut", [](Preview& p) { p.segments.emplace_back(IntervalCut{}); }, false},
      {"only a cut, images omitted",
       [](Preview& p) {
         // The same segment as in the case before; the omitted image count alone changes the
         // answer.
         p.segments.emplace_back(IntervalCut{});
         p.omitted_images = 1;
       },
       true},
      {"summary", [](Preview& p) { p.segments.emplace_back(IntervalSummary{}); }, false},
      {"image", [](Preview& p) { preview::admit_image(p, ImageContent{"AAAA", "image/png", std::nullopt}); }, true},
      {"omitted", [](Preview& p) { preview::push_omitted(p, 5, 0); }, true},
  };
  for (const Case& c : cases) {
    Preview preview;
    c.before(preview);
    // Asked before the append, since the new notice then becomes the last segment.
    EXPECT_EQ(preview::needs_leading_newline(preview), c.needs_newline) << c.name;
    append_control_notice(preview, "[note]");
    const auto& notice = std::get<ControlNotice>(preview.segments.back());
    // The line break becomes part of the notice's head, not a text segment of its own.
    EXPECT_EQ(notice.head, c.needs_newline ? "\n[note]" : "[note]") << c.name;
  }
}

}  // namespace
}  // namespace tarvick::output
