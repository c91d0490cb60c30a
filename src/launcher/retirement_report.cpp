/*
 * Turns the launch's outcome into one JSON record for standard output and hands a failed write
 * back to the caller as an error.
 */
#include "launcher/retirement_report.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "launch_protocol/records.hpp"

namespace tarvick::launcher {

Result<void> report_retirement(bool confirmed, const Result<void>& run, launch_protocol::UnfinishedFrame& unfinished,
                               std::chrono::milliseconds end_wait) {
  // The two fields are independent: a launch that fails before any runtime starts carries its
  // error text beside a `confirmed` that is still true.
  launch_protocol::Retired report{confirmed, run ? std::nullopt : std::optional(run.error().message())};
  // A data frame the framer's cancellation cut is completed first.
  if (auto written = launch_protocol::write_retirement_report(STDOUT_FILENO, json::record_to_string(report), unfinished,
                                                              end_wait);
      !written) {
    return fail(fmt::format("cannot report remote retirement: {}", written.error().message()));
  }
  return {};
}

}  // namespace tarvick::launcher
