/*
 * Words the notices that stand in for dropped output and keeps the omitted-byte counts of cells up
 * to date. The notice functions only format numbers already held by a cut, a summary or the
 * preview, and their text counts toward the reply's budget like any other. The publishing
 * functions change state shared through a cut's cell log source: a highest count per interval and
 * a tracker per cell. Omitted bytes have to be published before the cell's counts, so that the
 * published counts include them.
 */
#include "output/preview_source.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/poison.hpp"

namespace tarvick::output::preview::source {

std::string notice_marker(std::uint64_t omitted) {
  return fmt::format("[\u2026 omitted {} rendered UTF-8 bytes; not retained \u2026]", omitted);
}

// `rendered` already includes `generated`, so the two numbers must not be added up. The generated
// clause is left out when it is 0. Without a cell log the notice can give only the observed raw
// bytes, and a log that discarded bytes is described as a prefix.
std::string omitted_notice(const IntervalCut& cut, std::uint64_t rendered, std::uint64_t generated) {
  std::string generated_clause =
      generated != 0 ? fmt::format("; {} generated notice bytes not retained", generated) : std::string();
  std::string log_clause;
  if (cut.source) {
    log_clause = fmt::format(
        "raw cell log: {} (Tarvick server recording workspace; controller for remote targets); {} raw bytes retained, "
        "{} raw bytes not retained{}",
        cut.source->display_path, cut.retained, cut.discarded,
        cut.discarded != 0 ? "; file contains only a prefix; omitted text beyond it is unavailable" : "");
  } else {
    log_clause = fmt::format("no retained cell log ({} raw bytes observed); omitted text is unavailable", cut.observed);
  }
  return fmt::format("\n[output preview: omitted {} rendered UTF-8 bytes{}; {}]\n", rendered, generated_clause,
                     log_clause);
}

// Here `summary.text` holds the log paths, not output; when it is unset, no interval in the
// summary had a cell log.
std::string multi_interval_notice(const IntervalSummary& summary) {
  std::string logs =
      summary.text ? fmt::format("raw cell log paths and per-cell counts: {} (Tarvick server recording workspace; "
                                 "controller for remote targets)",
                                 *summary.text)
                   : std::string("no retained cell logs");
  return fmt::format(
      "\n[output preview: omitted {} rendered UTF-8 bytes across {} output intervals; {} generated notice bytes not "
      "retained; {} raw bytes retained, {} raw bytes not retained; {}; unretained text is unavailable]\n",
      summary.rendered, summary.intervals, summary.generated, summary.retained, summary.not_retained, logs);
}

std::string image_limit_notice(const Preview& preview) {
  // The cap keeps the unsigned subtraction below from wrapping. With 3 images omitted and 1
  // recorded, the notice says 1 recorded and 2 not retained; a recorded count of 5 would be taken
  // as 3, leaving 0.
  std::uint64_t recorded = std::min(preview.omitted_images_recorded, preview.omitted_images);
  return fmt::format("\n[image limit: omitted {} images ({} encoded bytes); {} already recorded, {} not retained]\n",
                     preview.omitted_images, preview.omitted_image_bytes, recorded, preview.omitted_images - recorded);
}

std::string omitted_notices_line(const Preview& preview) {
  return fmt::format("[control preview: omitted {} earlier notices ({} rendered UTF-8 bytes); not retained]\n",
                     preview.omitted_notices, preview.omitted_notice_bytes);
}

// Adds only the rise over the highest count so far. With 100 published, a render that omits 150
// adds 50, and rendering it again adds nothing. Without a shared highest count nothing is added,
// as there is no telling what was counted before.
void publish_inline_omitted(const CellLogSource& source, std::uint64_t rendered) {
  std::uint64_t increase = 0;
  if (source.highest_inline_omitted) {
    std::uint64_t seen = source.highest_inline_omitted->load();
    // A failed exchange reloads `seen`, so the loop ends either because another caller reached
    // `rendered` or because this one stored it. After a successful exchange `seen` still holds the
    // old value, which is why the test below singles out the caller that made the rise.
    while (seen < rendered && !source.highest_inline_omitted->compare_exchange_weak(seen, rendered)) {
    }
    if (seen < rendered) increase = rendered - seen;
  }
  if (increase != 0 && source.tracker) source.tracker->add_inline_omitted(increase);
}

void publish_cell_counts(const CellLogSource& source) {
  if (source.tracker) source.tracker->publish();
}

IntervalSummary cell_log_source(const IntervalCut& cut, std::uint64_t rendered, std::uint64_t generated) {
  IntervalSummary summary;
  summary.rendered = rendered;
  summary.generated = generated;
  // An interval that omitted nothing is not counted, so the notice's number covers only intervals
  // that lost text.
  summary.intervals = rendered != 0 ? 1 : 0;
  if (cut.source) {
    publish_inline_omitted(*cut.source, rendered);
    publish_cell_counts(*cut.source);
    const std::string& path = cut.source->display_path;
    // Swaps the part from the last `/outputs/` on for the event log: `/w/outputs/3.log` gives
    // `/w/internal/events.jsonl`. A path without that directory throws, by which time the counts
    // above are already published.
    std::size_t outputs = path.rfind("/outputs/");
    if (outputs == std::string::npos) throw InvariantViolation("cell output path");
    summary.text = path.substr(0, outputs) + "/internal/events.jsonl";
    // `observed` covers this interval, while `discarded` is the log's running count for the cell
    // and can be larger. With 500 observed and 120 discarded, 120 are not retained and 380 are;
    // with 700 discarded, all 500 are not retained and the subtraction cannot wrap.
    summary.not_retained = std::min(cut.discarded, cut.observed);
    summary.retained = cut.observed - summary.not_retained;
  } else {
    summary.not_retained = cut.observed;
  }
  return summary;
}

}  // namespace tarvick::output::preview::source
