// tarvick-sandbox: the private runner of the native sandbox.
//
//   tarvick-sandbox --config-env NAME -- COMMAND [ARG...]
//
// Reads its configuration (the sandbox settings with `version` and
// `lifecycle`) from the variable NAME, turns it into a bubblewrap command
// line, runs the command under the bubblewrap installed beside it (checked
// against the digest built in), and passes on the command's exit status
// (128 + N after death by signal N). A configuration it cannot honour is
// refused with a message and status 1.

#include <fcntl.h>
#include <signal.h>
#include "common/process/pidfd.hpp"
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/process/close_inherited.hpp"
#include "common/process/command.hpp"
#include "common/process/own_executable.hpp"
#include "common/process/wait_status.hpp"
#include "sandbox/files/private_file.hpp"
#include "sandbox/runner/bubblewrap_digest.hpp"
#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/config.hpp"
#include "sandbox/runner/git_protection.hpp"
#include "sandbox/runner/link_free_path.hpp"
#include "sandbox/runner/private_tmp.hpp"
#include "sandbox/runner/seccomp_filter.hpp"
#include "sandbox/runner/supervisor.hpp"

extern char** environ;

namespace tarvick::sandbox::runner {
namespace {

constexpr std::string_view kMarker = "TARVICK_SANDBOX";

/// The descriptors bwrap reads (its info pipe's write end, the seccomp
/// program), which the child keeps across exec; -1 for none.
int fds_for_child[2] = {-1, -1};

int keep_fds_for_child() {
  for (int fd : fds_for_child) {
    if (fd < 0) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) return errno;
  }
  return 0;
}

/// A pipe holding the seccomp program, closed for writing: bwrap reads it to
/// its end.
IoResult<UniqueFd> seccomp_program(bool restrict_sockets) {
  std::vector<sock_filter> program = sandbox_filter(restrict_sockets);
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  std::string_view bytes(reinterpret_cast<const char*>(program.data()), program.size() * sizeof(sock_filter));
  if (auto written = write_fully(pipe->write_end.get(), bytes); !written) return std::unexpected(written.error());
  return std::move(pipe->read_end);
}

int unblock_signals() {
  sigset_t none;
  sigemptyset(&none);
  return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0 ? 0 : errno;
}

void say(std::string_view message) {
  std::string line = fmt::format("tarvick-sandbox: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int refuse(std::string_view message) {
  say(message);
  return 1;
}

std::string own_directory() {
  auto executable = process::own_executable();
  if (!executable || executable->empty()) return {};
  const std::string path = executable->string();
  return path.substr(0, path.rfind('/'));
}

/// The command's environment: inherited (without the configuration
/// variable) or empty, then the configured variables, the marker and the
/// private temporary directory.
void set_environment(process::Command& bwrap, const RunnerConfig& config, std::string_view config_name,
                     const PrivateTmp* tmp) {
  bwrap.clear_environment = true;
  if (config.inherit_environment) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      std::size_t equals = text.find('=');
      if (equals == std::string_view::npos || text.substr(0, equals) == config_name) continue;
      bwrap.env(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  for (const auto& [name, value] : config.environment) bwrap.env(name, value);
  bwrap.env(std::string(kMarker), "1");
  if (tmp != nullptr) {
    for (const std::string& name : *config.private_tmp) bwrap.env(name, tmp->path());
  }
}

int run(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[1]) != "--config-env" || std::string_view(argv[3]) != "--") {
    return refuse("usage: tarvick-sandbox --config-env NAME -- COMMAND [ARG...]");
  }
  std::string config_name = argv[2];
  std::vector<std::string> command(argv + 4, argv + argc);
  const char* text = std::getenv(config_name.c_str());
  if (text == nullptr) return refuse(fmt::format("the configuration variable {} is not set", config_name));

  HostFacts host;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return refuse(fmt::format("cannot read the current directory: {}", IoError::last_os_error().message()));
  }
  host.current_directory = cwd;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') host.tmpdir = tmpdir;
  auto config = read_config(text, host);
  if (!config) return refuse(config.error().message());

  Supervised supervised;
  supervised.retire_on_sigterm = config->retire_on_sigterm;
  if (config->parent_pid) {
    // Our parent's pidfd, confirmed as still our parent after it was
    // opened, stands for the owner without a race against pid reuse.
    supervised.owner.reset(process::open_pidfd(*config->parent_pid));
    if (!supervised.owner || ::getppid() != *config->parent_pid) {
      return refuse(fmt::format("owner process {} is not this runner's parent", *config->parent_pid));
    }
  }

