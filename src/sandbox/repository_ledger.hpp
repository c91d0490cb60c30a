#pragma once
/// The server's memory of the git paths its sandbox runners kept read-only
/// (see `sandbox/runner/repository_ledger.hpp`): each sandboxed start hands
/// it to the runner in a memory file of its own, and takes back what the
/// runner found and has to tell. It lives as long as the server, beside the
/// project's record that the runner keeps: what one start protected, every
/// later start of the same server protects again even where no record can
/// be kept, and tells the changes since its own last start.

#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "sandbox/runner/repository_ledger.hpp"

namespace tarvick::sandbox {

class RepositoryLedger {
 public:
  /// A new memory file holding the ledger, close-on-exec: the start makes
  /// it the runner's alone.
  Result<UniqueFd> exchange() const;

  /// Keeps what the runner wrote back into `exchange` and returns its
  /// notices. A file the runner did not finish (it never ran, or was
  /// killed while writing) changes nothing and tells nothing.
  std::vector<std::string> settle(int exchange);

  /// What is remembered now, without notices.
  runner::Ledger remembered() const;

 private:
  mutable std::mutex mutex_;
  runner::Ledger remembered_;
};

}  // namespace tarvick::sandbox
