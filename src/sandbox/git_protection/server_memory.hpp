#pragma once
/// The server's memory of the git paths its sandbox runners kept read-only
/// (see `ledger.hpp`): each sandboxed start hands
/// it to the runner in a memory file of its own, and takes back what the
/// runner found and has to tell. A runner on a target gets the same text
/// through its launcher (in a memory file the launcher makes there), and its
/// report comes back on the launch stream. It lives as long as the server,
/// beside the project's record that a local runner keeps: what one start
/// protected, every later start of the same server protects again even
/// where no record can be kept, and tells the changes since its own last
/// start.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "sandbox/git_protection/ledger.hpp"

namespace tarvick::sandbox::git_protection {

class RepositoryLedger {
 public:
  /// A new memory file holding the ledger, close-on-exec: the start makes
  /// it the runner's alone.
  Result<UniqueFd> exchange() const;

  /// The ledger's text, for a runner on a target.
  std::string text() const;

  /// Keeps what the runner wrote back into `exchange` and returns its
  /// notices. A file the runner did not finish (it never ran, or was
  /// killed while writing) changes nothing and tells nothing.
  std::vector<std::string> settle(int exchange);

  /// The same for the text a runner on a target wrote back: what cannot be
  /// read as a ledger changes nothing and tells nothing.
  std::vector<std::string> settle_text(std::string_view report);

  /// What is remembered now, without notices.
  Ledger remembered() const;

 private:
  std::vector<std::string> keep(Result<Ledger> report);

  mutable std::mutex mutex_;
  Ledger remembered_;
};

/// A new close-on-exec memory file holding `text`: what a launcher hands
/// the runner it starts on a target.
Result<UniqueFd> ledger_file(std::string_view text);

/// What a ledger file holds now (at most `runner::kLedgerTextLimit` bytes).
Result<std::string> ledger_file_text(int fd);

}  // namespace tarvick::sandbox::git_protection
