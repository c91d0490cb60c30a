/*
 * Ends a reply with a bracketed status that depends on the session's outcome. reply_with_outcome
 * turns a code into a ReplyStatus and moves the response through append_reply_status, which
 * decides whether the status appears and whether a line break goes before it. Statuses that need
 * control over that break are built by push_status_notice; the others go straight to
 * output::append_control_notice. append_done_notice stands apart and edits the reply in place.
 */
#include "reply/reply_status.hpp"

#include <string>
#include <string_view>
#include <variant>

#include "output/notices.hpp"
#include "output/preview.hpp"

namespace tarvick::reply {
namespace {

using output::ControlNotice;
using output::GeneratedText;
using output::IntervalCut;
using output::IntervalSummary;
using output::Preview;
using output::PreviewSegment;
using output::TextSegment;

// Empty text counts as not ending a line.
bool ends_line(std::string_view text) { return !text.empty() && text.back() == '\n'; }

/// The last visible segment is text (worker output, a notice or generated
/// text) that ends a line, or a summary of intervals, which renders as lines.
bool output_ends_line(const Preview& preview) {
  for (auto it = preview.segments.rbegin(); it != preview.segments.rend(); ++it) {
    const PreviewSegment& segment = *it;
    // A cut does not decide the matter, so the search goes on to the segment before it.
    if (std::holds_alternative<IntervalCut>(segment)) continue;
    if (auto* text = std::get_if<TextSegment>(&segment)) return ends_line(text->text);
    if (auto* generated = std::get_if<GeneratedText>(&segment)) return ends_line(generated->text);
    if (auto* notice = std::get_if<ControlNotice>(&segment)) {
      // With nothing omitted the whole text is in head; otherwise tail is what the reader sees
      // last.
      return ends_line(notice->omitted != 0 ? notice->tail : notice->head);
    }
    return std::holds_alternative<IntervalSummary>(segment);
  }
  // No segments, or only cuts: the caller then puts a line break first.
  return false;
}

/// Pushes `prefix` and the bracketed text as one notice, shrunk to the size
/// a notice may have when built.
void push_status_notice(Preview& preview, std::string_view prefix, std::string_view text) {
  ControlNotice notice;
  // The prefix goes into head before shrinking, so it counts towards the size limit.
  notice.head = std::string(prefix) + output::bracket_message(text);
  output::preview::shrink_notice(notice, output::budget::kNoticeAsBuilt);
  output::preview::push_control_notice(preview, std::move(notice));
}

}  // namespace

output::Response append_reply_status(output::Response response, ReplyStatus status) {
  Preview& preview = response.preview;
  switch (status) {
    case ReplyStatus::Done:
      // Tests visibility but not is_error, so an error reply that shows nothing also gets
      // "[done]".
      if (!output::is_visible(preview)) output::append_control_notice(preview, output::bracket_message("done"));
      break;
    case ReplyStatus::Running:
      // The break is added even after output that ended its line, which leaves a blank line in
      // between.
      push_status_notice(preview, "\n", "running; poll with an empty send");
      break;
    case ReplyStatus::WaitingForStdin:
      // A prompt "Name? " gets a break before the status; output "x\n" gets none.
      push_status_notice(preview, output_ends_line(preview) ? "" : "\n", "waiting for stdin");
      break;
    case ReplyStatus::Idle:
      if (!response.is_error) push_status_notice(preview, "\n", "idle");
      break;
    case ReplyStatus::WorkerStarting:
      output::append_control_notice(preview, output::bracket_message("worker starting"));
      break;
    case ReplyStatus::IdleAlone:
      output::append_control_notice(preview, output::bracket_message("idle"));
      break;
  }
  return response;
}

// The response is moved only in cases that return at once, so the plain codes reach the last line
// with it intact.
output::Response reply_with_outcome(OutcomeCode code, output::Response response) {
  switch (code) {
    case OutcomeCode::Idle: return append_reply_status(std::move(response), ReplyStatus::Idle);
    case OutcomeCode::Running: return append_reply_status(std::move(response), ReplyStatus::Running);
    case OutcomeCode::WaitingForStdin: return append_reply_status(std::move(response), ReplyStatus::WaitingForStdin);
    case OutcomeCode::Done: return append_reply_status(std::move(response), ReplyStatus::Done);
    case OutcomeCode::WorkerStarting: return append_reply_status(std::move(response), ReplyStatus::WorkerStarting);
    case OutcomeCode::IdleAlone: return append_reply_status(std::move(response), ReplyStatus::IdleAlone);
    case OutcomeCode::Plain:
    case OutcomeCode::PlainAfterSettlement: break;
  }
  return response;
}

// Tests is_error and not visibility, the reverse of ReplyStatus::Done.
void append_done_notice(output::Response& response) {
  if (!response.is_error) output::append_control_notice(response.preview, output::bracket_message("done"));
}

}  // namespace tarvick::reply
