#pragma once
/// The pieces a bounded preview is made of, and its budgets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transcript/artifact.hpp"
#include "transcript/cell_log.hpp"

namespace tarvick::output {

/// The budgets a preview is held to, at push time and at render time.
namespace budget {
/// Rendered text of one reply, notices included, in bytes.
inline constexpr std::uint64_t kResultText = 8192;
/// A pushed text longer than this is split into head, omitted middle, tail.
inline constexpr std::uint64_t kTextChunkSplit = 16384;
inline constexpr std::uint64_t kChunkHead = 8192;
inline constexpr std::uint64_t kChunkTail = 8192;
inline constexpr std::uint64_t kCompactionTrigger = 24576;
inline constexpr std::uint64_t kCompactionTarget = 16384;
/// A generated text up to this length stays whole.
inline constexpr std::uint64_t kGeneratedWhole = 16384;
inline constexpr std::uint64_t kNoticesTotal = 16384;
inline constexpr std::uint64_t kNoticeEach = 8192;
inline constexpr std::uint64_t kTightNoticesTotal = 4096;
inline constexpr std::uint64_t kTightNoticeEach = 1024;
inline constexpr std::uint64_t kNoticeAsBuilt = 8192;
inline constexpr std::uint64_t kMaxImages = 4096;
inline constexpr std::uint64_t kImageBytes = 8388608;
inline constexpr std::uint64_t kMimeBytes = 65536;
inline constexpr std::uint64_t kTextStep = 128;
}  // namespace budget

/// An image as it goes into a reply: Base64 data, MIME type, and the session
/// artifact it was stored as, if any.
struct ImageContent {
  std::string data;
  std::string mime_type;
  std::optional<transcript::RetainedArtifact> artifact;
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

/// One item of a rendered reply.
struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
using ContentItem = std::variant<TextContent, ImageContent>;

/// Worker text.
struct TextSegment {
  std::string text;
};

/// Bytes left out here: `rendered` bytes of text, of which `generated` were
/// server-generated.
struct OmittedSegment {
  std::uint64_t rendered = 0;
  std::uint64_t generated = 0;
};

/// A notice of the server. When `omitted` is not 0 its middle was cut and is
/// rendered as a marker between head and tail.
struct ControlNotice {
  std::string head;
  std::string tail;
  std::uint64_t omitted = 0;
};

/// Text the server generated among the output (kept whole or omitted whole).
struct GeneratedText {
  std::string text;
};

struct ImageSegment {
  ImageContent image;
};

/// Where the image-limit notice goes: the place of the first omitted image.
struct ImageLimitMarker {};

/// Where an interval's full text can be found: the cell's log.
struct CellLogSource {
  std::shared_ptr<transcript::CellOutputTracker> tracker;
  std::string display_path;
  /// The most rendered bytes ever left out for this interval; raised only,
  /// so rendering a reply again never counts the same bytes twice.
  std::shared_ptr<std::atomic<std::uint64_t>> highest_inline_omitted;
};

/// Ends an output interval; renders nothing.
struct IntervalCut {
  std::optional<CellLogSource> source;
  std::uint64_t observed = 0;
  std::uint64_t retained = 0;
  std::uint64_t discarded = 0;
};

/// Stands for intervals that lost all their visible text.
struct IntervalSummary {
  std::optional<std::string> text;
  std::uint64_t rendered = 0;
  std::uint64_t generated = 0;
  std::uint64_t intervals = 0;
  std::uint64_t retained = 0;
  std::uint64_t not_retained = 0;
};

using PreviewSegment = std::variant<TextSegment, OmittedSegment, ControlNotice, GeneratedText, ImageSegment,
                                    ImageLimitMarker, IntervalCut, IntervalSummary>;

/// The bounded rendition of a stretch of output: segments plus counters.
struct Preview {
  std::vector<PreviewSegment> segments;
  std::uint64_t text_bytes = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t mime_bytes = 0;
  std::uint64_t images = 0;
  std::uint64_t omitted_images = 0;
  std::uint64_t omitted_image_bytes = 0;
  std::uint64_t omitted_images_recorded = 0;
  std::uint64_t omitted_notices = 0;
  std::uint64_t omitted_notice_bytes = 0;
};

}  // namespace tarvick::output
