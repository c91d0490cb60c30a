#include "owner_contract/orphaned_containers.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tarvick::owner_contract {
namespace {

/// The listing of the labelled containers, and their one removal (each
/// orphan may need its stop timeout).
constexpr std::chrono::seconds kListingDeadline{2};
constexpr std::chrono::seconds kRemovalDeadline{10};

using process::CliOutput;
using process::run_cli;

/// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

/// The entry that a stat line describes, or nothing for a text of another
/// form.
std::optional<ProcEntry> parse_stat(std::string_view stat) {
  // The command name may hold blanks and parentheses; the fields follow the
  // last closing parenthesis: state first, start time twentieth.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::string_view field : split(stat.substr(name_end + 1), ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  if (fields.size() < 20 || !all_digits(fields[19])) return std::nullopt;
  return ProcEntry{std::string(fields[19]), fields[0] == "Z" || fields[0] == "X"};
}

std::optional<ProcEntry> read_entry(const std::string& path) {
  const std::optional<std::string> stat = read_file(path);
  if (!stat) return std::nullopt;
  return parse_stat(*stat);
}

/// Whether the procfs at `root` is of this process's PID namespace, where
/// /proc/PID is the process that kill(PID) reaches. One of an ancestor
/// namespace (kept by `unshare --pid` without a new /proc) shows the PIDs
/// of that namespace: its "NSpid" line lists this process's PID in each
/// namespace from the procfs's down to its own.
bool procfs_is_own(const std::string& root) {
  const std::optional<std::string> status = read_file(root + "/self/status");
  if (!status) return false;
  for (std::string_view line : split(*status, '\n')) {
    if (!line.starts_with("NSpid:")) continue;
    std::vector<std::string_view> pids;
    for (std::string_view field : split(line.substr(6), '\t')) {
      field = utf8::trim_white_space(field);
      if (!field.empty()) pids.push_back(field);
    }
    return pids.size() == 1 && pids[0] == std::to_string(::getpid());
  }
  return false;
}

}  // namespace

std::string owner_process_label(const OwnerProcess& owner) {
  return fmt::format("{}/{}/{}/{}", owner.boot_id, owner.pid_namespace, owner.pid, owner.start_time);
}

std::optional<OwnerProcess> parse_owner_process_label(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, '/');
  if (parts.size() != 4 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  if (!all_digits(parts[2]) || !all_digits(parts[3])) return std::nullopt;
  OwnerProcess owner;
  const auto [end, error] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), owner.pid);
  if (error != std::errc() || end != parts[2].data() + parts[2].size() || owner.pid <= 0) return std::nullopt;
  owner.boot_id = parts[0];
  owner.pid_namespace = parts[1];
  owner.start_time = parts[3];
  return owner;
}

ProcessView process_view(std::string proc_root) {
  ProcessView view;
  view.signal_probe = [](pid_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; };
  if (!procfs_is_own(proc_root)) {
    view.entry_of = [](pid_t) { return std::nullopt; };
    return view;
  }
  view.entry_of = [root = std::move(proc_root)](pid_t pid) { return read_entry(fmt::format("{}/{}/stat", root, pid)); };
  return view;
}

Result<OwnerProcess> this_owner_process() {
  auto failed = [](std::string_view what) {
    return fail(fmt::format("cannot read the owner process identity: {}", what));
  };
  const std::optional<std::string> boot_id = read_file("/proc/sys/kernel/random/boot_id");
  if (!boot_id) return failed("no boot ID");
  char link[256];
  const ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return failed("no PID namespace");
  OwnerProcess self;
  self.boot_id = std::string(utf8::trim_white_space(*boot_id));
  self.pid_namespace = std::string(link, static_cast<std::size_t>(length));
  self.pid = ::getpid();
  // Its own entry whatever procfs /proc is: /proc/PID of an ancestor
  // namespace's procfs is another process.
  std::optional<ProcEntry> started = read_entry("/proc/self/stat");
  if (!started) return failed("no start time");
  self.start_time = std::move(started->start_time);
  // An identity that could not be read back would never be swept.
  if (!parse_owner_process_label(owner_process_label(self))) return failed("unexpected form");
  return self;
}

bool owner_is_gone(std::string_view label, const OwnerProcess& self, const ProcessView& view) {
  const std::optional<OwnerProcess> owner = parse_owner_process_label(label);
  // An owner of another machine or PID namespace may well be alive: its PID
  // names nothing here.
  if (!owner || owner->boot_id != self.boot_id || owner->pid_namespace != self.pid_namespace) return false;
  // Gone only on the kernel's word: no process has the PID, or the one that
  // has it has ended or started at another time (a later one took the PID).
  // /proc may hide a live owner (hidepid hides other users' processes), and
  // a refused probe (EPERM) still says that a process has the PID.
  const int probed = view.signal_probe(owner->pid);
  if (probed == ESRCH) return true;
  if (probed != 0 && probed != EPERM) return false;
  const std::optional<ProcEntry> entry = view.entry_of(owner->pid);
  return entry && (entry->ended || entry->start_time != owner->start_time);
}

Result<std::vector<std::string>> remove_orphaned_containers(const docker::Endpoint& endpoint,
                                                            const process::CancellationPipe& cancellation) {
  Result<OwnerProcess> self = this_owner_process();
  if (!self) return std::unexpected(self.error());
  auto list = docker::base_command(endpoint);
  for (const char* word : {"container", "ls", "--all", "--no-trunc", "--filter"}) list.arg(word);
  list.arg(fmt::format("label={}", kOwnerProcessLabel));
  list.arg("--format").arg(fmt::format("{{{{.ID}}}}\t{{{{.Label \"{}\"}}}}", kOwnerProcessLabel));
  auto listed =
      run_cli(std::move(list), cancellation, std::chrono::steady_clock::now() + kListingDeadline, CliOutput::Capture);
  if (!listed) return std::unexpected(listed.error());
  if (!utf8::is_valid(*listed)) return fail("stream did not contain valid UTF-8");

  const ProcessView view = process_view("/proc");
  std::vector<std::string> orphans;
  for (std::string_view line : split(*listed, '\n')) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (owner_is_gone(utf8::trim_white_space(line.substr(tab + 1)), *self, view)) {
      orphans.emplace_back(line.substr(0, tab));
    }
  }
  if (orphans.empty()) return orphans;
  auto remove = docker::base_command(endpoint);
  for (const char* word : {"container", "rm", "--force", "--volumes", "--"}) remove.arg(word);
  for (const std::string& id : orphans) remove.arg(id);
  auto removed =
      run_cli(std::move(remove), cancellation, std::chrono::steady_clock::now() + kRemovalDeadline, CliOutput::Capture);
  if (!removed) return std::unexpected(removed.error());
  return orphans;
}

}  // namespace tarvick::owner_contract
