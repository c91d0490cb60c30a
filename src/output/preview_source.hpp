#pragma once
/// The texts that tell a reader what a preview left out and where the full
/// text lives, and the publishing of omitted counts to a cell's tracker.

#include <cstdint>
#include <string>

#include "output/segments.hpp"

namespace tarvick::output::preview::source {

/// The marker inside a cut notice.
std::string notice_marker(std::uint64_t omitted);

/// The omitted-output notice of one interval that left out `rendered` bytes
/// (`generated` of them server text), naming the cell log when there is one.
std::string omitted_notice(const IntervalCut& cut, std::uint64_t rendered, std::uint64_t generated);

/// The notice of intervals that lost all their visible text.
std::string multi_interval_notice(const IntervalSummary& summary);

/// The image-limit notice for the preview's omitted images.
std::string image_limit_notice(const Preview& preview);

/// The first line of a preview that dropped notices.
std::string omitted_notices_line(const Preview& preview);

/// Raises the interval's highest inline-omitted count to `rendered` and adds
/// the increase to the cell's tracker.
void publish_inline_omitted(const CellLogSource& source, std::uint64_t rendered);

/// Publishes the cell's counts (a record only when they changed).
void publish_cell_counts(const CellLogSource& source);

/// The summary of a collapsed interval; publishes its omitted count and the
/// cell's counts when the cut has a cell log.
IntervalSummary cell_log_source(const IntervalCut& cut, std::uint64_t rendered, std::uint64_t generated);

}  // namespace tarvick::output::preview::source
