#include <gtest/gtest.h>
#include <stdlib.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/strings.hpp"
#include "common/whole_file.hpp"

namespace tarvick {
namespace {

TEST(LinesOf, SplitsAtLineFeedsWithoutAnEmptyLastLine) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\n\ntwo\n", {"one", "", "two"}},
      {"one\r\n", {"one\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << '"' << c.text << '"';
}

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvick-whole-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    ::unlink((directory_ + "/file").c_str());
    ::rmdir(directory_.c_str());
  }
  std::string directory_;
};

TEST_F(WholeFile, ReadsEveryByteOfAFileLargerThanOneRead) {
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + '\0';
  const std::string path = directory_ + "/file";
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
  std::fclose(out);
  Result<std::string> read = read_whole_file(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, content);
}

TEST_F(WholeFile, SaysWhyAFileCannotBeRead) {
  Result<std::string> missing = read_whole_file(directory_ + "/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();
  Result<std::string> directory = read_whole_file(directory_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_NE(directory.error().message().find("Is a directory"), std::string::npos) << directory.error().message();
}

}  // namespace
}  // namespace tarvick
