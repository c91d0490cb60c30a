#pragma once
/// The raw log of one cell's text and the counters shared about it.
///
/// Replies show only a bounded preview; the full text of a running cell goes
/// to its log file, up to a retention limit. The log counts exactly what it
/// kept and what it had to let go, so omitted-output notices can tell the
/// reader where the rest is and whether it still exists.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace tarvick::transcript {

/// Most bytes of text one cell's log retains.
inline constexpr std::uint64_t kCellLogRetentionLimit = 1073741824;

/// Adds without wrapping: the counters saturate at 2^64 - 1.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

/// The three counts of a cell's output as they are published.
struct CellOutputCounts {
  std::uint64_t retained_bytes = 0;
  std::uint64_t inline_omitted_bytes = 0;
  std::uint64_t discarded_bytes = 0;
  friend bool operator==(const CellOutputCounts&, const CellOutputCounts&) = default;
};

/// One `cell_output` record: which call, which log, and its counts.
struct CellOutputRecord {
  std::uint64_t call_id = 0;
  std::string relative_path;
  CellOutputCounts counts;
};

/// Where published records go (the session recorder's event log).
using RecordCellOutput = std::function<void(const CellOutputRecord&)>;

/// Counters of one cell's output, shared by the tape, the interval cuts of
/// previews and the recorder, behind a lock of its own.
class CellOutputTracker {
 public:
  /// `record` may be empty: then publishing only remembers the counts.
  CellOutputTracker(std::uint64_t call_id, std::string relative_path, RecordCellOutput record);
  /// Publishes once more, so the final counts are on record.
  ~CellOutputTracker();
  CellOutputTracker(const CellOutputTracker&) = delete;
  CellOutputTracker& operator=(const CellOutputTracker&) = delete;

  /// Adds bytes newly left out of a reply (saturating).
  void add_inline_omitted(std::uint64_t bytes);
  /// Stores the log's final counts at the cell's end and marks them observed.
  void store_log_counts(std::uint64_t retained, std::uint64_t discarded);
  /// Records a `cell_output` event when the counts were observed and differ
  /// from the last record.
  void publish();

  CellOutputCounts counts() const;
  bool observed() const;
  /// How many records were published so far.
  std::uint64_t records_published() const;

 private:
  void publish_locked();

  mutable std::mutex mutex_;
  std::uint64_t call_id_;
  std::string relative_path_;
  RecordCellOutput record_;
  std::optional<CellOutputCounts> last_recorded_;
  CellOutputCounts counts_;
  bool observed_ = false;
  std::uint64_t records_ = 0;
};

/// The raw log of the running cell, installed on the worker's tape.
struct CellLog {
  /// The path as shown to readers (".agents/tarvick/sessions/{}/outputs/{}").
  std::string display_path;
  std::shared_ptr<CellOutputTracker> tracker;
  std::uint64_t retained = 0;
  std::uint64_t discarded = 0;
  /// Open while the log takes text; closed after a failure.
  UniqueFd file;
  bool limit_notice_given = false;
  /// Most bytes this log retains; lower only in tests.
  std::uint64_t limit = kCellLogRetentionLimit;
};

/// The outcome of one write: bytes retained by it, and a notice for the
/// reader when the log stopped taking text.
struct CellLogWrite {
  std::uint64_t retained = 0;
  std::optional<std::string> notice;
};

/// Writes a chunk of cell text to the log, up to its retention limit. A
/// failed write closes the file: the notice says so once, and later text
/// counts as discarded. Reaching the limit gives its notice once.
CellLogWrite write_cell_log(CellLog& log, std::string_view bytes);

}  // namespace tarvick::transcript
