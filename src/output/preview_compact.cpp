// Compaction keeps the beginning and the latest tail of long output; whole
// intervals that lost their visible text fold into one summary.

#include <algorithm>

#include "transcript/cell_log.hpp"
#include "common/utf8.hpp"
#include "output/preview.hpp"
#include "output/preview_source.hpp"

namespace tarvick::output::preview {

using transcript::saturating_add;

namespace {

/// Appends a segment, joining it to a neighbouring text or omission.
void push_joined(std::vector<PreviewSegment>& out, PreviewSegment segment) {
  // Only like kinds join. Generated text stays in segments of its own, because compact_text keeps
  // or omits each one whole.
  if (!out.empty()) {
    if (auto* text = std::get_if<TextSegment>(&segment)) {
      if (auto* last = std::get_if<TextSegment>(&out.back())) {
        last->text.append(text->text);
        return;
      }
    } else if (auto* omitted = std::get_if<OmittedSegment>(&segment)) {
      if (auto* last = std::get_if<OmittedSegment>(&out.back())) {
        last->rendered = saturating_add(last->rendered, omitted->rendered);
        last->generated = saturating_add(last->generated, omitted->generated);
        return;
      }
    }
  }
  out.push_back(std::move(segment));
}

}  // namespace

void compact_text(Preview& preview, std::uint64_t budget) {
  // Length of the whole stream in rendered bytes. Omissions and summaries count with the bytes
  // they stand for, so positions stay true after earlier compactions; notices, images and cuts
  // count nothing.
  std::uint64_t full = 0;
  for (const PreviewSegment& segment : preview.segments) {
    if (auto* text = std::get_if<TextSegment>(&segment)) full = saturating_add(full, text->text.size());
    else if (auto* generated = std::get_if<GeneratedText>(&segment)) full = saturating_add(full, generated->text.size());
    else if (auto* omitted = std::get_if<OmittedSegment>(&segment)) full = saturating_add(full, omitted->rendered);
    else if (auto* summary = std::get_if<IntervalSummary>(&segment)) full = saturating_add(full, summary->rendered);
  }
  if (full <= budget) return;
  const std::uint64_t head = budget / 2;
  const std::uint64_t tail_keep = budget - head;
  // Because full exceeds budget here, tail_start lies beyond head and the two kept windows cannot
  // overlap. With a budget of 16384 and 30000 bytes in all, head is 8192 and tail_start is 21808.
  const std::uint64_t tail_start = full > tail_keep ? full - tail_keep : 0;

  std::vector<PreviewSegment> out;
  // Each of the two cut points can split a text once, adding at most two segments.
  out.reserve(preview.segments.size() + 2);
  std::uint64_t at = 0;  // stream bytes before the current segment
  for (PreviewSegment& segment : preview.segments) {
    if (auto* text = std::get_if<TextSegment>(&segment)) {
      const std::uint64_t length = text->text.size();
      std::uint64_t head_want = head > at ? std::min(head - at, length) : 0;
      // The head end rounds down and the tail start rounds up, so no character is split and
      // rounding only ever keeps less. A single ASCII text of 30000 bytes under a budget of 16384
      // keeps 0 to 8192 and 21808 to 30000, with 13616 omitted.
      std::size_t head_end = utf8::floor_char_boundary(text->text, head_want);
      std::size_t tail_from = length;
      if (tail_start < at + length) tail_from = utf8::ceil_char_boundary(text->text, tail_start > at ? tail_start - at : 0);
      // The subtraction below is unsigned and needs tail_from to be no less than head_end.
      tail_from = std::max(tail_from, head_end);
      // Equal when the text lies wholly in the head window (both are its length) or wholly in the
      // tail window (both are 0).
      if (tail_from == head_end) {  // nothing cut out: kept whole
        push_joined(out, std::move(segment));
      } else {
        if (head_end > 0) push_joined(out, TextSegment{text->text.substr(0, head_end)});
        if (tail_from > head_end) push_joined(out, OmittedSegment{tail_from - head_end, 0});
        if (tail_from < length) push_joined(out, TextSegment{text->text.substr(tail_from)});
      }
      at = saturating_add(at, length);
    } else if (auto* generated = std::get_if<GeneratedText>(&segment)) {
      const std::uint64_t length = generated->text.size();
      // Kept only when it ends within the head or starts within the tail. Otherwise its length
      // goes into both counts, since all its rendered bytes were generated.
      if (at + length <= head || at >= tail_start) push_joined(out, std::move(segment));
      else push_joined(out, OmittedSegment{length, length});
      at = saturating_add(at, length);
    } else if (auto* omitted = std::get_if<OmittedSegment>(&segment)) {
      // An omission uses up stream positions, so one inside a kept window leaves less room there
      // for text.
      at = saturating_add(at, omitted->rendered);
      push_joined(out, std::move(segment));
    } else if (auto* summary = std::get_if<IntervalSummary>(&segment)) {
      at = saturating_add(at, summary->rendered);
      push_joined(out, std::move(segment));
    } else {
      // Notices, images and cuts have no stream position and pass through in order.
      push_joined(out, std::move(segment));
    }
  }
  preview.segments = std::move(out);
  // Recounted from what is really held; omitted bytes are left out, unlike in the stream length
  // above.
  preview.text_bytes = 0;
  for (const PreviewSegment& segment : preview.segments) {
    if (auto* text = std::get_if<TextSegment>(&segment)) preview.text_bytes += text->text.size();
    else if (auto* generated = std::get_if<GeneratedText>(&segment)) preview.text_bytes += generated->text.size();
  }
  // Cutting may have taken the last text out of an interval.
  collapse_intervals(preview);
}

void collapse_intervals(Preview& preview) {
  // Works in two passes: the first turns each closed interval without text into a summary in
  // place, the second folds all summaries into one. Segments after the last cut form an open
  // interval, which the first pass leaves alone.
  auto& segments = preview.segments;
  bool any_summary = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (std::holds_alternative<IntervalSummary>(segments[i])) any_summary = true;
    auto* cut = std::get_if<IntervalCut>(&segments[i]);
    if (!cut) continue;
    bool visible = std::any_of(segments.begin() + start, segments.begin() + i, [](const PreviewSegment& s) {
      return std::holds_alternative<TextSegment>(s) || std::holds_alternative<GeneratedText>(s);
    });
    if (!visible) {
      std::uint64_t rendered = 0;
      std::uint64_t generated = 0;
      for (std::size_t k = start; k < i; ++k) {
        if (auto* omitted = std::get_if<OmittedSegment>(&segments[k])) {
          rendered = saturating_add(rendered, omitted->rendered);
          generated = saturating_add(generated, omitted->generated);
        }
      }
      // Built while the cut still exists; the loop below overwrites it.
      IntervalSummary summary = source::cell_log_source(*cut, rendered, generated);
      bool first = true;
      for (std::size_t k = start; k <= i; ++k) {
        if (std::holds_alternative<OmittedSegment>(segments[k]) || k == i) {
          // The summary replaces the interval's first omission, or the cut when there is none. The
          // other omissions and the cut become empty summaries, so indexes stay valid until the
          // second pass removes them. Notices and images in between stay.
          segments[k] = first ? std::move(summary) : IntervalSummary{};
          first = false;
        }
      }
      any_summary = true;
    }
    start = i + 1;
  }
  if (!any_summary) return;

  IntervalSummary combined;
  std::optional<std::size_t> place;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto* summary = std::get_if<IntervalSummary>(&segments[i]);
    if (!summary) continue;
    combined.rendered = saturating_add(combined.rendered, summary->rendered);
    combined.generated = saturating_add(combined.generated, summary->generated);
    combined.intervals = saturating_add(combined.intervals, summary->intervals);
    combined.retained = saturating_add(combined.retained, summary->retained);
    combined.not_retained = saturating_add(combined.not_retained, summary->not_retained);
    if (!combined.text && summary->text) combined.text = summary->text;
    // The combined summary goes where the first one with rendered bytes stood. Two summaries of
    // 5000 and 700 bytes leave one of 5700 at the first's place; if none has rendered bytes, all
    // are removed.
    if (!place && summary->rendered != 0) place = i;
  }
  std::vector<PreviewSegment> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (std::holds_alternative<IntervalSummary>(segments[i])) {
      if (place && *place == i) out.emplace_back(combined);
      continue;
    }
    out.push_back(std::move(segments[i]));
  }
  segments = std::move(out);
}

}  // namespace tarvick::output::preview
