// Files compiled into the binary keep every byte.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "embedded/tarvick_test_embedded.hpp"

namespace {

// Compares embedded constants with their fixture files, read in binary mode so that no line ending
// is translated on the way.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(EmbeddedSources, HoldTheFilesExactly) {
  const std::string dir = TARVICK_TEST_FIXTURES;
  EXPECT_EQ(tarvick_test_embedded::embedded_sample_R, read_file(dir + "/embedded_sample.R"));
  EXPECT_EQ(tarvick_test_embedded::embedded_sample_py, read_file(dir + "/embedded_sample.py"));
  // Makes sure the sample really holds a non-ASCII character, the two UTF-8 bytes of é.
  EXPECT_NE(tarvick_test_embedded::embedded_sample_R.find("\xc3\xa9"), std::string_view::npos);
}

}  // namespace
