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
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/process/pidfd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "sandbox/git_protection/protection.hpp"
#include "sandbox/runner/bubblewrap_digest.hpp"
#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/command_environment.hpp"
#include "sandbox/runner/config.hpp"
#include "sandbox/runner/held_paths.hpp"
#include "sandbox/runner/link_free_path.hpp"
#include "sandbox/runner/mount_attempts.hpp"
#include "sandbox/runner/mount_check.hpp"
#include "sandbox/runner/private_tmp.hpp"
#include "sandbox/runner/proof_start.hpp"
#include "sandbox/runner/seccomp_filter.hpp"
#include "sandbox/runner/supervisor.hpp"

extern char** environ;

namespace tarvick::sandbox::runner {
namespace {

void say(std::string_view message);

/// How long bwrap may take to make its mounts.
constexpr std::chrono::seconds kGateWait{60};
/// Room kept for bwrap's own descriptors beside those it binds.
constexpr rlim_t kDescriptorRoom = 64;

/// The descriptors bwrap reads (its info pipe's write end, the seccomp
/// program, the gate, each held protected path), which the child keeps
/// across exec. Filled before the fork and only read after it.
std::vector<int> fds_for_child;

int keep_fds_for_child() {
  for (int fd : fds_for_child) {
    if (fd < 0) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) return errno;
  }
  return 0;
}

/// A pipe filled to the brim: bwrap's first read of it makes room, which
/// shows that bwrap has made every mount before it; the write end's close
/// lets bwrap go on.
struct Gate {
  UniqueFd read_end;
  UniqueFd write_end;
};

IoResult<Gate> make_gate() {
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  // The smallest pipe: bwrap copies what it holds into a file of its own.
  ::fcntl(pipe->write_end.get(), F_SETPIPE_SZ, 4096);
  if (auto set = set_nonblocking(pipe->write_end.get()); !set) return std::unexpected(set.error());
  const std::string block(4096, '\0');
  while (write_available(pipe->write_end.get(), block) == block.size()) {
  }
  return Gate{std::move(pipe->read_end), std::move(pipe->write_end)};
}

/// Whether bwrap reached the gate before `deadline`; false when it ended
/// first or took too long.
bool reached_gate(int gate, int bwrap_exit, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{gate, POLLOUT, 0}, {bwrap_exit, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0 || fds[1].revents != 0) return false;
    if ((fds[0].revents & POLLOUT) != 0) return true;
  }
}

