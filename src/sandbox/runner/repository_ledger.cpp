/*
 * Carries a ledger through a file descriptor as JSON, with paths in base64 on the wire and as raw
 * bytes in memory. `write_ledger` encodes each path and replaces the file's contents;
 * `read_ledger` gathers the text, parses it and decodes each path again. A single path that cannot
 * be decoded fails the whole read, so a caller gets the full ledger or an error, not a part of
 * one.
 */
#include "sandbox/runner/repository_ledger.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/io_error.hpp"
#include "common/json/record.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// More than any ledger of kLedgerLimit paths of PATH_MAX bytes.
constexpr std::size_t kLedgerBytesLimit = 32 * 1024 * 1024;

/// A remembered path on the wire: paths in base64, since a host path need
/// not be UTF-8 and JSON text must be.
struct LedgerEntry {
  static constexpr std::string_view record_name = "LedgerEntry";
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::string> leads_to;

  static constexpr auto fields() {
    return std::tuple{json::field("path", &LedgerEntry::path), json::field("device", &LedgerEntry::device),
                      json::field("inode", &LedgerEntry::inode),
                      json::field("leads_to", &LedgerEntry::leads_to, json::Presence::Optional)};
  }
};

struct LedgerText {
  static constexpr std::string_view record_name = "LedgerText";
  std::vector<LedgerEntry> repositories;
  std::vector<std::string> notices;

  static constexpr auto fields() {
    return std::tuple{json::field("repositories", &LedgerText::repositories, json::Presence::DefaultEmpty),
                      json::field("notices", &LedgerText::notices, json::Presence::DefaultEmpty)};
  }
};

// Decoding errors get the ledger prefix here, so `read_ledger` can pass them on unchanged.
Result<std::string> decoded(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(fmt::format("invalid repository ledger: {}", bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace

Result<Ledger> read_ledger(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    // The number of bytes gathered so far is the next offset: after a first read of 65536 bytes
    // the second starts at 65536.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read the repository ledger: {}", os_error_text(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each append, so the text outgrows the limit by one buffer at most before the
    // read fails.
    if (text.size() > kLedgerBytesLimit) return fail("invalid repository ledger: too large");
  }
  auto read = json::read_record_text<LedgerText>(text);
  if (!read) return fail(fmt::format("invalid repository ledger: {}", read.error()));
  Ledger ledger;
  ledger.notices = std::move(read->notices);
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
    ledger.paths.push_back(std::move(path));
  }
  return ledger;
}

Result<void> write_ledger(int fd, const Ledger& ledger) {
  LedgerText wire;
  wire.notices = ledger.notices;
  for (const RememberedPath& path : ledger.paths) {
    // Values are matched by position, so they must follow the member order of `LedgerEntry`.
    LedgerEntry entry{base64::encode(path.path), path.device, path.inode, std::nullopt};
    if (path.leads_to) entry.leads_to = base64::encode(*path.leads_to);
    wire.repositories.push_back(std::move(entry));
  }
  std::string text = json::record_to_string(wire);
  // Emptied first, since a 300-byte ledger written over a 500-byte one would leave 200 old bytes
  // behind the new JSON. The old contents are gone even if a write below fails.
  if (::ftruncate(fd, 0) != 0) return fail(fmt::format("cannot write the repository ledger: {}", os_error_text(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no `errno`, so it is reported as `EIO`; going on would repeat the
    // same call without progress.
    if (n <= 0) return fail(fmt::format("cannot write the repository ledger: {}", os_error_text(n < 0 ? errno : EIO)));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarvick::sandbox::runner
