/*
 * Joins one reply onto another and gives replies their single delivery target. merge_on_new_line
 * and merge_idle_output first push a separating notice into the earlier reply when one is called
 * for, then leave the joining to merge_response, which carries over target, preview, error mark
 * and recorded calls. Wherever a target is set here, the reply is first checked to have none, so a
 * second target throws instead of replacing the first.
 */
#include "output/merge.hpp"

#include "common/poison.hpp"
#include "output/notices.hpp"
#include "output/preview.hpp"

namespace tarvick::output {

namespace {

const PreviewSegment* last_visible_segment(const Preview& preview) {
  for (auto it = preview.segments.rbegin(); it != preview.segments.rend(); ++it) {
    if (!std::holds_alternative<IntervalCut>(*it)) return &*it;
  }
  return nullptr;
}

const PreviewSegment* first_visible_segment(const Preview& preview) {
  for (const PreviewSegment& segment : preview.segments) {
    if (!std::holds_alternative<IntervalCut>(segment)) return &segment;
  }
  return nullptr;
}

bool leaves_line_open(const PreviewSegment* segment) {
  if (!segment) return false;
  if (auto* text = std::get_if<TextSegment>(segment)) return !text->text.ends_with('\n');
  if (auto* notice = std::get_if<ControlNotice>(segment)) {
    // A notice cut in its middle ends with its tail; an uncut one is judged by its head.
    return !(notice->omitted != 0 ? notice->tail : notice->head).ends_with('\n');
  }
  return false;
}

bool starts_with_text(const PreviewSegment* segment) {
  return segment && (std::holds_alternative<TextSegment>(*segment) || std::holds_alternative<OmittedSegment>(*segment) ||
                     std::holds_alternative<ControlNotice>(*segment) || std::holds_alternative<GeneratedText>(*segment));
}

}  // namespace

void merge_response(Response& self, Response&& other) {
  if (!other.target.is_none()) {
    // Thrown before anything is merged, so both replies are still unchanged.
    if (!self.target.is_none()) throw InvariantViolation("a response can carry only one delivery target");
    self.target = other.target.take();
  }
  preview::append_preview(self.preview, std::move(other.preview));
  self.is_error = self.is_error || other.is_error;
  self.recorded_calls.insert(self.recorded_calls.end(), other.recorded_calls.begin(), other.recorded_calls.end());
}

void merge_on_new_line(Response& self, Response&& other) {
  if (leaves_line_open(last_visible_segment(self.preview)) && starts_with_text(first_visible_segment(other.preview))) {
    // "abc" followed by "def" becomes "abc", a newline, "def". The head already begins with a
    // newline, so push_control_notice adds no second one.
    preview::push_control_notice(self.preview, ControlNotice{"\n", "", 0});
  }
  merge_response(self, std::move(other));
}

void merge_idle_output(Response& idle, Response&& reply) {
  // Must come before the merge, so that the notice lands between the two outputs.
  if (is_visible(idle.preview) && is_visible(reply.preview)) push_notice_line(idle, "output produced while idle");
  merge_response(idle, std::move(reply));
}

void set_recovery_target(Response& response, std::shared_ptr<WorkerOutput> output) {
  if (!response.target.is_none()) throw InvariantViolation("a response can carry only one delivery target");
  response.target = DeliveryTarget::recovery_slot(std::move(output));
}

AcknowledgmentChannel::Receiver attach_acknowledgment(Response& response) {
  if (!response.target.is_none()) throw InvariantViolation("a response can carry only one acknowledgment");
  auto [sender, receiver] = AcknowledgmentChannel::create();
  response.target = DeliveryTarget::acknowledgment(std::move(sender));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

}  // namespace tarvick::output
