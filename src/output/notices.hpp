#pragma once
/// Building replies out of the server's own notices, and the notices of a
/// worker that ended.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "output/response.hpp"

namespace tarvick::worker_client::output {

/// How the worker ended, as the worker client reports it.
struct WorkerExitReport {
  struct Exited {
    std::int32_t code;
  };
  struct Signaled {
    std::int32_t signal;
  };
  std::string message;
  std::variant<std::monostate, Exited, Signaled> status;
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
/// message, "worker exited with status {}" or "worker terminated by signal {}",
/// and "worker stopped: in-memory state lost" when the state was lost.
void push_worker_exit_notices(Response& response, const WorkerExitReport& report);
void push_exit_notice(Response& response, const WorkerExitReport& report);

}  // namespace tarvick::worker_client::output
