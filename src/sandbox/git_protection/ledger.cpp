/*
 * Turns a ledger into one JSON text and back, and moves that text through a descriptor the caller
 * has already opened. Writing copies the ledger into wire records, encodes its paths and
 * serialises them; reading runs the same steps backwards and returns the first error it meets,
 * never a partly filled ledger. Both directions go through the field tables of the wire records,
 * so what those tables leave out is lost between one start and the next. File access uses explicit
 * offsets throughout, so where the descriptor's own offset stands does not matter.
 */
#include "sandbox/git_protection/ledger.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/io_error.hpp"
#include "common/json/record.hpp"

template <>
struct tarvick::json::UnitEnum<tarvick::sandbox::git_protection::GitPathKind> {
  // In the order of GitPathKind's enumerators: a kind added or moved there needs the same change
  // here. Renaming one changes the text, and ledgers already stored hold the old name.
  static constexpr std::array<std::string_view, 6> names{"repository", "git_directory", "hooks",
                                                         "include",    "anchor",        "program"};
};

namespace tarvick::sandbox::git_protection {
namespace {

/// A remembered path on the wire: paths in base64, since a host path need
/// not be UTF-8 and JSON text must be.
struct LedgerEntry {
  static constexpr std::string_view record_name = "LedgerEntry";
  // `ledger_text` fills these members by position, so their order must match its initialiser; two
  // neighbours of one type swapped here would still compile.
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Base64 like `path`. Absent means the path led nowhere known, which is kept apart from an empty
  // target.
  std::optional<std::string> leads_to;
  GitPathKind kind = GitPathKind::Repository;
  bool present = true;
  bool empty = false;
  bool unbound = false;
  std::uint64_t mark = 0;

  static constexpr auto fields() {
    return std::tuple{json::field("path", &LedgerEntry::path),
                      json::field("device", &LedgerEntry::device),
                      json::field("inode", &LedgerEntry::inode),
                      json::field("leads_to", &LedgerEntry::leads_to, json::Presence::Optional),
                      json::field("kind", &LedgerEntry::kind),
                      json::field("present", &LedgerEntry::present, json::Presence::Defaulted),
                      json::field("empty", &LedgerEntry::empty, json::Presence::Defaulted),
                      json::field("unbound", &LedgerEntry::unbound, json::Presence::Defaulted),
                      json::field("mark", &LedgerEntry::mark, json::Presence::Defaulted)};
  }
};

// The whole ledger on the wire. `repositories` holds remembered paths of every kind, not only
// Repository; `unreadable` and `workspace` are base64 too, while notices go as plain text and so
// must already be UTF-8.
struct LedgerText {
  static constexpr std::string_view record_name = "LedgerText";
  std::vector<LedgerEntry> repositories;
  std::vector<std::string> unreadable;
  std::uint64_t dropped = 0;
  std::vector<std::string> notices;
  bool known = false;
  std::optional<std::string> workspace;

