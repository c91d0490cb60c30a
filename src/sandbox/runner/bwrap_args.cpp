#include "sandbox/runner/bwrap_args.hpp"

#include <algorithm>

namespace tarvick::sandbox::runner {

std::string normalise(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

bool lies_inside(const std::string& path, const std::string& directory) {
  if (directory == "/") return path != "/";
  return path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/';
}

namespace {
constexpr std::uint64_t kMebibyte = 1024 * 1024;
}  // namespace

std::uint64_t shared_memory_bytes(std::uint64_t physical_bytes) {
  return std::clamp<std::uint64_t>(physical_bytes / 8, 64 * kMebibyte, 1024 * kMebibyte);
}

std::vector<std::string> bwrap_arguments(const RunnerConfig& config, const RunFacts& run,
                                         const std::vector<std::string>& command) {
  std::vector<std::string> args = {"--die-with-parent", "--new-session", "--unshare-all"};
  if (config.network) args.push_back("--share-net");
  args.insert(args.end(), {"--cap-drop", "ALL", "--info-fd", std::to_string(run.info_fd)});
  if (run.seccomp_fd >= 0) args.insert(args.end(), {"--seccomp", std::to_string(run.seccomp_fd)});
  if (config.root_readable) args.insert(args.end(), {"--ro-bind", "/", "/"});
  const std::vector<std::string> shared_memory = {"--size", std::to_string(run.shared_memory_bytes), "--tmpfs",
                                                  "/dev/shm"};
  args.insert(args.end(), {"--dev", "/dev"});
  if (run.gate_fd < 0) args.insert(args.end(), shared_memory.begin(), shared_memory.end());
  args.insert(args.end(), {"--proc", "/proc"});
  // The sandbox user may be the host's root to the kernel, which lets it
  // write sysctls by their owner bits whatever its capabilities.
  for (const char* kernel : {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"}) {
    args.insert(args.end(), {"--ro-bind-try", kernel, kernel});
  }
  // The key rings of the host's users, root's among them, would be listed
  // by number and description. The null device reads empty and takes what
  // is written; a read-only bind would forbid opening it, as devices are.
  if (run.hide_key_listing) args.insert(args.end(), {"--dev-bind", "/dev/null", "/proc/keys"});

  struct Mount {
    std::string path;
    std::string option;
    std::string source;
  };
  auto is_protected = [&](const std::string& path) {
    return std::any_of(run.protected_binds.begin(), run.protected_binds.end(),
                       [&](const RunFacts::ProtectedBind& bind) { return bind.path == path; });
  };
  auto held = [&](const std::string& path) -> const RunFacts::HeldBind* {
    auto found = std::find_if(run.held_paths.begin(), run.held_paths.end(),
                              [&](const RunFacts::HeldBind& bind) { return normalise(bind.path) == path; });
    return found == run.held_paths.end() ? nullptr : &*found;
  };
  std::vector<Mount> mounts;
  for (const PathAccess& entry : config.paths) {
    std::string path = normalise(entry.path);
    const RunFacts::HeldBind* bind = held(path);
    // A read-only path that does not exist has nothing to show; a missing
    // writable one was refused before.
    if (entry.writable) {
      mounts.push_back(bind != nullptr ? Mount{path, "--bind-fd", std::to_string(bind->fd)}
                                       : Mount{path, "--bind", path});
    } else if (!is_protected(path) && bind == nullptr) {
      mounts.push_back({path, "--ro-bind-try", path});
    } else if (!is_protected(path) && bind->fd >= 0) {
      mounts.push_back({path, "--ro-bind-fd", std::to_string(bind->fd)});
    }
  }
  if (run.private_tmp) {
    mounts.push_back(run.private_tmp_fd >= 0 ? Mount{*run.private_tmp, "--bind-fd", std::to_string(run.private_tmp_fd)}
                                             : Mount{*run.private_tmp, "--bind", *run.private_tmp});
  }
  for (const RunFacts::ProtectedBind& bind : run.protected_binds) {
    mounts.push_back({normalise(bind.path), "--ro-bind-fd", std::to_string(bind.fd)});
  }
  auto depth = [](const Mount& mount) {
    return mount.path == "/" ? 0 : std::count(mount.path.begin(), mount.path.end(), '/');
  };
  std::stable_sort(mounts.begin(), mounts.end(), [&](const Mount& a, const Mount& b) { return depth(a) < depth(b); });
  for (const Mount& mount : mounts) args.insert(args.end(), {mount.option, mount.source, mount.path});
  if (run.gate_fd >= 0) {
    // Read in order with the mounts, so every one is made by then; the
    // tmpfs mounted over it hides the file it fills.
    args.insert(args.end(), {"--file", std::to_string(run.gate_fd), "/dev/shm/.gate"});
    args.insert(args.end(), shared_memory.begin(), shared_memory.end());
  }
  // Last, so that mount points under /dev and /proc could still be made.
  // A process's own files under /proc are read-only too: nothing in the
  // sandbox can lower the `oom_score_adj` it was started with (without
  // CAP_SYS_RESOURCE outside, the kernel would let it go down to 0), so the
  // worker stays the kernel's first choice when memory runs out.
  args.insert(args.end(), {"--remount-ro", "/dev", "--remount-ro", "/proc"});
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

}  // namespace tarvick::sandbox::runner
