/*
 * Builds the command line that puts a program in the sandbox, swaps it for the runner's own
 * command, and proves settings by running a trial command to its end. At start-up control passes
 * through prepare_sandbox_launch: it builds the settings for the current directory, serialises
 * them, wraps the proof program with wrap_command and gives the result to run_preflight.
 * verified_runner_command stands apart from that path and takes from an existing wrapper just its
 * environment changes. The functions share no state, and failures travel back as texts that get
 * the label in prepare_sandbox_launch.
 */
#include "sandbox/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "common/process/pidfd.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/own_executable.hpp"
#include "common/process/wait_status.hpp"
#include "common/utf8.hpp"
#include "sandbox/runner_exec.hpp"
#include "sandbox/settings.hpp"

namespace tarvick::sandbox::launch {
namespace {

/// Standard error beyond this is dropped: the message needs its start.
constexpr std::size_t kKeptErrorBytes = 64 * 1024;

// Runs in the child before its exec and returns 0 or the errno value. The child's pid becomes its
// group id, which kill_and_reap relies on.
int own_process_group() { return ::setpgid(0, 0) == 0 ? 0 : errno; }

// Kills the whole group, so helpers the child started and left in it die too, then reaps the child
// so that no zombie stays. The pid cannot be reused before the waitpid, because an unreaped child
// keeps it.
void kill_and_reap(pid_t pid) {
  ::killpg(pid, SIGKILL);
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

/// Milliseconds left until `deadline` for poll, at least 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so 0.6 ms left counts as 0. A passed deadline must also give 0,
  // since poll takes a negative timeout as waiting without end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace

process::Command wrap_command(const std::string& executable, pid_t parent, std::string settings_text,
                              const std::vector<std::string>& command,
                              std::vector<std::pair<std::string, std::optional<std::string>>> env_changes) {
  process::Command wrapper(executable);
  wrapper.env_changes = std::move(env_changes);
  wrapper.arg("sandbox").arg("--exit-with-parent").arg(std::to_string(parent));
  wrapper.arg("--settings-env").arg(std::string(kSettingsVariable)).arg("--");
  for (const std::string& word : command) wrapper.arg(word);
  // Set last, so that a change of the same name in env_changes cannot displace the settings.
  wrapper.env(std::string(kSettingsVariable), std::move(settings_text));
  return wrapper;
}

Result<process::Command> verified_runner_command(const process::Command& wrapper,
                                                 const std::vector<std::string>& command, const json::Object& settings,
                                                 const installation::VerifiedRunner& runner, pid_t owner,
                                                 std::optional<int> repository_ledger, bool project_record) {
  Result<process::Command> started =
      runner_command(runner.path, command, static_cast<std::uint32_t>(owner), std::nullopt,
                     std::string(kSettingsVariable), settings, repository_ledger, project_record);
  if (!started) return started;
  // Later changes win, so the runner's must follow the wrapper's: the wrapper sets the settings
  // variable and the runner's removal then takes it out. In the other order the settings would
  // come back.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = wrapper.env_changes;
  changes.insert(changes.end(), started->env_changes.begin(), started->env_changes.end());
  started->env_changes = std::move(changes);
  // A borrowed descriptor: the VerifiedRunner must stay alive until the returned command has been
  // spawned.
  started->program_fd = runner.fd.get();
  return started;
}

// One poll loop watches both pipes and a pidfd for the child's exit, and ends once the child is
// gone and both pipes have closed. A descendant that holds a pipe open therefore keeps the loop
// waiting, up to the deadline, even after the child itself has exited.
Result<void> run_preflight(process::Command command, std::chrono::seconds limit) {
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  command.pre_exec.push_back(process::close_inherited_pre_exec);
  command.pre_exec.push_back(own_process_group);
  // Taken before the spawn, so the time needed to start the child counts against the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto child = process::spawn(command);
  if (!child) return fail(fmt::format("cannot start sandbox preflight: {}", child.error().message()));
  UniqueFd exited(process::open_pidfd(child->pid));
  if (!exited) {
    // Saved first, because the system calls in kill_and_reap may overwrite errno.
    auto error = IoError::last_os_error();
    kill_and_reap(child->pid);
    return fail(fmt::format("cannot start sandbox preflight: {}", error.message()));
  }

  std::string errors;
  UniqueFd* streams[2] = {&child->stdout_pipe, &child->stderr_pipe};
  bool child_done = false;
  while (!child_done || streams[0]->valid() || streams[1]->valid()) {
    pollfd fds[3];
    nfds_t count = 0;
    for (UniqueFd* stream : streams) {
      if (stream->valid()) fds[count++] = pollfd{stream->get(), POLLIN, 0};
    }
    // Left out once the exit is seen: the pidfd stays readable from then on, and poll would return
    // at once in every round while the pipes drain.
    if (!child_done) fds[count++] = pollfd{exited.get(), POLLIN, 0};
    // The time left is worked out anew each round, so retries after a signal do not extend the
    // limit.
    int ready = ::poll(fds, count, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      auto error = IoError::last_os_error();
      kill_and_reap(child->pid);
      return fail(fmt::format("cannot start sandbox preflight: {}", error.message()));
    }
    if (ready == 0) {
      kill_and_reap(child->pid);
      return fail(fmt::format("sandbox preflight did not finish within {} s", limit.count()));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == exited.get()) {
        child_done = true;
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Found by descriptor rather than by index, since a closed stream shifts the positions in
      // fds.
      UniqueFd& stream = fds[i].fd == streams[0]->get() ? *streams[0] : *streams[1];
      // End of file and a real read error both close the stream, which drops it from the next
      // round's set.
      if (n <= 0) {
        stream.reset();
      } else if (&stream == streams[1] && errors.size() < kKeptErrorBytes) {
        // With 65,000 bytes kept, a read of 4,096 adds 536 and reaches the cap of 65,536. Later
        // output is still read and dropped, as standard output is, so that the child never blocks
        // on a full pipe.
        errors.append(buffer, static_cast<std::size_t>(std::min(n, static_cast<ssize_t>(kKeptErrorBytes - errors.size()))));
      }
    }
  }
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("cannot start sandbox preflight: {}", IoError::last_os_error().message()));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string text;
  // The child may write any bytes, and the cap can cut a character in half, so the text is made
  // valid UTF-8 before it goes into the message.
  utf8::decode_lossy(errors, text);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.pop_back();
  return fail(fmt::format("sandbox preflight failed ({}): {}", process::describe_wait_status(status), text));
}

Result<json::Object> prepare_sandbox_launch(std::optional<std::string> label, json::Object policy,
                                            std::vector<std::string> writable_roots) {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    return fail(fmt::format("cannot find launch workspace: {}", IoError::last_os_error().message()));
  }
  auto settings = build_sandbox_settings(std::move(policy), std::move(writable_roots), buffer);
  // Without a label the settings go back unproved; a failure to build them also leaves here,
  // unlabelled.
  if (!settings || !label) return settings;

  auto labelled = [&](std::string message) { return fail(fmt::format("{}: {}", *label, message)); };
  auto executable = process::own_executable();
  if (!executable) return labelled(fmt::format("cannot locate sandbox launcher: {}", executable.error().message()));
  std::string text = json::to_string(json::Value(*settings));
  // Checked before the spawn, while text still holds the settings: the call below moves it away.
  if (auto fits = check_fits_environment(kSettingsVariable, text); !fits) {
    return labelled(fmt::format("cannot start sandbox preflight: {}", fits.error().message()));
  }
  // The runner knows this command for a proof: it searches for no
  // repository and waits for no lock, which the worker's start does once.
  auto ran =
      run_preflight(wrap_command(executable->string(), ::getpid(), std::move(text), {std::string(kPreflightProgram)}),
                    kPreflightLimit);
  if (!ran) return labelled(ran.error().message());
  return settings;
}

}  // namespace tarvick::sandbox::launch
