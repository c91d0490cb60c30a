#pragma once
/// Running one outside tool of a resolution (`ir`, `uv`, `Rscript`, `R`) as
/// a resolver child: in a process group of its own with SIGINT at its
/// default, output captured, its exit observed without reaping, and stopped
/// through the resolution's control. After the child ends for any reason its
/// whole process group is killed and the child reaped before the output is
/// read, so nothing it started outlives the run.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/operation_control.hpp"
#include "common/process/command.hpp"
#include "resolver/process/control.hpp"

namespace tarvick::resolver::process {

/// What a finished child left.
struct ResolverOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  /// The error met while writing the child's input, if any.
  std::optional<IoError> stdin_error;
  /// The raw wait status; zero is success.
  int status = 0;
};

/// Where a resolution registers its controls: each `ResolverControl` of the
/// resolution, with the first child it runs, into the caller's control cell
/// (when given, the latest control replacing the earlier) and then through
/// the sink (the worker lifecycle's admission, or the SSH host's registry).
/// A resolution whose steps stop their children through controls of their
/// own thus has every child reachable. A refusal stops the child and is the
/// run's error.
struct ResolutionContext {
  std::optional<SharedOperationControl>* control_cell = nullptr;
  ControlSink sink;
};

/// The pre-exec step that puts SIGINT back to its default action and
/// unblocks it: the server may ignore or block it, and `uv` and `ir` must
/// stop on an interrupt.
int restore_sigint();
/// The pre-exec step that makes the child lead a process group of its own.
int own_process_group();

/// Applies the child conventions: own process group, SIGINT restored,
/// output piped, input piped when `with_input`, else the null device.
void apply_child_conventions(tarvick::process::Command& command, bool with_input);

/// Runs a spawned child to its end: readers, registration (first child of
/// the resolution only), exit observer, input, then the run loop.
Result<ResolverOutput> run_child(ResolverControl& control, tarvick::process::Child child, ResolutionContext& context,
                                 std::string_view command_text, std::string_view kind,
                                 std::optional<std::string> input = std::nullopt);

/// Kills the child's process group and reaps the child: its wait status.
Result<int> stop_resolver(pid_t pid, std::string_view command_text, std::string_view kind);

/// The detail of a failed child: standard error decoded leniently and
/// trimmed, or standard output the same way when standard error is blank.
std::string failure_detail(const ResolverOutput& output);

/// Spawns the command under the child conventions and runs it with
/// `run_child`. A spawn failure gives `spawn_failure(error text)`. Programs
/// are run by the path given: a name without "/" is never looked up on PATH
/// here (callers search PATH safely themselves), so it fails as not found.
Result<ResolverOutput> spawn_and_run(ResolverControl& control, tarvick::process::Command command,
                                     ResolutionContext& context, std::string_view command_text, std::string_view kind,
                                     const std::function<std::string(const std::string&)>& spawn_failure,
                                     std::optional<std::string> input = std::nullopt);

}  // namespace tarvick::resolver::process
