/*
 * Finds, reads and replaces the workspace's ledger file, reaching it through directory descriptors
 * so that a link on the way is refused, not followed. A start asks record_exposed whether the file
 * may be used at all, then calls read_record; where that yields none, earlier_sessions tells a
 * lost record from one not yet made. A ledger that names another workspace goes through relocated
 * before its paths are compared, and write_record puts the new one in place last. No state is kept
 * between calls but the file itself.
 */
#include "sandbox/git_protection/record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/io_error.hpp"
#include "sandbox/git_protection/paths.hpp"
#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/link_free_path.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
// O_PATH suffices because these descriptors only serve as the starting point of further *at calls;
// nothing is read through them.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The directory `name` in `parent` (whose path is `path`), made where it
/// is missing; never a link.
Result<UniqueFd> directory_at(int parent, const char* name, const std::string& path) {
  // EEXIST also covers a link or a plain file of that name, and another start that made the
  // directory first; the checks below sort these out.
  if (::mkdirat(parent, name, kDirectoryMode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  struct stat status {};
  // This check only gives a clearer message: a link put there afterwards is still refused by
  // O_NOFOLLOW in the open below.
  if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
    return fail(fmt::format("the symbolic link {} is on its way", shown_path(path)));
  }
  UniqueFd fd(::openat(parent, name, kDirectoryFlags));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

Error cannot_keep(const std::string& workspace, const std::string& cause) {
  return Error(fmt::format("cannot keep the git protection record {}: {}", shown_path(record_path(workspace)), cause));
}

}  // namespace

std::string record_path(const std::string& workspace) { return joined_path(workspace, kRecordPath); }

// The longest path that holds the record decides, and 0 means that none does. With a writable /w
// (3) and a guarded /w/.agents (11) it is not exposed; a writable entry for the record itself (39)
// exposes it again. On a tie both are the same path, and read-only wins.
bool record_exposed(const runner::RunnerConfig& config, const std::vector<std::string>& guarded) {
  std::string record = record_path(runner::normalise(config.workspace));
  std::size_t writable = 0;
  std::size_t read_only = 0;
  auto holds = [&](const std::string& path) { return path == record || runner::lies_inside(record, path); };
  for (const runner::PathAccess& entry : config.paths) {
    std::string path = runner::normalise(entry.path);
    if (entry.writable && holds(path)) writable = std::max(writable, path.size() + 1);
  }
  for (const std::string& path : guarded) {
    if (holds(path)) read_only = std::max(read_only, path.size() + 1);
  }
  return writable > read_only;
}

std::string sessions_path(const std::string& workspace) { return joined_path(workspace, ".agents/tarvick/sessions"); }

bool earlier_sessions(const std::string& workspace, std::optional<pid_t> server) {
  auto parent = runner::open_parent_without_links(sessions_path(workspace));
  if (!parent) {
    // Only a path that is plainly absent counts as no earlier start; a link or any other error
    // answers true, so a doubt is told rather than passed over.
    return !parent.error().link.empty() || (parent.error().error != ENOENT && parent.error().error != ENOTDIR);
  }
  int fd = ::openat(parent->fd.get(), parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT && errno != ENOTDIR;
  DIR* stream = ::fdopendir(fd);
  // The stream owns the descriptor only once fdopendir succeeds, so it is closed by hand here and
  // by closedir below.
  if (stream == nullptr) {
    ::close(fd);
    return true;
  }
  // The number is padded to ten digits: server 4321 looks for names ending in "-0000004321".
  // Without a server the suffix is empty and would match every name, hence the test for empty in
  // the loop.
  const std::string own = server ? fmt::format("-{:010}", *server) : std::string();
  bool earlier = false;
  while (const struct dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (!own.empty() && name.ends_with(own))) continue;
    earlier = true;
    break;
  }
  ::closedir(stream);
  return earlier;
}

Result<std::optional<Ledger>> read_record(const std::string& workspace) {
  std::string path = record_path(workspace);
  auto cannot_read = [&](const std::string& cause) {
    return fail(fmt::format("cannot read the git protection record {}: {}", shown_path(path), cause));
  };
  auto parent = runner::open_parent_without_links(path);
  if (!parent) {
    if (!parent.error().link.empty()) {
      return cannot_read(fmt::format("it passes through the symbolic link {}", shown_path(parent.error().link)));
    }
    // Nothing there, or something that is no directory on the way (an
    // `.agents` file): no record was ever kept there.
    if (parent.error().error == ENOENT || parent.error().error == ENOTDIR) return std::optional<Ledger>();
    return cannot_read(os_error_text(parent.error().error));
  }
  // O_NONBLOCK keeps a FIFO under this name from hanging the start before the file type is checked
  // on the open descriptor.
  UniqueFd fd(::openat(parent->fd.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Ledger>();
    return cannot_read(os_error_text(errno));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return cannot_read(os_error_text(errno));
  if (!S_ISREG(status.st_mode)) return cannot_read("it is not a regular file");
  auto ledger = read_ledger(fd.get());
  if (!ledger) return cannot_read(ledger.error().message());
  // Notices and the known flag belong to a server's memory, so whatever the file says of them is
  // dropped.
  ledger->notices.clear();
  ledger->known = false;
  return std::optional<Ledger>(std::move(*ledger));
}

Result<void> write_record(const std::string& workspace, const Ledger& ledger) {
  // This opens the workspace itself, the parent of `.agents`, so that `.agents` can be made below
  // when missing.
  auto top = runner::open_parent_without_links(joined_path(workspace, ".agents"));
  if (!top) {
    if (!top.error().link.empty()) {
      return std::unexpected(
          cannot_keep(workspace, fmt::format("the symbolic link {} is on its way", shown_path(top.error().link))));
    }
    return std::unexpected(cannot_keep(workspace, os_error_text(top.error().error)));
  }
  const std::string agents_path = joined_path(workspace, ".agents");
  auto agents = directory_at(top->fd.get(), ".agents", agents_path);
  if (!agents) return std::unexpected(cannot_keep(workspace, agents.error().message()));
  auto tarvick = directory_at(agents->get(), "tarvick", joined_path(agents_path, "tarvick"));
  if (!tarvick) return std::unexpected(cannot_keep(workspace, tarvick.error().message()));

  const std::string name(kRecordPath.substr(kRecordPath.rfind('/') + 1));
  // One temporary name per runner: a stale one (left by a runner that was
  // killed, whose number came round again) is ours to replace.
  const std::string temporary = fmt::format(".{}.{}.tmp", name, ::getpid());
  // O_EXCL never opens a file that already exists, so a leftover is unlinked and the creation
  // tried once more.
  constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd file(::openat(tarvick->get(), temporary.c_str(), flags, kFileMode));
  if (!file && errno == EEXIST && ::unlinkat(tarvick->get(), temporary.c_str(), 0) == 0) {
    file.reset(::openat(tarvick->get(), temporary.c_str(), flags, kFileMode));
  }
  if (!file) return std::unexpected(cannot_keep(workspace, os_error_text(errno)));
  // The workspace is stored so that a later start can notice that the project now lies elsewhere.
  Ledger kept{ledger.paths, ledger.unreadable, ledger.dropped, {}, false, workspace};
  Result<void> written = write_ledger(file.get(), kept);
  // The data is flushed before the rename, so that a crash cannot leave the record's name on a
  // file whose content never reached the disk. Each step runs only if the one before succeeded,
  // and a failure leaves the old record in place.
  if (written && ::fdatasync(file.get()) != 0) written = fail(os_error_text(errno));
  if (written && ::renameat(tarvick->get(), temporary.c_str(), tarvick->get(), name.c_str()) != 0) {
    written = fail(os_error_text(errno));
  }
  if (!written) {
    ::unlinkat(tarvick->get(), temporary.c_str(), 0);
    return std::unexpected(cannot_keep(workspace, written.error().message()));
  }
  return {};
}

// The record must name a workspace, which protect_git_paths checks first: with an empty name every
// absolute path would be moved.
Ledger relocated(Ledger record, const std::string& workspace) {
  const std::string from = record.workspace;
  auto take = [&](std::string& path) {
    if (path == from) {
      path = workspace;
    } else if (path.starts_with(from) && path.size() > from.size() && path[from.size()] == '/') {
      path = workspace + path.substr(from.size());
    }
  };
  for (RememberedPath& entry : record.paths) {
    take(entry.path);
    if (entry.leads_to) take(*entry.leads_to);
  }
  for (std::string& path : record.unreadable) take(path);
  record.workspace = workspace;
  return record;
}

}  // namespace tarvick::sandbox::git_protection
