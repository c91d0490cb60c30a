#include "sandbox/repository_ledger.hpp"

#include <sys/mman.h>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::sandbox {

Result<UniqueFd> RepositoryLedger::exchange() const {
  UniqueFd file(::memfd_create("tarvick-repository-ledger", MFD_CLOEXEC));
  if (!file) return fail(fmt::format("cannot make the repository ledger: {}", os_error_text(errno)));
  runner::Ledger ledger{paths(), {}};
  if (auto written = runner::write_ledger(file.get(), ledger); !written) return std::unexpected(written.error());
  return file;
}

std::vector<std::string> RepositoryLedger::settle(int exchange) {
  auto report = runner::read_ledger(exchange);
  if (!report) return {};
  std::lock_guard lock(mutex_);
  paths_ = std::move(report->paths);
  return std::move(report->notices);
}

std::vector<runner::RememberedPath> RepositoryLedger::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

}  // namespace tarvick::sandbox