/// bwrap's description of the sandbox, read until it is whole; empty when
/// bwrap closed it first.
std::string read_info(int info, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  while (init_from_info(text) <= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd = {info, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      if (errno == EINTR) continue;
      return {};
    }
    char buffer[4096];
    ssize_t n = ::read(info, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

/// Whether `fd` still holds the file at `path`, reached without a link.
bool still_in_place(const std::string& path, int fd) {
  if (path == "/") return true;
  auto parent = open_parent_without_links(path);
  if (!parent || parent->name.empty()) return false;
  struct stat held {};
  struct stat there {};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(parent->fd.get(), parent->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

/// Whether `fd` still holds the file the system's lookup of `path` reaches.
bool still_reached(const std::string& path, int fd) {
  struct stat held {};
  struct stat there {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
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

void set_environment(process::Command& bwrap, const RunnerConfig& config, std::string_view config_name,
                     const PrivateTmp* tmp, StartKind kind) {
  bwrap.clear_environment = true;
  std::vector<std::string_view> inherited;
  for (char** entry = environ; entry && *entry; ++entry) inherited.emplace_back(*entry);
  std::optional<std::string> tmp_path;
  if (tmp != nullptr) tmp_path = tmp->path();
  for (auto& [name, value] : command_environment(config, config_name, inherited, tmp_path, kind)) {
    bwrap.env(std::move(name), std::move(value));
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

  // Each configured path is held from its check on and bound from that
  // descriptor.
  auto held_configured = hold_configured_paths(*config);
  if (!held_configured) return refuse(held_configured.error().message());
  const auto& configured = held_configured->binds;

  // The server's ledger is read and written back here, before anything of
  // the sandbox exists, and never reaches bubblewrap.
  UniqueFd ledger_fd;
  if (config->repository_ledger) {
    ledger_fd.reset(*config->repository_ledger);
    ::fcntl(ledger_fd.get(), F_SETFD, FD_CLOEXEC);
  }
  // Room for a descriptor per protected path while they are held; put back
  // to what bwrap needs once their number is known.
  rlimit descriptors{};
  bool limit_raised = false;
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    rlimit raised = descriptors;
    raised.rlim_cur = descriptors.rlim_max;
    limit_raised = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  std::optional<std::string> home;
  if (const char* value = std::getenv("HOME"); value != nullptr) home = value;
  const StartKind kind = start_kind(*config, command);
  auto git = git_protection::protect_git_paths(*config, ledger_fd ? std::optional(ledger_fd.get()) : std::nullopt,
                                               home, {}, kind);
  if (!git) return refuse(git.error().message());
  for (const std::string& notice : git->notices) say(notice);
  auto& guarded = git->guarded;
  // Each held path reaches bwrap as a descriptor of its own.
  if (limit_raised) {
    rlimit needed = descriptors;
    needed.rlim_cur =
        std::min(descriptors.rlim_max,
                 std::max(descriptors.rlim_cur,
                          static_cast<rlim_t>(guarded.binds().size() + configured.size()) * 2 + kDescriptorRoom));
    ::setrlimit(RLIMIT_NOFILE, &needed);
  }

  std::optional<PrivateTmp> tmp;
  if (config->private_tmp) {
    std::string parent = host.tmpdir && ::access(host.tmpdir->c_str(), W_OK) == 0 ? *host.tmpdir : "/tmp";
    PrivateTmp::sweep(parent);
    auto made = PrivateTmp::create(parent);
    if (!made) return refuse(made.error().message());
    tmp.emplace(std::move(*made));
    // The parent may lie inside a writable root of an earlier run.
    auto held = hold_writable_path(tmp->path());
    if (!held) return refuse(held.error().message());
    struct stat as_made {};
    struct stat there {};
    if (::fstat(tmp->fd(), &as_made) != 0 || ::fstat(held->get(), &there) != 0 || as_made.st_dev != there.st_dev ||
        as_made.st_ino != there.st_ino) {
      return refuse(fmt::format("the private temporary directory '{}' was moved once made", tmp->path()));
    }
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, signal);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  supervised.signals.reset(::signalfd(-1, &handled, SFD_CLOEXEC));
  if (!supervised.signals) {
    return refuse(fmt::format("cannot prepare supervision: {}", IoError::last_os_error().message()));
  }

  // Every path bound, held: the configured ones (those a protected path
  // gives way to aside; one that did not exist has nothing to bind), the
  // private temporary directory and the protected paths.
  enum class Lookup { WithoutLinks, AsTheSystem };
  struct Bound {
    HeldPath held;
    Lookup lookup = Lookup::WithoutLinks;
    bool configured = false;
  };
  std::vector<Bound> bound_paths;
  std::vector<RunFacts::HeldBind> absent;
  const auto protected_paths = guarded.binds();
  auto is_protected = [&](const std::string& path) {
    return std::any_of(protected_paths.begin(), protected_paths.end(),
                       [&](const auto& bind) { return normalise(bind.path) == path; });
  };
  for (std::size_t i = 0; i < config->paths.size(); ++i) {
    if (!configured[i]) continue;
    const RunFacts::HeldBind& bind = *configured[i];
    bool writable = config->paths[i].writable;
    if (!writable && bind.fd < 0) {
      absent.push_back(bind);
    } else if (writable || !is_protected(bind.path)) {
      bound_paths.push_back(
          {{bind.path, bind.fd, {writable, true}}, writable ? Lookup::WithoutLinks : Lookup::AsTheSystem, true});
    }
  }
  if (tmp) bound_paths.push_back({{tmp->path(), tmp->fd(), {true, true}}, Lookup::WithoutLinks, false});
  std::vector<AttemptPath> attempt_paths;
  for (const Bound& path : bound_paths) attempt_paths.push_back({path.held.path, true});
  for (const auto& bind : protected_paths) {
    bound_paths.push_back({{bind.path, bind.fd, {false, false}}, Lookup::WithoutLinks, false});
    attempt_paths.push_back({bind.path, false});
  }
  auto in_place = [&] {
    std::vector<bool> there;
    for (const Bound& path : bound_paths) {
      there.push_back(path.lookup == Lookup::WithoutLinks ? still_in_place(path.held.path, path.held.fd)
                                                          : still_reached(path.held.path, path.held.fd));
    }
    return there;
  };

  MountAttempts attempts(std::move(attempt_paths));
  for (;;) {
    auto info = make_pipe();
    auto gate = make_gate();
    if (!info || !gate) {
      return refuse(fmt::format("cannot prepare supervision: {}", IoError::last_os_error().message()));
    }
    // The kernel's key rings and new user namespaces stay out of reach
    // always; with the network restricted, so does every socket of the host.
    auto seccomp = seccomp_program(!config->network);
    if (!seccomp) return refuse(fmt::format("cannot prepare the socket filter: {}", seccomp.error().message()));

    // What moved since it was held is not bound by its name: bubblewrap
    // would make it anew in its place.
    std::vector<bool> binds = attempts.plan(in_place());
    std::vector<HeldPath> held;
    RunFacts run;
    run.held_paths = absent;
    for (std::size_t i = 0; i < bound_paths.size(); ++i) {
      if (!binds[i]) continue;
      const Bound& path = bound_paths[i];
      held.push_back(path.held);
      if (path.configured) {
        run.held_paths.push_back({path.held.path, path.held.fd});
      } else if (tmp && path.held.fd == tmp->fd()) {
        run.private_tmp_fd = path.held.fd;
      } else {
        run.protected_binds.push_back({path.held.path, path.held.fd});
      }
    }
    if (tmp) run.private_tmp = tmp->path();
    run.info_fd = info->write_end.get();
    run.seccomp_fd = seccomp->get();
    run.gate_fd = gate->read_end.get();
    run.hide_key_listing = ::access("/proc/keys", F_OK) == 0;
    run.shared_memory_bytes = shared_memory_bytes(static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                                  static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    process::Command bwrap(bwrap_path);
    bwrap.program_fd = bwrap_fd->get();
    for (std::string& arg : bwrap_arguments(*config, run, command)) bwrap.arg(std::move(arg));
    set_environment(bwrap, *config, config_name, tmp ? &*tmp : nullptr, kind);
    fds_for_child = {run.info_fd, run.seccomp_fd, run.gate_fd};
    for (const HeldPath& path : held) fds_for_child.push_back(path.fd);
    bwrap.pre_exec = {process::close_inherited_pre_exec, keep_fds_for_child, unblock_signals};
    auto child = process::spawn(bwrap);
    if (!child) return refuse(fmt::format("cannot start bubblewrap: {}", child.error().message()));
    info->write_end.reset();
    seccomp->reset();
    gate->read_end.reset();

    UniqueFd exited(process::open_pidfd(child->pid));
    auto deadline = std::chrono::steady_clock::now() + kGateWait;
    bool reached = exited && reached_gate(gate->write_end.get(), exited.get(), deadline);
    std::string info_text = reached ? read_info(info->read_end.get(), deadline) : std::string();
    pid_t init = init_from_info(info_text);
    // Mounts that cannot be read are taken as misplaced, every one.
    std::vector<std::string> misplaced;
    if (reached && init > 0) {
      misplaced = misplaced_in_sandbox(init, held);
    } else if (reached) {
      for (const HeldPath& path : held) misplaced.push_back(path.path);
    }
    MountAttempts::Verdict verdict = attempts.judge({reached, misplaced, in_place()});
    auto end_attempt = [&] {
      // The sandbox's first process dies with bwrap, before anything of
      // the command ran.
      UniqueFd first(process::open_pidfd(init));
      if (init > 0 && first) ::syscall(SYS_pidfd_send_signal, first.get(), SIGKILL, nullptr, 0);
      ::kill(child->pid, SIGKILL);
      while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    };
    if (verdict.again) {
      // Made again from the start.
      end_attempt();
      continue;
    }
    for (const std::string& notice :
         git->tell_moved(*config, ledger_fd ? std::optional(ledger_fd.get()) : std::nullopt, verdict.told)) {
      say(notice);
    }
    ledger_fd.reset();
    if (!verdict.refused.empty()) {
      end_attempt();
      return refuse(fmt::format("'{}' was moved while the sandbox was made, so nothing ran", verdict.refused.front()));
    }
    // bwrap goes on with the command; one that ended or stalled before the
    // gate is ended and waited for as any other.
    gate->write_end.reset();
    if (!reached) ::kill(child->pid, SIGKILL);
    bwrap_fd->reset();
    supervised.bwrap = child->pid;
    supervised.info = std::move(info->read_end);
    supervised.info_text = std::move(info_text);
    break;
  }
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
