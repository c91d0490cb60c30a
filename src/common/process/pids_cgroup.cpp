#include "common/process/pids_cgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "common/whole_file.hpp"

namespace tarvick::process {

namespace {

struct Hierarchy {
  std::string mount_point;
  std::string root;
};

std::vector<std::string_view> words(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = std::min(line.find(separator, start), line.size());
    if (end > start) out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool has_word(std::string_view list, char separator, std::string_view word) {
  for (std::string_view item : words(list, separator)) {
    if (item == word) return true;
  }
  return false;
}

/// The mount of the v1 hierarchy that carries `pids`, or of the unified one.
std::optional<Hierarchy> find_mount(const std::string& mountinfo, bool unified) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> fields = words(line, ' ');
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // id, parent, device, root, mount point, options, optional fields, "-",
    // type, source, super options.
    if (dash < 5 || dash + 4 > fields.size()) continue;
    std::string_view type = fields[dash + 1];
    bool matches = unified ? type == "cgroup2" : type == "cgroup" && has_word(fields[dash + 3], ',', "pids");
    if (matches) return Hierarchy{std::string(fields[4]), std::string(fields[3])};
  }
  return std::nullopt;
}

/// This process's group in the v1 hierarchy whose /proc/self/cgroup entry
/// names `pids`, or in the unified one (the entry "0::").
std::optional<std::string> own_group(const std::string& cgroup, bool unified) {
  std::istringstream lines(cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    bool matches = unified ? line.substr(0, first) == "0" && controllers.empty() : has_word(controllers, ',', "pids");
    if (matches) return line.substr(second + 1);
  }
  return std::nullopt;
}

std::optional<std::string> directory_in(const std::string& mountinfo, const std::string& cgroup, bool unified) {
  std::optional<Hierarchy> mount = find_mount(mountinfo, unified);
  std::optional<std::string> group = own_group(cgroup, unified);
  if (!mount || !group || group->empty() || group->front() != '/') return std::nullopt;
  std::string relative;
  if (mount->root == "/") {
    relative = *group;
  } else if (group->starts_with(mount->root) &&
             (group->size() == mount->root.size() || (*group)[mount->root.size()] == '/')) {
    relative = group->substr(mount->root.size());
  } else {
    // Our group lies outside what this mount shows.
    return std::nullopt;
  }
  std::string directory = mount->mount_point;
  if (relative != "/") directory += relative;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}


bool write_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

constexpr std::string_view kNamePrefix = "tarvick-worker-";

std::string name_prefix(pid_t owner) { return std::string(kNamePrefix) + std::to_string(owner) + "-"; }

/// The process that made a group of ours, from its name; nothing for a
/// name of another kind.
std::optional<pid_t> owner_of(std::string_view name) {
  if (!name.starts_with(kNamePrefix)) return std::nullopt;
  name.remove_prefix(kNamePrefix.size());
  pid_t owner = 0;
  std::size_t digits = 0;
  for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 9; ++digits) {
    owner = owner * 10 + (name[digits] - '0');
  }
  if (digits == 0 || digits >= name.size() || name[digits] != '-') return std::nullopt;
  return owner;
}

/// The groups of this process still held: one just made is empty until its
/// child joins it, and must not be taken for a leftover meanwhile. Never
/// destroyed, so that a group dropped late in the process's exit finds it.
struct LiveGroups {
  std::mutex mutex;
  std::set<std::string> directories;
};
LiveGroups& live_groups() {
  static auto* groups = new LiveGroups;
  return *groups;
}

/// Removes the group and the groups made below it (a root cell may make
/// some, which would keep the group), the deepest first; a group that still
/// holds processes stays, with what is above it.
void remove_group(const std::string& directory) {
  std::vector<std::string> below;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) below.push_back(it->path().string());
  }
  std::sort(below.begin(), below.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& group : below) ::rmdir(group.c_str());
  ::rmdir(directory.c_str());
}

