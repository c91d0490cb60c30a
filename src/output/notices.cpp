/*
 * Turns the server's own messages into control notices and error replies. The notice texts all
 * pass through append_control_notice, which starts them on a fresh line, shrinks them and hands
 * them to preview::push_control_notice, where the budget over all notices is applied. The error
 * mark is set in push_error_text and push_exit_notice; the bracketing helpers leave it as it was.
 */
#include "output/notices.hpp"

#include <fmt/format.h>

#include "output/preview.hpp"

namespace tarvick::output {

std::string bracket_message(std::string_view text) { return fmt::format("[{}]", text); }

void append_control_notice(Preview& preview, std::string_view text) {
  ControlNotice notice;
  // Added before shrinking, so the newline counts towards the limit; push_control_notice sees it
  // and adds no second.
  if (preview::needs_leading_newline(preview)) notice.head = "\n";
  notice.head.append(text);
  // The as-built limit always leaves room for the marker, so this shrinks.
  preview::shrink_notice(notice, budget::kNoticeAsBuilt);
  preview::push_control_notice(preview, std::move(notice));
}

Response new_error_response(std::string_view message) {
  Response response;
  push_error_message(response, bracket_message(message));
  return response;
}

Response error_response(std::string_view message) {
  Response response;
  push_error_text(response, message);
  return response;
}

void push_error_message(Response& response, std::string message) { push_error_text(response, message); }

void push_error_text(Response& response, std::string_view text) {
  append_control_notice(response.preview, text);
  response.is_error = true;
}

void push_bracketed_notice(Response& response, std::string_view text) {
  append_control_notice(response.preview, bracket_message(text));
}

void push_notice_line(Response& response, std::string_view text) {
  append_control_notice(response.preview, fmt::format("{}\n", bracket_message(text)));
}

void push_exit_notice(Response& response, const WorkerExitReport& report) {
  response.is_error = true;
  // Each later notice starts on a new line, because the one before it ends in "]".
  if (!report.message.empty()) push_bracketed_notice(response, report.message);
  if (report.exit) push_bracketed_notice(response, worker_exit_text(*report.exit));
  if (report.state_lost) push_bracketed_notice(response, "worker stopped: in-memory state lost");
}

}  // namespace tarvick::output
