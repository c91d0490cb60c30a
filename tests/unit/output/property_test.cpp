// Random streams of output, with fixed seeds: whatever arrives, a reply
// never renders past 8192 bytes, never splits a character, and what it keeps
// plus what it says it left out is exactly what went in.

#include <gtest/gtest.h>

#include <random>

#include "common/utf8.hpp"
#include "render_check.hpp"
#include "output/merge.hpp"
#include "output/preview.hpp"
#include "output/worker_output.hpp"

namespace tarvick::output {
namespace {

/// Random valid UTF-8 text: mostly ASCII words and line ends, with two-,
/// three- and four-byte characters, and now and then a very long line.
std::string random_text(std::mt19937_64& random) {
  static const char* pieces[] = {"word ", "x", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "0123456789"};
  std::size_t target = std::uniform_int_distribution<std::size_t>(0, 3000)(random);
  if (random() % 10 == 0) target = std::uniform_int_distribution<std::size_t>(8000, 40000)(random);
  bool long_line = random() % 4 == 0;
  std::string text;
  while (text.size() < target) {
    std::size_t pick = random() % std::size(pieces);
    if (long_line && pick == 2) continue;
    text += pieces[pick];
  }
  return text;
}

class RandomStreams : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomStreams, TapeRepliesStayBoundedWholeAndExact) {
  std::mt19937_64 random(GetParam());
  auto output = new_worker_output();
  std::string input;
  int steps = std::uniform_int_distribution<int>(1, 60)(random);
  for (int step = 0; step < steps; ++step) {
    std::string text = random_text(random);
    input += text;
    // Cut the bytes anywhere, inside characters too.
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t n = std::min<std::size_t>(text.size() - at, 1 + random() % 5000);
      append_worker_bytes(*output, Stream::Stdout, std::string_view(text).substr(at, n));
      at += n;
    }
    if (random() % 3 == 0) seal_interval(*output);
  }
  Response reply = flush_and_take_output(*output);
  std::string text = testing::text_of(preview::render_bounded(reply.preview));
  EXPECT_LE(text.size(), 8192u);
  EXPECT_TRUE(utf8::is_valid(text));
  EXPECT_EQ(testing::accounting_fault(text, input), "") << "seed " << GetParam();
}

TEST_P(RandomStreams, MergedPreviewsKeepEveryCountAcrossTextNoticesAndImages) {
  std::mt19937_64 random(GetParam());
  std::uint64_t text_in = 0;
  std::uint64_t notices_in = 0;
  std::uint64_t images_in = 0;
  Response reply;
  int parts = std::uniform_int_distribution<int>(1, 8)(random);
  for (int part = 0; part < parts; ++part) {
    Response piece;
    int steps = std::uniform_int_distribution<int>(1, 40)(random);
    for (int step = 0; step < steps; ++step) {
      switch (random() % 6) {
        case 0:
        case 1: {
          std::string text = random_text(random);
          text_in += text.size();
          preview::push_text(piece.preview, text);
          break;
        }
        case 2: {
          std::string text = "[" + random_text(random) + "]\n";
          text_in += text.size();
          preview::push_generated(piece.preview, text);
          break;
        }
        case 3: {
          // Starts on its own line already, so its size as pushed is known.
          std::string notice = "\n[" + random_text(random) + "]";
          notices_in += notice.size();
          preview::push_control_notice(piece.preview, ControlNotice{notice, "", 0});
          break;
        }
        case 4:
          images_in += 1;
          preview::admit_image(piece.preview, ImageContent{std::string(4 * (1 + random() % 4000), 'A'), "image/png",
                                                           std::nullopt});
          break;
        default:
          preview::push_interval_cut(piece.preview, IntervalCut{std::nullopt, random() % 100000, 0, 0});
          break;
      }
    }
    merge_on_new_line(reply, std::move(piece));
  }
  // The line ends that merging adds are notices of their own.
  std::vector<ContentItem> items = preview::render_bounded(reply.preview);
  std::string text = testing::text_of(items);
  EXPECT_LE(text.size(), 8192u);
  EXPECT_TRUE(utf8::is_valid(text));

  std::uint64_t text_kept = 0;
  std::uint64_t notice_kept = 0;
  for (const PreviewSegment& segment : reply.preview.segments) {
    if (auto* t = std::get_if<TextSegment>(&segment)) text_kept += t->text.size();
    if (auto* g = std::get_if<GeneratedText>(&segment)) text_kept += g->text.size();
    if (auto* o = std::get_if<OmittedSegment>(&segment)) text_kept += o->rendered;
    if (auto* s = std::get_if<IntervalSummary>(&segment)) text_kept += s->rendered;
    if (auto* n = std::get_if<ControlNotice>(&segment)) notice_kept += n->head.size() + n->tail.size() + n->omitted;
  }
  EXPECT_EQ(text_kept, text_in) << "seed " << GetParam();
  // Each merge may have added a one-byte line end as a notice.
  EXPECT_GE(notice_kept + reply.preview.omitted_notice_bytes, notices_in) << "seed " << GetParam();
  EXPECT_LE(notice_kept + reply.preview.omitted_notice_bytes, notices_in + parts) << "seed " << GetParam();
  EXPECT_EQ(testing::images_of(items) + reply.preview.omitted_images, images_in) << "seed " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Output, RandomStreams, ::testing::Range<std::uint64_t>(1, 101));

}  // namespace
}  // namespace tarvick::output
