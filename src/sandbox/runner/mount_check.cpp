/*
 * Checks that each bound path in a sandbox under construction is mounted over the same file it
 * shows. The entry point reads the init process's mount table, looks each path up through that
 * process's root, and hands both to a comparison that touches no system state. That comparison
 * wants two things to agree: the table must place the mount's root where its mount point lies, and
 * the lookup must reach that mount and the held file. Whatever cannot be established counts as
 * misplaced.
 */
#include "sandbox/runner/mount_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/fd.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// The kernel writes a space, tab, line end or backslash in a path as a
/// backslash and three octal digits.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Three characters must remain after the backslash; otherwise it is copied as it stands. For
    // example, `\040` gives 0*64 + 4*8 + 0 = 32, a space.
    if (text[i] == '\\' && i + 3 < text.size()) {
      std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // `<=` lets a line that ends in a space yield a last empty field, and an empty line yield one
  // empty field; the final `end + 1` then ends the loop.
  while (start <= line.size()) {
    std::size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

/// `path` inside `directory` (both absolute): what follows it, "" for the
/// directory itself; none when it lies elsewhere.
std::optional<std::string> below(const std::string& path, const std::string& directory) {
  if (path == directory) return std::string();
  // The root needs its own case: its slash is already the whole prefix, so the separator test
  // below would look one character too far.
  if (directory == "/") return path;
  // The slash after the prefix keeps siblings apart: `/a/b` below `/a` gives `/b`, while `/ab`
  // gives none.
  if (path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/') {
    return path.substr(directory.size());
  }
  return std::nullopt;
}

// Written as mountinfo writes its device field, major:minor in decimal, so the two compare as
// text.
std::string device_of(dev_t device) { return fmt::format("{}:{}", major(device), minor(device)); }

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::vector<std::string_view> fields = fields_of(text.substr(start, end - start));
    start = end + 1;
    // A line too short or without numeric ids is skipped, not fatal. The rest keep their order,
    // which the search for the topmost mount relies on.
    if (fields.size() < 6) continue;
    auto id = number(fields[0]);
    auto parent = number(fields[1]);
    if (!id || !parent) continue;
    std::string_view options = fields[5];
    // These are the options of the mount itself, where `ro` or `rw` comes first; a later option
    // that merely contains "ro" does not count.
    bool read_only = options == "ro" || options.starts_with("ro,");
    entries.push_back({*id, *parent, std::string(fields[2]), unescaped(fields[3]), unescaped(fields[4]), read_only});
  }
  return entries;
}

std::vector<std::string> misplaced_mounts(const std::vector<MountEntry>& mounts, std::string_view prefix,
                                          const std::vector<BoundPath>& bound) {
  std::vector<std::string> misplaced;
  for (const BoundPath& path : bound) {
    std::string inside = std::string(prefix) + path.path;
    // The last mount made there is the one a lookup finds.
    const MountEntry* top = nullptr;
    for (const MountEntry& entry : mounts) {
      if (entry.mount_point == inside) top = &entry;
    }
    const MountEntry* parent = nullptr;
    if (top != nullptr) {
      for (const MountEntry& entry : mounts) {
        // The parent is found by id, as several mounts can share one mount point.
        if (entry.id == top->parent) parent = &entry;
      }
    }
    bool on_itself = false;
    // The two flags are opposites, so they must differ: a path that needs writing fails on a
    // read-only mount, and one that must be read-only fails on a writable mount.
    if (top != nullptr && parent != nullptr && top->read_only != path.needs.writable &&
        top->device == device_of(path.held.st_dev)) {
      if (top->device == parent->device) {
        // The same place in the same file system: the mount point is the
        // mount's own root, read at one moment.
        auto rest = below(inside, parent->mount_point);
        // With the parent mounted at `/newroot` from root `/home`, the path `/newroot/u/.git` must
        // have root `/home/u/.git`. A parent root of `/` is dropped before a non-empty rest, or
        // the result would start with two slashes.
        on_itself = rest && top->root == (parent->root == "/" && !rest->empty() ? *rest : parent->root + *rest);
      } else {
        // Across file systems the two roots have no common tree to compare, so only the path's
        // declared need decides.
        on_itself = path.needs.may_cross;
      }
    }
    // The lookup lands on that mount, whose root is the file held: a
    // mount's root never changes, nor does where it is mounted.
    bool holds_it = path.seen && top != nullptr && path.seen->mount_id == top->id &&
                    path.seen->device == path.held.st_dev && path.seen->inode == path.held.st_ino;
    if (!on_itself || !holds_it) misplaced.push_back(path.path);
  }
  return misplaced;
}

std::vector<std::string> misplaced_in_sandbox(pid_t init, const std::vector<HeldPath>& held) {
  std::vector<std::string> all;
  // The full list is ready first, since a failure to read the table or a held descriptor reports
  // every path.
  for (const HeldPath& path : held) all.push_back(path.path);
  std::string mountinfo;
  {
    UniqueFd file(::open(fmt::format("/proc/{}/mountinfo", init).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return all;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      // An interrupted read is repeated; the table is used only once a read returns 0, so a
      // partial one is never judged.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return all;
      if (n == 0) break;
      mountinfo.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The sandbox is not entered yet, so its tree is still reached below the new root within the
  // process's own root.
  std::string root = fmt::format("/proc/{}/root{}", init, kNewRoot);
  std::vector<BoundPath> bound;
  for (const HeldPath& path : held) {
    BoundPath checked{path.path, {}, std::nullopt, path.needs};
    if (::fstat(path.fd, &checked.held) != 0) return all;
    struct statx seen {};
    // A failed lookup, or a kernel that does not report the mount id, leaves `seen` empty, and
    // that path alone is then judged misplaced.
    if (::statx(AT_FDCWD, (root + path.path).c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_MNT_ID,
                &seen) == 0 &&
        (seen.stx_mask & STATX_MNT_ID) != 0) {
      checked.seen = BoundPath::Seen{seen.stx_mnt_id, makedev(seen.stx_dev_major, seen.stx_dev_minor),
                                     static_cast<ino_t>(seen.stx_ino)};
    }
    bound.push_back(std::move(checked));
  }
  return misplaced_mounts(parse_mountinfo(mountinfo), kNewRoot, bound);
}

}  // namespace tarvick::sandbox::runner