  static constexpr auto fields() {
    return std::tuple{json::field("repositories", &LedgerText::repositories, json::Presence::DefaultEmpty),
                      json::field("unreadable", &LedgerText::unreadable, json::Presence::DefaultEmpty),
                      json::field("dropped", &LedgerText::dropped, json::Presence::Defaulted),
                      json::field("notices", &LedgerText::notices, json::Presence::DefaultEmpty),
                      json::field("known", &LedgerText::known, json::Presence::Defaulted),
                      json::field("workspace", &LedgerText::workspace, json::Presence::Optional)};
  }
};

// Decodes one base64 path, wording a failure as a bad ledger so that callers can pass the error on
// unchanged.
Result<std::string> decoded(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(fmt::format("invalid repository ledger: {}", bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace

Result<std::string> read_ledger_text(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    // The bytes gathered so far are also the next offset: after a first read of 65536 bytes the
    // second starts at 65536. A short read therefore needs no handling of its own.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read the repository ledger: {}", os_error_text(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so a huge file costs at most one buffer beyond the limit before it
    // is refused; a text of exactly the limit passes.
    if (text.size() > kLedgerTextLimit) return fail("invalid repository ledger: too large");
  }
  return text;
}

Result<Ledger> read_ledger(int fd) {
  auto text = read_ledger_text(fd);
  if (!text) return std::unexpected(text.error());
  return parse_ledger(*text);
}

Result<Ledger> parse_ledger(std::string_view text) {
  // Checked here as well, since a text can be handed in without having come through
  // `read_ledger_text`.
  if (text.size() > kLedgerTextLimit) return fail("invalid repository ledger: too large");
  auto read = json::read_record_text<LedgerText>(text);
  if (!read) return fail(fmt::format("invalid repository ledger: {}", read.error()));
  Ledger ledger;
  ledger.notices = std::move(read->notices);
  ledger.known = read->known;
  ledger.dropped = read->dropped;
  // Without the field `workspace` stays empty, and `ledger_text` writes an empty one as no field,
  // so the two forms stand for each other.
  if (read->workspace) {
    auto bytes = decoded(*read->workspace);
    if (!bytes) return std::unexpected(bytes.error());
    ledger.workspace = std::move(*bytes);
  }
  for (const std::string& path : read->unreadable) {
    auto bytes = decoded(path);
    if (!bytes) return std::unexpected(bytes.error());
    ledger.unreadable.push_back(std::move(*bytes));
  }
  // One entry that does not decode refuses the whole ledger, so no remembered path is dropped
  // silently.
  for (const LedgerEntry& entry : read->repositories) {
    RememberedPath path;
    auto bytes = decoded(entry.path);
    if (!bytes) return std::unexpected(bytes.error());
    path.path = std::move(*bytes);
    path.device = entry.device;
    path.inode = entry.inode;
    if (entry.leads_to) {
      auto target = decoded(*entry.leads_to);
      if (!target) return std::unexpected(target.error());
      path.leads_to = std::move(*target);
    }
    path.kind = entry.kind;
    path.present = entry.present;
    path.empty = entry.empty;
    path.unbound = entry.unbound;
    path.mark = entry.mark;
    ledger.paths.push_back(std::move(path));
  }
  return ledger;
}

std::string ledger_text(const Ledger& ledger) {
  LedgerText wire;
  wire.notices = ledger.notices;
  wire.known = ledger.known;
  wire.dropped = ledger.dropped;
  if (!ledger.workspace.empty()) wire.workspace = base64::encode(ledger.workspace);
  for (const std::string& path : ledger.unreadable) wire.unreadable.push_back(base64::encode(path));
  for (const RememberedPath& path : ledger.paths) {
    // `leads_to` starts out as none and is encoded below only where the path has a target.
    LedgerEntry entry{base64::encode(path.path),
                      path.device,
                      path.inode,
                      std::nullopt,
                      path.kind,
                      path.present,
                      path.empty,
                      path.unbound,
                      path.mark};
    if (path.leads_to) entry.leads_to = base64::encode(*path.leads_to);
    wire.repositories.push_back(std::move(entry));
  }
  return json::record_to_string(wire);
}

Result<void> write_ledger(int fd, const Ledger& ledger) { return write_ledger_text(fd, ledger_text(ledger)); }

Result<void> write_ledger_text(int fd, std::string_view text) {
  // Emptied first, so that a shorter text leaves no tail of the longer one before it. From here on
  // the old contents are gone: an error further down leaves only the beginning of the new text.
  if (::ftruncate(fd, 0) != 0) return fail(fmt::format("cannot write the repository ledger: {}", os_error_text(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    // A write of no bytes would repeat this loop without end, so it counts as a failure; it sets
    // no errno, hence EIO in its place.
    if (n <= 0) return fail(fmt::format("cannot write the repository ledger: {}", os_error_text(n < 0 ? errno : EIO)));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarvick::sandbox::git_protection
