#include "target_owner/body.hpp"

#include "common/deadline.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_owner/loop.hpp"

namespace tarvick::target_owner {

Result<std::string> read_request_payload(int input_fd, std::string_view label) {
  const SteadyTime deadline = saturating_deadline(std::chrono::steady_clock::now(), kRequestDeadline);
  auto input = launch_protocol::duplicate_descriptor(input_fd);
  if (!input) return std::unexpected(input.error());
  auto stream = launch_protocol::nonblocking_stream(std::move(*input), UniqueFd(), deadline);
  if (!stream) return std::unexpected(stream.error());
  auto payload = launch_protocol::transfer::read_frame(*stream, launch_protocol::kMaxRecordFrame, label);
  if (!payload) return fail(payload.error().message());
  return std::move(*payload);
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
