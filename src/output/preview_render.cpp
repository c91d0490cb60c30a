// Rendering a preview into reply content, and the loop that holds the text
// of one reply to 8192 bytes.

#include <fmt/format.h>

#include "common/poison.hpp"
#include "transcript/cell_log.hpp"
#include "output/preview.hpp"
#include "output/preview_source.hpp"

namespace tarvick::output::preview {

namespace {

/// Collects text (only counting it when measuring) and the content items.
class Sink {
 public:
  // With `build` false the sink only adds up lengths, so a trial pass copies no text or image.
  explicit Sink(bool build) : build_(build) {}

  void text(std::string_view text) {
    length_ += text.size();
    if (build_) pending_.append(text);
  }
  // Images add nothing to the text length, so the 8192-byte budget covers text alone. Pending text
  // is flushed first, which keeps the image in its place between the texts around it. The image is
  // copied, because the preview keeps its own.
  void image(const ImageContent& image) {
    if (!build_) return;
    flush();
    items_.emplace_back(image);
  }
  // `items` is set only when building, even if it is then an empty list, so a caller can tell a
  // measured result from an empty reply.
  Rendering finish() {
    Rendering rendering;
    rendering.text_length = length_;
    if (build_) {
      flush();
      rendering.items = std::move(items_);
    }
    return rendering;
  }

 private:
  // Neighbouring texts gather in `pending_` and become one item. The `clear` is needed because a
  // moved-from string has no specified content.
  void flush() {
    if (pending_.empty()) return;
    items_.emplace_back(TextContent{std::move(pending_)});
    pending_.clear();
  }
  bool build_;
  std::uint64_t length_ = 0;
  std::string pending_;
  std::vector<ContentItem> items_;
};

/// One output interval's totals: what its `Omitted` segments left out, and
/// the cut that ends it (none for the last, still open group).
struct Group {
  std::uint64_t rendered = 0;
  std::uint64_t generated = 0;
  const IntervalCut* cut = nullptr;
};

}  // namespace

// Works in two passes, because an omission notice stands at the first gap of its interval but
// reports the total of the whole interval. For gaps of 100 and 50 bytes before one cut, a single
// notice at the first gap says 150. Measuring and building take the same path, so the measured
// length is that of the built text.
Rendering render(Preview& preview, bool build) {
  Sink sink(build);
  if (preview.omitted_notices != 0) sink.text(source::omitted_notices_line(preview));

  // One group more than there are cuts, so text after the last cut has a group too. The groups
  // point into `preview.segments`, which must not change while they are in use.
  std::vector<Group> groups(1);
  for (const PreviewSegment& segment : preview.segments) {
    if (auto* omitted = std::get_if<OmittedSegment>(&segment)) {
      groups.back().rendered = transcript::saturating_add(groups.back().rendered, omitted->rendered);
      groups.back().generated = transcript::saturating_add(groups.back().generated, omitted->generated);
    } else if (auto* cut = std::get_if<IntervalCut>(&segment)) {
      groups.back().cut = cut;
      groups.emplace_back();
    }
  }

  // Stands in for the missing cut of the open interval, whose notice therefore names no cell log
  // and 0 observed bytes.
  static const IntervalCut kOpenCut{};
  std::size_t group = 0;
  bool notice_given = false;
  bool image_limit_given = false;
  for (const PreviewSegment& segment : preview.segments) {
    if (auto* text = std::get_if<TextSegment>(&segment)) {
      sink.text(text->text);
    } else if (std::holds_alternative<OmittedSegment>(segment)) {
      const Group& current = groups[group];
      if (!notice_given && current.rendered != 0) {
        sink.text(source::omitted_notice(current.cut ? *current.cut : kOpenCut, current.rendered, current.generated));
        notice_given = true;
      }
    } else if (auto* notice = std::get_if<ControlNotice>(&segment)) {
      sink.text(notice->head);
      if (notice->omitted != 0) sink.text(source::notice_marker(notice->omitted));
      sink.text(notice->tail);
    } else if (auto* generated = std::get_if<GeneratedText>(&segment)) {
      sink.text(generated->text);
    } else if (auto* image = std::get_if<ImageSegment>(&segment)) {
      sink.image(image->image);
    } else if (std::holds_alternative<ImageLimitMarker>(segment)) {
      // The notice gives totals for the whole preview, so later markers, such as those of merged
      // replies, render nothing.
      if (!image_limit_given) sink.text(source::image_limit_notice(preview));
      image_limit_given = true;
    } else if (auto* cut = std::get_if<IntervalCut>(&segment)) {
      // Published only when building: the measuring passes see counts that may still grow as the
      // preview is compacted. `group` still names the interval this cut ends, so it moves on
      // afterwards.
      if (build && cut->source) source::publish_inline_omitted(*cut->source, groups[group].rendered);
      ++group;
      notice_given = false;
    } else if (auto* summary = std::get_if<IntervalSummary>(&segment)) {
      sink.text(source::multi_interval_notice(*summary));
    }
  }
  // Runs after the loop, so that the omitted counts of all the intervals are in the trackers
  // before any cell's counts are published.
  if (build) {
    for (const Group& each : groups) {
      if (each.cut && each.cut->source) source::publish_cell_counts(*each.cut->source);
    }
  }
  return sink.finish();
}

// Shrinks the preview in place until its text fits, then builds it once. Worker text gives way
// first and notices are tightened only if that is not enough, since notices and omission markers
// count toward the same 8192 bytes.
std::vector<ContentItem> render_bounded(Preview& preview) {
  std::uint64_t text_budget = budget::kResultText;
  while (true) {
    compact_text(preview, text_budget);
    std::uint64_t length = render(preview, false).text_length;
    if (length <= budget::kResultText) break;
    limit_notices(preview, budget::kTightNoticesTotal, budget::kTightNoticeEach);
    length = render(preview, false).text_length;
    if (length <= budget::kResultText) break;
    // Reached with a budget of 0 only after compaction to 0 and tight notices have both been
    // tried, so nothing is left to cut.
    if (text_budget == 0) throw InvariantViolation("bounded response notices exceed the complete result budget");
    std::uint64_t overshoot = length - budget::kResultText;
    // Takes off the overshoot and rounds down to a multiple of 128. A length of 9000 overshoots by
    // 808, and 8192 - 808 = 7384 becomes 7296. The budget falls by at least 128 each round, so the
    // loop ends; an overshoot as large as the budget gives 0 instead of wrapping round.
    text_budget = overshoot >= text_budget ? 0 : (text_budget - overshoot) / budget::kTextStep * budget::kTextStep;
  }
  Rendering rendering = render(preview, true);
  if (!rendering.items) throw InvariantViolation("rendered projection");
  return std::move(*rendering.items);
}

}  // namespace tarvick::output::preview
