#pragma once
/// Building a bounded preview: every push applies the budgets at once, so a
/// preview never holds much more than 24576 bytes of text, 16384 bytes of
/// notices and the image limits, however much output passes through it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "output/segments.hpp"

namespace tarvick::output::preview {

/// Appends text as it is, without budgets: to the last segment when that is
/// `Text`, else as a new one.
void push_raw_text(Preview& preview, std::string_view text);

/// Appends worker text. A text over 16384 bytes keeps only its first and last
/// 8192 bytes (on character boundaries) around an `Omitted` of the middle;
/// the whole text is compacted to 16384 bytes once it passes 24576.
void push_text(Preview& preview, std::string_view text);

/// Appends server-generated text: whole up to 16384 bytes, else only counted
/// as omitted (rendered and generated).
void push_generated(Preview& preview, std::string_view text);

/// Counts omitted bytes in the last segment when that is `Omitted`, else in
/// a new one.
void push_omitted(Preview& preview, std::uint64_t rendered, std::uint64_t generated);

/// Whether a notice pushed now needs a leading "\n" to start on a line of its
/// own.
bool needs_leading_newline(const Preview& preview);

/// Pushes a control notice (with a leading "\n" when needed) and holds all
/// notices to 16384 bytes in all and 8192 each.
void push_control_notice(Preview& preview, ControlNotice notice);

/// The bytes a notice renders to: head, marker when cut, tail.
std::uint64_t notice_rendered_size(const ControlNotice& notice);

/// Cuts a notice's middle so that it renders to at most `limit` bytes, with a
/// marker that counts every byte left out. False, and the notice unchanged,
/// when not even the marker fits.
bool shrink_notice(ControlNotice& notice, std::uint64_t limit);

/// Shrinks notices from the newest to the oldest so that all together fit
/// `total` and each fits `each`; notices that cannot fit are dropped and
/// counted.
void limit_notices(Preview& preview, std::uint64_t total, std::uint64_t each);

/// Whether an image of this size would be admitted now.
bool image_fits(const Preview& preview, std::uint64_t data_bytes, std::uint64_t mime_bytes);

/// Adds an image under the image budget, or only counts it as omitted (as
/// recorded when it has an artifact); the first omission leaves an
/// `ImageLimit` marker.
void admit_image(Preview& preview, ImageContent image);

/// Counts an image that is left out without being offered.
void omit_image(Preview& preview, std::uint64_t data_bytes, bool recorded);

/// Ends an interval. The cut is kept only when the interval holds text,
/// omitted text or generated text; otherwise the cell's counts are published.
void push_interval_cut(Preview& preview, IntervalCut cut);

/// Appends another preview's content, each segment through the operation
/// that admits it here, so the budgets of this preview hold afterwards.
void append_preview(Preview& preview, Preview&& other);

/// Keeps the first and last halves of `budget` bytes of text and counts the
/// rest as omitted; generated text that straddles a cut is omitted whole.
void compact_text(Preview& preview, std::uint64_t budget);

/// Replaces intervals that lost all visible text by one combined summary.
void collapse_intervals(Preview& preview);

/// A rendering: the content items (only when built) and the text length.
struct Rendering {
  std::optional<std::vector<ContentItem>> items;
  std::uint64_t text_length = 0;
};

/// Renders the preview. Building publishes the omitted counts to the cell
/// logs' trackers; measuring publishes nothing.
Rendering render(Preview& preview, bool build);

/// The reply's content: at most 8192 bytes of text, notices included, plus
/// the images. Tightens notices and then lowers the text budget in steps of
/// 128 bytes until the text fits.
std::vector<ContentItem> render_bounded(Preview& preview);

}  // namespace tarvick::output::preview
