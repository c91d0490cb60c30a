// Where each top-level expression of a cell lies, from the source
// references of one parse of the whole cell.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/cell_segments.hpp"

namespace tarvick::worker::embedded_r {
namespace {

struct SegmentCase {
  const char* name;
  std::string text;
  std::vector<SourceSpan> spans;
  std::vector<std::string> segments;
};

class CellSegmentsTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(CellSegmentsTest, SplitAsRsConsoleReadsTheCell) {
  const SegmentCase& c = GetParam();
  std::vector<std::string> texts;
  for (const Segment& segment : cell_segments(c.text, c.spans)) {
    texts.push_back(c.text.substr(segment.begin, segment.end - segment.begin));
  }
  EXPECT_EQ(texts, c.segments);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, CellSegmentsTest,
    ::testing::Values(SegmentCase{"Lines", "x <- 1\ny\n", {{1, 1, 1, 6}, {2, 1, 2, 1}}, {"x <- 1\n", "y\n"}},
                      // After `;` the next expression keeps the blanks before it.
                      SegmentCase{
                          "Semicolons", "a; b ;c\n", {{1, 1, 1, 1}, {1, 4, 1, 4}, {1, 7, 1, 7}}, {"a;", " b ;", "c\n"}},
                      // A comment may hold `;`; the expression ends with its line.
                      SegmentCase{"Comment", "a # x; y\nb\n", {{1, 1, 1, 1}, {2, 1, 2, 1}}, {"a # x; y\n", "b\n"}},
                      // Blank and comment lines between expressions are dropped.
                      SegmentCase{"BlankLines", "a\n\n  # note\n  b\n", {{1, 1, 1, 1}, {4, 3, 4, 3}}, {"a\n", "  b\n"}},
                      SegmentCase{"MultiLine",
                                  "f <- function() {\n  1\n}\ng(\"é;\")\n",
                                  {{1, 1, 3, 1}, {4, 1, 4, 8}},
                                  {"f <- function() {\n  1\n}\n", "g(\"é;\")\n"}}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvick::worker::embedded_r
