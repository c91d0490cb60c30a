#pragma once
/// Building replies out of the server's own notices, and the notices of a
/// worker that ended.

#include <optional>
#include <string>
#include <string_view>

#include "output/response.hpp"
#include "output/worker_exit.hpp"

namespace tarvick::output {

/// How the worker ended, as the worker client reports it.
struct WorkerExitReport {
  std::string message;
  /// Absent when the worker's end was not seen, or is not this report's.
  std::optional<WorkerExit> exit;
  bool state_lost = false;
  /// Shows the exit notices even for an exit the client expected.
  bool force_notices = false;
};

/// "[{text}]".
std::string bracket_message(std::string_view text);

/// Pushes a control notice on a line of its own, shrunk to 8192 bytes.
void append_control_notice(Preview& preview, std::string_view text);

/// A new error reply whose only content is "[{message}]".
Response new_error_response(std::string_view message);
/// A new error reply holding the message as a notice, unbracketed.
Response error_response(std::string_view message);
/// Appends the text as a notice and marks the reply as an error.
void push_error_message(Response& response, std::string message);
void push_error_text(Response& response, std::string_view text);
/// Appends "[{text}]".
void push_bracketed_notice(Response& response, std::string_view text);
/// Appends "[{text}]\n".
void push_notice_line(Response& response, std::string_view text);

/// Marks the reply as an error and appends, each bracketed: the report's
/// message, the exit (`worker_exit_text`), and "worker stopped: in-memory
/// state lost" when the state was lost.
void push_exit_notice(Response& response, const WorkerExitReport& report);

}  // namespace tarvick::output