/// Groups this process made earlier that were still busy when dropped, and
/// those left by makers that are gone (a launcher killed outright removes
/// nothing); a group that still holds processes stays.
void remove_leftovers(const std::string& parent) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    std::optional<pid_t> owner = owner_of(entry.path().filename().string());
    if (!owner) continue;
    if (*owner == ::getpid() ? !live_groups().directories.contains(entry.path().string())
                             : ::kill(*owner, 0) != 0 && errno == ESRCH) {
      remove_group(entry.path().string());
    }
  }
}

}  // namespace

std::uint64_t worker_pids_limit(const PidsLimitInputs& machine) {
  // Processors beyond any machine's would only overflow the square.
  std::uint64_t cpus = std::min<std::uint64_t>(machine.cpus, 1 << 20);
  std::uint64_t wanted = 2 * cpus * cpus;
  std::uint64_t room = std::min(machine.pid_max, machine.threads_max) / 2;
  return std::max(kMinimumWorkerPidsLimit, std::min(wanted, room));
}

PidsLimitInputs machine_pids_limit_inputs() {
  auto table = [](const char* path) {
    std::uint64_t value = 0;
    std::istringstream in(read_whole_file(path).value_or(""));
    return in >> value ? value : std::numeric_limits<std::uint64_t>::max();
  };
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return PidsLimitInputs{cpus > 0 ? static_cast<std::uint64_t>(cpus) : 1, table("/proc/sys/kernel/pid_max"),
                         table("/proc/sys/kernel/threads-max")};
}

std::uint64_t machine_worker_pids_limit() { return worker_pids_limit(machine_pids_limit_inputs()); }

std::optional<std::string> pids_parent_directory(const std::string& mountinfo, const std::string& cgroup) {
  // A controller bound to a v1 hierarchy is not in the unified one.
  if (auto directory = directory_in(mountinfo, cgroup, false)) return directory;
  return directory_in(mountinfo, cgroup, true);
}

std::optional<PidsCgroup> PidsCgroup::create(std::uint64_t limit) {
  std::optional<std::string> parent =
      pids_parent_directory(read_whole_file("/proc/self/mountinfo").value_or(""), read_whole_file("/proc/self/cgroup").value_or(""));
  if (!parent) return std::nullopt;
  // In the unified hierarchy a child has the controller only when its
  // parent hands it down.
  if (std::filesystem::exists(*parent + "/cgroup.controllers")) {
    std::string enabled = read_whole_file(*parent + "/cgroup.subtree_control").value_or("");
    std::replace(enabled.begin(), enabled.end(), '\n', ' ');
    if (!has_word(enabled, ' ', "pids")) return std::nullopt;
  }
  std::lock_guard lock(live_groups().mutex);
  remove_leftovers(*parent);
  static std::uint64_t next = 0;
  std::string directory = *parent + "/" + name_prefix(::getpid()) + std::to_string(next++);
  if (::mkdir(directory.c_str(), 0755) != 0) return std::nullopt;
  live_groups().directories.insert(directory);
  PidsCgroup group(directory);
  if (!write_file(directory + "/pids.max", std::to_string(limit))) return std::nullopt;
  return group;
}

PidsCgroup::PidsCgroup(PidsCgroup&& other) noexcept : directory_(std::exchange(other.directory_, {})) {}

PidsCgroup::~PidsCgroup() {
  if (directory_.empty()) return;
  std::lock_guard lock(live_groups().mutex);
  live_groups().directories.erase(directory_);
  remove_group(directory_);
}

PreExecHook PidsCgroup::join_step() const {
  return PreExecHook(
      kJoinStep,
      [procs = directory_ + "/cgroup.procs"]() -> int {
        // "0" is the writer itself; its later children start inside.
        int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int error = ::write(fd, "0", 1) == 1 ? 0 : errno;
        ::close(fd);
        return error;
      },
      PreExecHook::Need::Optional);
}

}  // namespace tarvick::process