  std::string bwrap_path = own_directory() + "/bwrap";
  auto bwrap_fd = files::open_verified(AT_FDCWD, bwrap_path, generated::kBubblewrap[0].digest, true);
  if (!bwrap_fd) return refuse(fmt::format("cannot use {}: {}", bwrap_path, bwrap_fd.error().text()));

  for (const PathAccess& entry : config->paths) {
    if (!entry.writable) continue;
    if (auto checked = check_writable_path(entry.path); !checked) return refuse(checked.error().message());
  }

  // The server's ledger is read and written back here, before anything of
  // the sandbox exists, and never reaches bubblewrap.
  UniqueFd ledger_fd;
  if (config->repository_ledger) {
    ledger_fd.reset(*config->repository_ledger);
    ::fcntl(ledger_fd.get(), F_SETFD, FD_CLOEXEC);
  }
  std::optional<std::string> home;
  if (const char* value = std::getenv("HOME"); value != nullptr) home = value;
  auto git = protect_git_paths(*config, ledger_fd ? std::optional(ledger_fd.get()) : std::nullopt, home);
  if (!git) return refuse(git.error().message());
  for (const std::string& notice : git->notices) say(notice);
  ledger_fd.reset();
  ProtectedPaths& guarded = git->guarded;

  std::optional<PrivateTmp> tmp;
  if (config->private_tmp) {
    std::string parent = host.tmpdir && ::access(host.tmpdir->c_str(), W_OK) == 0 ? *host.tmpdir : "/tmp";
    PrivateTmp::sweep(parent);
    auto made = PrivateTmp::create(parent);
    if (!made) return refuse(made.error().message());
    tmp.emplace(std::move(*made));
    // The parent may lie inside a writable root of an earlier run.
    if (auto checked = check_writable_path(tmp->path()); !checked) return refuse(checked.error().message());
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, signal);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  supervised.signals.reset(::signalfd(-1, &handled, SFD_CLOEXEC));
  auto info = make_pipe();
  if (!supervised.signals || !info) {
    return refuse(fmt::format("cannot prepare supervision: {}", IoError::last_os_error().message()));
  }
  // The kernel's key rings and new user namespaces stay out of reach
  // always; with the network restricted, so does every socket of the host.
  auto seccomp = seccomp_program(!config->network);
  if (!seccomp) return refuse(fmt::format("cannot prepare the socket filter: {}", seccomp.error().message()));

  RunFacts run;
  if (tmp) run.private_tmp = tmp->path();
  run.protected_paths = guarded.paths();
  run.optional_protected_paths = guarded.found_paths();
  run.info_fd = info->write_end.get();
  run.seccomp_fd = seccomp->get();
  run.hide_key_listing = ::access("/proc/keys", F_OK) == 0;
  run.shared_memory_bytes = shared_memory_bytes(static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                                static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  process::Command bwrap(bwrap_path);
  bwrap.program_fd = bwrap_fd->get();
  for (std::string& arg : bwrap_arguments(*config, run, command)) bwrap.arg(std::move(arg));
  set_environment(bwrap, *config, config_name, tmp ? &*tmp : nullptr);
  fds_for_child[0] = run.info_fd;
  fds_for_child[1] = run.seccomp_fd;
  bwrap.pre_exec = {process::close_inherited_pre_exec, keep_fds_for_child, unblock_signals};
  auto child = process::spawn(bwrap);
  if (!child) return refuse(fmt::format("cannot start bubblewrap: {}", child.error().message()));
  info->write_end.reset();
  seccomp->reset();
  bwrap_fd->reset();

  supervised.bwrap = child->pid;
  supervised.info = std::move(info->read_end);
  int status = supervise(std::move(supervised));
  if (status < 0) return refuse(fmt::format("cannot wait for bubblewrap: {}", IoError::last_os_error().message()));
  if (tmp) {
    if (auto removed = tmp->remove(); !removed) say(removed.error().message());
  }
  guarded.release();
  return process::exit_code_of(status);
}

}  // namespace
}  // namespace tarvick::sandbox::runner

int main(int argc, char** argv) { return tarvick::sandbox::runner::run(argc, argv); }
