// The raw cell log's accounting, its notices, and the tracker's records.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "output_fixture.hpp"
#include "transcript/cell_log.hpp"

namespace tarvick::transcript {
namespace {

using output::testing::OutputFixture;

TEST(CellLog, AChunkCrossingTheLimitIsCutThereWithOneNotice) {
  OutputFixture fixture;
  CellLog log = fixture.make_log();
  log.retained = kCellLogRetentionLimit - 10;  // as if the cell had printed that much
  // Of the 25 bytes, the 10 that still fit are kept and the other 15 are counted as discarded.
  CellLogWrite first = write_cell_log(log, std::string(25, 'a'));
  EXPECT_EQ(first.retained, 10u);
  EXPECT_EQ(log.retained, kCellLogRetentionLimit);
  EXPECT_EQ(log.discarded, 15u);
  EXPECT_EQ(first.notice,
            "cell output retention limit reached at 1073741824 bytes for .agents/tarvick/sessions/s1/outputs/c1.txt; "
            "later text is not retained in this file");
  CellLogWrite second = write_cell_log(log, "more");
  EXPECT_EQ(second.retained, 0u);
  // The notice is given once. Later chunks only add to the discarded count, here 15 + 4 = 19.
  EXPECT_FALSE(second.notice.has_value());
  EXPECT_EQ(log.discarded, 19u);
}

TEST(CellLog, AFailedWriteClosesTheFileAndAccountsForEveryByte) {
  OutputFixture fixture;
  CellLog log = fixture.make_log();
  ASSERT_EQ(write_cell_log(log, "12345").retained, 5u);
  // The same file, now only readable: the next write fails.
  log.file = UniqueFd(::open(fixture.last_file.c_str(), O_RDONLY));
  // Writing to a descriptor opened with O_RDONLY fails with EBADF, the error named in the notice.
  CellLogWrite failed = write_cell_log(log, "678");
  EXPECT_EQ(failed.retained, 0u);
  EXPECT_EQ(failed.notice, "cell output file .agents/tarvick/sessions/s1/outputs/c1.txt stopped after 5 retained "
                           "bytes: Bad file descriptor (os error 9); later text is not retained in this file");
  EXPECT_FALSE(log.file.valid());
  EXPECT_EQ(log.retained, 5u);
  // The 5 bytes written before and the 3 that failed add up to all 8 offered.
  EXPECT_EQ(log.retained + log.discarded, 8u);
  // With the file closed, the 2 new bytes are only counted as discarded, without a second notice.
  CellLogWrite later = write_cell_log(log, "90");
  EXPECT_FALSE(later.notice.has_value());
  EXPECT_EQ(log.retained + log.discarded, 10u);
}

TEST(CellOutputTracker, RecordsOnlyObservedCountsThatChanged) {
  // Declared outside the tracker's scope, because the tracker still calls back into it when it is
  // destroyed.
  std::vector<CellOutputRecord> records;
  {
    CellOutputTracker tracker(7, "outputs/c7.txt", [&](const CellOutputRecord& r) { records.push_back(r); });
    tracker.add_inline_omitted(40);
    tracker.publish();
    EXPECT_TRUE(records.empty());  // nothing before the cell's end
    tracker.store_log_counts(100, 3);
    tracker.publish();
    // Nothing has changed since the call before, so this one adds no record.
    tracker.publish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].call_id, 7u);
    EXPECT_EQ(records[0].relative_path, "outputs/c7.txt");
    EXPECT_EQ(records[0].counts, (CellOutputCounts{100, 40, 3}));
    // 40 is already counted, so a plain addition would wrap round to 39.
    tracker.add_inline_omitted(UINT64_MAX);  // saturates
    EXPECT_EQ(tracker.counts().inline_omitted_bytes, UINT64_MAX);
  }
  // That change was never published by hand. It is recorded when the tracker goes out of scope.
  ASSERT_EQ(records.size(), 2u);  // the release records the last change
  EXPECT_EQ(records[1].counts.inline_omitted_bytes, UINT64_MAX);
}

}  // namespace
}  // namespace tarvick::transcript
