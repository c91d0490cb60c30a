#include "launcher/remote_launcher.hpp"

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "launcher/launch_steps.hpp"
#include "launcher/retirement_report.hpp"

namespace tarvick::launcher {

LauncherEnd run_remote_launcher(const target_kind::TargetKind& kind, bool probe) {
  const SteadyTime deadline = saturating_deadline(std::chrono::steady_clock::now(), kLaunchDeadline);

  bool confirmed = true;
  // Standard output's one record of a frame cut part-way, shared by the
  // greeting, the output framer and the report.
  launch_protocol::UnfinishedFrame unfinished;
  Result<void> run = launch(kind, probe, deadline, confirmed, unfinished);
  Result<void> reported = report_retirement(confirmed, run, unfinished, kind.retirement_wait);
  // A report that cannot be written adds to the launch's own failure.
  if (!reported && !run) {
    return {fail(fmt::format("{}; {}", run.error().message(), reported.error().message()))};
  }
  if (!reported) return {reported};
  return {run, probe};
}

}  // namespace tarvick::launcher
