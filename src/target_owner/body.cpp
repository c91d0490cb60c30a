#include "target_owner/body.hpp"

#include "common/deadline.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_owner/loop.hpp"

namespace tarvick::target_owner {

Result<std::string> read_request_payload(int input_fd, std::string_view label) {
  return launch_protocol::read_record_frame(
      input_fd, saturating_deadline(std::chrono::steady_clock::now(), kRequestDeadline), label);
}

Result<void> refuse_request(int output_fd, const Error& error) {
  launch_protocol::Retired report;
  report.confirmed = true;
  report.error = error.message();
  // The error is the outcome either way; a report that cannot be written
  // changes nothing about it.
  launch_protocol::UnfinishedFrame nothing_written_yet;
  (void)write_retired(output_fd, report, nothing_written_yet, std::chrono::milliseconds(0));
  return std::unexpected(error);
}

}  // namespace tarvick::target_owner
