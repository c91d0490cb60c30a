/*
 * Hands the remembered ledger out as text or in a fresh memory file, and replaces it with a
 * finished report that comes back; both settle calls parse first and then meet in `keep`, so the
 * mutex covers just the copy or the swap of `remembered_`, not file access or parsing.
 */
#include "sandbox/git_protection/server_memory.hpp"

#include <sys/mman.h>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::sandbox::git_protection {

Result<UniqueFd> ledger_file(std::string_view text) {
  UniqueFd file(::memfd_create("tarvick-repository-ledger", MFD_CLOEXEC));
  if (!file) return fail(fmt::format("cannot make the repository ledger: {}", os_error_text(errno)));
  if (auto written = write_ledger_text(file.get(), text); !written) return std::unexpected(written.error());
  return file;
}

Result<std::string> ledger_file_text(int fd) { return read_ledger_text(fd); }

Result<UniqueFd> RepositoryLedger::exchange() const { return ledger_file(text()); }

std::string RepositoryLedger::text() const { return ledger_text(remembered()); }

std::vector<std::string> RepositoryLedger::settle(int exchange) { return keep(read_ledger(exchange)); }

std::vector<std::string> RepositoryLedger::settle_text(std::string_view report) { return keep(parse_ledger(report)); }

std::vector<std::string> RepositoryLedger::keep(Result<Ledger> report) {
  if (!report) return {};
  // Not known yet: the runner never wrote it back, nothing is new.
  if (!report->known) return {};
  // The notices are taken out before the ledger is stored, so `remembered()` hands out none and
  // each report's notices are returned once, to the caller that settled it.
  std::vector<std::string> notices = std::move(report->notices);
  report->notices.clear();
  std::lock_guard lock(mutex_);
  remembered_ = std::move(*report);
  return notices;
}

Ledger RepositoryLedger::remembered() const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

}  // namespace tarvick::sandbox::git_protection
