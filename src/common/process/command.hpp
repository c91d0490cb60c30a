#pragma once
/// The one way this program starts other programs. A `Command` describes the
/// program, its arguments, its environment, its standard streams and the
/// steps to run in the child before the program is loaded; `spawn` starts it
/// as a child, `exec_replace` replaces the current process with it.
///
/// Every started program begins with SIGPIPE at its default action and
/// unblocked: this program ignores SIGPIPE, and an ignored disposition would
/// otherwise survive exec, so `yes | head -1` would behave differently inside.

#include <sys/types.h>

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tarvick::process {

/// A step run in the forked child before the program is loaded. Its `run`
/// must be async-signal-safe (system calls only: no allocation, no locks)
/// and return 0 or an errno value; an error stops the start and `spawn`
/// fails with it, after the step's name where it has one ("joining the
/// worker's pids control group: Device or resource busy (os error 16)").
/// An optional step's error does not stop the start: the child goes on as
/// if the step had not been asked for. What it captures is copied before the
/// fork; the name is read only by the parent.
struct PreExecHook {
  enum class Need { Required, Optional };

  /// An unnamed required step: its error alone says what failed.
  template <class F>
    requires(!std::same_as<std::decay_t<F>, PreExecHook> && std::is_invocable_r_v<int, F&>)
  PreExecHook(F body) : run(std::move(body)) {}  // NOLINT(google-explicit-constructor)
  PreExecHook(std::string name, std::function<int()> body, Need needed = Need::Required)
      : run(std::move(body)), step(std::move(name)), need(needed) {}

  std::function<int()> run;
  /// What the step does, as a failure's text names it; empty: unnamed.
  std::string step;
  Need need = Need::Required;
};

enum class Stdio {
  Inherit,  ///< the parent's descriptor
  Pipe,     ///< a new pipe; the parent's end is returned in the `Child`
  Null,     ///< /dev/null
};

struct Command {
  /// Searched on PATH when it holds no '/'. Also the program's argv[0].
  std::string program;
  /// When set (a descriptor open for reading), the file behind it is
  /// executed and `program` only names it in argv[0]: a file checked through
  /// that descriptor is the one that runs, whatever its path holds by then.
  /// The caller keeps the descriptor open until the start returns.
  int program_fd = -1;
  std::vector<std::string> args;
  /// Starts from an empty environment instead of the parent's.
  bool clear_environment = false;
  /// Changes to the parent's environment, applied in order: a value sets the
  /// variable, nothing removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  std::vector<PreExecHook> pre_exec;
  /// The child leads a new process group, so that a signal sent to the group
  /// reaches the programs it starts as well.
  bool new_process_group = false;
  /// A signal the child receives when the thread that started it ends (0:
  /// none); a child whose parent is already gone when it starts is not run.
  int parent_death_signal = 0;

  explicit Command(std::string program_name) : program(std::move(program_name)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& env(std::string name, std::string value) {
    env_changes.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& env_remove(std::string name) {
    env_changes.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

/// A started child: its process id and the parent's ends of piped streams.
struct Child {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

/// Starts the command. Fails with the system's error when the program cannot
/// be started (not found, not executable, a required pre-exec step failed,
/// after that step's name where it has one): a child that could not load the
/// program never looks like one that ran and exited.
IoResult<Child> spawn(const Command& command);

/// Replaces this process with the command (standard streams as they are;
/// pre-exec steps run first). Returns only on failure.
IoError exec_replace(const Command& command);

}  // namespace tarvick::process
