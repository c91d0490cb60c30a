/*
 * Carries the remembered ledger out to a runner in a memory file and replaces it with what comes
 * back, under a mutex that guards the kept copy.
 */
#include "sandbox/repository_ledger.hpp"

#include <sys/mman.h>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::sandbox {

Result<UniqueFd> RepositoryLedger::exchange() const {
  UniqueFd file(::memfd_create("tarvick-repository-ledger", MFD_CLOEXEC));
  if (!file) return fail(fmt::format("cannot make the repository ledger: {}", os_error_text(errno)));
  if (auto written = runner::write_ledger(file.get(), remembered()); !written) return std::unexpected(written.error());
  return file;
}

std::vector<std::string> RepositoryLedger::settle(int exchange) {
  auto report = runner::read_ledger(exchange);
  if (!report) return {};
  // Not known yet: the runner never wrote it back, nothing is new.
  if (!report->known) return {};
  // Moved out before the report is stored, so that a notice is returned once and the next exchange
  // does not hand it to a runner again.
  std::vector<std::string> notices = std::move(report->notices);
  report->notices.clear();
  std::lock_guard lock(mutex_);
  remembered_ = std::move(*report);
  return notices;
}

runner::Ledger RepositoryLedger::remembered() const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

}  // namespace tarvick::sandbox
