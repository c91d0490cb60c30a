// Pushing content into a preview under the push-time budgets.

#include <algorithm>

#include "transcript/cell_log.hpp"
#include "common/utf8.hpp"
#include "output/preview.hpp"
#include "output/preview_source.hpp"

namespace tarvick::output::preview {

using transcript::saturating_add;

namespace {

void compact_when_over(Preview& preview) {
  // The target lies 8192 bytes below the trigger, so after a compaction that much new text must
  // arrive before the next one, rather than every push compacting again.
  if (preview.text_bytes > budget::kCompactionTrigger) compact_text(preview, budget::kCompactionTarget);
}

bool ends_line(std::string_view text) { return !text.empty() && text.back() == '\n'; }

}  // namespace

void push_raw_text(Preview& preview, std::string_view text) {
  // An empty segment would count as text that does not end its line, and as content of its
  // interval.
  if (text.empty()) return;
  // Kept in step with the segments, because compact_when_over looks only at this count.
  preview.text_bytes += text.size();
  if (!preview.segments.empty()) {
    if (auto* last = std::get_if<TextSegment>(&preview.segments.back())) {
      last->text.append(text);
      return;
    }
  }
  preview.segments.emplace_back(TextSegment{std::string(text)});
}

void push_text(Preview& preview, std::string_view text) {
  if (text.empty()) return;
  if (text.size() > budget::kTextChunkSplit) {
    // For 20000 ASCII bytes the first and last 8192 stay and 3616 are counted as omitted. A
    // character that straddles either cut goes into the omission whole.
    std::size_t head_end = utf8::floor_char_boundary(text, budget::kChunkHead);
    std::size_t tail_start = utf8::ceil_char_boundary(text, text.size() - budget::kChunkTail);
    push_raw_text(preview, text.substr(0, head_end));
    push_omitted(preview, tail_start - head_end, 0);
    push_raw_text(preview, text.substr(tail_start));
  } else {
    push_raw_text(preview, text);
  }
  // Checked only after all the pieces are in, so compaction sees them in their final order.
  compact_when_over(preview);
}

void push_generated(Preview& preview, std::string_view text) {
  if (text.empty()) return;
  if (text.size() <= budget::kGeneratedWhole) {
    preview.text_bytes += text.size();
    // Always a segment of its own, never joined to a neighbour, so that compaction can later keep
    // or omit it as a unit.
    preview.segments.emplace_back(GeneratedText{std::string(text)});
    compact_when_over(preview);
  } else {
    // The same size goes in twice because generated is a share of the rendered count, not an
    // addition to it.
    push_omitted(preview, text.size(), text.size());
  }
}

void push_omitted(Preview& preview, std::uint64_t rendered, std::uint64_t generated) {
  if (!preview.segments.empty()) {
    if (auto* last = std::get_if<OmittedSegment>(&preview.segments.back())) {
      last->rendered = saturating_add(last->rendered, rendered);
      last->generated = saturating_add(last->generated, generated);
      return;
    }
  }
  preview.segments.emplace_back(OmittedSegment{rendered, generated});
}

bool needs_leading_newline(const Preview& preview) {
  // The newest segment that is not an interval cut decides; cuts are looked past.
  for (auto it = preview.segments.rbegin(); it != preview.segments.rend(); ++it) {
    if (std::holds_alternative<IntervalCut>(*it)) continue;
    if (auto* text = std::get_if<TextSegment>(&*it)) return !ends_line(text->text);
    if (auto* generated = std::get_if<GeneratedText>(&*it)) return !ends_line(generated->text);
    if (auto* notice = std::get_if<ControlNotice>(&*it)) return !ends_line(notice->omitted != 0 ? notice->tail : notice->head);
    if (std::holds_alternative<IntervalSummary>(*it)) return false;
    return true;  // Omitted, Image, ImageLimit
  }
  // Reached when there are no segments besides cuts; counted omissions alone still ask for a
  // newline.
  return preview.omitted_images != 0 || preview.omitted_notices != 0;
}

void push_control_notice(Preview& preview, ControlNotice notice) {
  // Callers such as append_control_notice may have put the newline in already, so it is not
  // doubled.
  if (needs_leading_newline(preview) && !notice.head.starts_with('\n')) notice.head = "\n" + notice.head;
  preview.segments.emplace_back(std::move(notice));
  // Runs after the new notice is in, so the newest gets room first. With three notices of 8192
  // bytes under a total of 16384, the newer two stay and the oldest, left with no room, is dropped
  // and counted.
  limit_notices(preview, budget::kNoticesTotal, budget::kNoticeEach);
}

bool image_fits(const Preview& preview, std::uint64_t data_bytes, std::uint64_t mime_bytes) {
  // Room is 0 once the budget is used up, which keeps the unsigned subtraction from wrapping.
  std::uint64_t data_room = preview.image_bytes < budget::kImageBytes ? budget::kImageBytes - preview.image_bytes : 0;
  std::uint64_t mime_room = preview.mime_bytes < budget::kMimeBytes ? budget::kMimeBytes - preview.mime_bytes : 0;
  return preview.images < budget::kMaxImages && data_bytes <= data_room && mime_bytes <= mime_room;
}

void admit_image(Preview& preview, ImageContent image) {
  if (!image_fits(preview, image.data.size(), image.mime_type.size())) {
    omit_image(preview, image.data.size(), image.artifact.has_value());
    return;
  }
  // The sizes must be read before the image is moved into its segment.
  preview.image_bytes += image.data.size();
  preview.mime_bytes += image.mime_type.size();
  preview.images += 1;
  preview.segments.emplace_back(ImageSegment{std::move(image)});
}

void omit_image(Preview& preview, std::uint64_t data_bytes, bool recorded) {
  if (recorded) preview.omitted_images_recorded = saturating_add(preview.omitted_images_recorded, 1);
  // Tested before the count goes up, so just the first omission leaves a marker.
  if (preview.omitted_images == 0) preview.segments.emplace_back(ImageLimitMarker{});
  preview.omitted_images = saturating_add(preview.omitted_images, 1);
  preview.omitted_image_bytes = saturating_add(preview.omitted_image_bytes, data_bytes);
}

void push_interval_cut(Preview& preview, IntervalCut cut) {
  bool holds_text = false;
  for (auto it = preview.segments.rbegin(); it != preview.segments.rend(); ++it) {
    // Text before the previous cut belongs to an earlier interval and must not keep this one.
    if (std::holds_alternative<IntervalCut>(*it)) break;
    if (std::holds_alternative<TextSegment>(*it) || std::holds_alternative<OmittedSegment>(*it) ||
        std::holds_alternative<GeneratedText>(*it)) {
      holds_text = true;
      break;
    }
  }
  if (holds_text) {
    preview.segments.emplace_back(std::move(cut));
    // An interval with omissions but no text passes the test above; this folds it into a summary
    // at once.
    collapse_intervals(preview);
  } else if (cut.source) {
    // No cut is kept to carry the source further, so its counts are published now.
    source::publish_cell_counts(*cut.source);
  }
}

void append_preview(Preview& preview, Preview&& other) {
  for (PreviewSegment& segment : other.segments) {
    if (auto* text = std::get_if<TextSegment>(&segment)) {
      push_text(preview, text->text);
    } else if (auto* omitted = std::get_if<OmittedSegment>(&segment)) {
      // An omission that stands for no rendered bytes is dropped.
      if (omitted->rendered != 0) push_omitted(preview, omitted->rendered, omitted->generated);
    } else if (auto* notice = std::get_if<ControlNotice>(&segment)) {
      push_control_notice(preview, std::move(*notice));
    } else if (auto* generated = std::get_if<GeneratedText>(&segment)) {
      push_generated(preview, generated->text);
    } else if (auto* image = std::get_if<ImageSegment>(&segment)) {
      admit_image(preview, std::move(image->image));
    } else if (std::holds_alternative<ImageLimitMarker>(segment)) {
      // The marker stands for all of the other preview's left-out images, so its totals are added
      // here, once. The test comes before the addition, so this preview gets no second marker.
      if (preview.omitted_images == 0) preview.segments.emplace_back(ImageLimitMarker{});
      preview.omitted_images = saturating_add(preview.omitted_images, other.omitted_images);
      preview.omitted_image_bytes = saturating_add(preview.omitted_image_bytes, other.omitted_image_bytes);
      preview.omitted_images_recorded = saturating_add(preview.omitted_images_recorded, other.omitted_images_recorded);
    } else if (auto* cut = std::get_if<IntervalCut>(&segment)) {
      push_interval_cut(preview, std::move(*cut));
    } else if (auto* summary = std::get_if<IntervalSummary>(&segment)) {
      // Bypasses the budgets, as a summary adds nothing to text_bytes; the collapse at the end
      // folds it with the rest.
      preview.segments.emplace_back(std::move(*summary));
    }
  }
  // Dropped notices leave no segment behind, so their counts are carried over apart from the loop.
  // They add to any drops the pushes above caused here.
  preview.omitted_notices = saturating_add(preview.omitted_notices, other.omitted_notices);
  preview.omitted_notice_bytes = saturating_add(preview.omitted_notice_bytes, other.omitted_notice_bytes);
  // Emptied so that its moved-from segments and counts cannot be merged a second time.
  other = Preview{};
  collapse_intervals(preview);
}

}  // namespace tarvick::output::preview
