/*
 * Splits each chunk of a cell's text into bytes kept in the log file and bytes let go, and
 * separately publishes the cell's counts as records. `write_cell_log` changes only the `CellLog`
 * it is given and never touches its tracker; totals reach the tracker through `store_log_counts`.
 * Until that call, publishing does nothing, even if omitted bytes were already added.
 */
#include "transcript/cell_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/io_error.hpp"
#include "transcript/session_files.hpp"

namespace tarvick::transcript {

CellOutputTracker::CellOutputTracker(std::uint64_t call_id, std::string relative_path, RecordCellOutput record)
    : call_id_(call_id), relative_path_(std::move(relative_path)), record_(std::move(record)) {}

CellOutputTracker::~CellOutputTracker() {
  std::lock_guard lock(mutex_);
  try {
    publish_locked();
  } catch (...) {
    // A recorder failing at release must not take the releasing thread down.
  }
}

void CellOutputTracker::add_inline_omitted(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  counts_.inline_omitted_bytes = saturating_add(counts_.inline_omitted_bytes, bytes);
}

// Replaces the earlier values instead of adding to them, so the arguments must be running totals,
// not the amounts of the last write.
void CellOutputTracker::store_log_counts(std::uint64_t retained, std::uint64_t discarded) {
  std::lock_guard lock(mutex_);
  counts_.retained_bytes = retained;
  counts_.discarded_bytes = discarded;
  observed_ = true;
}

void CellOutputTracker::publish() {
  std::lock_guard lock(mutex_);
  publish_locked();
}

// The caller holds `mutex_`, and `record_` runs under it, so the callback must not call back into
// this tracker.
void CellOutputTracker::publish_locked() {
  if (!observed_) return;
  if (last_recorded_ && *last_recorded_ == counts_) return;
  if (record_) record_(CellOutputRecord{call_id_, relative_path_, counts_});
  // Set only after `record_` returned: if it throws, the same counts still differ and the next
  // publish tries them again.
  last_recorded_ = counts_;
  ++records_;
}

CellOutputCounts CellOutputTracker::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool CellOutputTracker::observed() const {
  std::lock_guard lock(mutex_);
  return observed_;
}

std::uint64_t CellOutputTracker::records_published() const {
  std::lock_guard lock(mutex_);
  return records_;
}

CellLogWrite write_cell_log(CellLog& log, std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return {};
  if (!log.file.valid()) {
    log.discarded = saturating_add(log.discarded, n);
    return {};
  }
  // With limit 100, 90 retained and a chunk of 25, room is 10: 10 bytes are written and 15
  // discarded.
  const std::uint64_t room = log.retained < log.limit ? log.limit - log.retained : 0;
  const std::uint64_t k = std::min(room, n);
  if (log.retained < log.limit) {
    if (auto written = write_fully(log.file.get(), bytes.substr(0, k)); !written) {
      const IoError& error = written.error();
      const std::uint64_t old_retained = log.retained;
      std::uint64_t retained = old_retained;
      struct stat st {};
      // A failed write may have stored part of the chunk, so the file's size decides. With 100
      // retained, none discarded, a chunk of 50 and a size of 120, 150 were received: 30 are
      // discarded and 20 reported as retained.
      if (::fstat(log.file.get(), &st) == 0 && st.st_size >= 0) retained = static_cast<std::uint64_t>(st.st_size);
      const std::uint64_t received = saturating_add(saturating_add(old_retained, log.discarded), n);
      log.discarded = received > retained ? received - retained : 0;
      log.retained = retained;
      log.file.reset();
      return {retained > old_retained ? retained - old_retained : 0,
              fmt::format("cell output file {} stopped after {} retained bytes: {}; later text is not retained in this file",
                          log.display_path, retained, error.message())};
    }
  }
  log.retained = saturating_add(log.retained, k);
  // A chunk that fills the log exactly gives no notice; the next non-empty one does.
  if (k < n) {
    log.discarded = saturating_add(log.discarded, n - k);
    if (!log.limit_notice_given) {
      log.limit_notice_given = true;
      return {k, fmt::format("cell output retention limit reached at {} bytes for {}; later text is not retained in this file",
                             log.limit, log.display_path)};
    }
  }
  return {k, std::nullopt};
}

}  // namespace tarvick::transcript
