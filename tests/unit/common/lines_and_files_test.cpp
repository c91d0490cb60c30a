/*
 * Checks that text is split into lines and that files are read whole. The splitting test is a
 * plain table, while the file tests share a fixture that gives each its own temporary directory.
 * They read a large regular file, a pipe fed slowly by a second thread, and two paths that must
 * fail with the system's reason in the message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/strings.hpp"
#include "common/whole_file.hpp"

namespace tarvick {
namespace {

// A carriage return is not part of the separator and stays on its line. Empty lines between line
// feeds are kept.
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
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tarvick-whole-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  // The file has to go first, since rmdir removes only an empty directory. Tests use the name
  // "file" for that reason.
  void TearDown() override {
    ::unlink((directory_ + "/file").c_str());
    ::rmdir(directory_.c_str());
  }
  std::string directory_;
};

TEST_F(WholeFile, ReadsEveryByteOfAFileLargerThanOneRead) {
  std::string content;
  // NUL bytes between the numbers would expose a reader that treats the content as a C string.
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

TEST_F(WholeFile, ReadsAPipeFilledInSeveralWritesToItsEnd) {
  // A pipe that holds one page at most hands each read less than the
  // reader asked for, as a /proc file longer than a page does: only a read
  // that returns nothing (every writer gone) is the end.
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + '\n';
  const std::string path = directory_ + "/file";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int capacity = 0;
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of its
  // own.
  std::thread writer([&] {
    // A reader that stopped early makes the next write fail, not end the
    // test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask covers this thread alone. With the signal blocked, a write without a reader returns
    // an error and the loop ends.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    capacity = ::fcntl(fd, F_SETPIPE_SZ, 4096);
    for (std::size_t at = 0; at < content.size();) {
      ssize_t written = ::write(fd, content.data() + at, std::min<std::size_t>(3000, content.size() - at));
      if (written <= 0) break;
      // Advances by what was really written, as a write may take less than it was offered.
      at += static_cast<std::size_t>(written);
    }
    ::close(fd);
  });
  Result<std::string> read = read_whole_file(path);
  // Joining first makes it valid to read capacity, which the writer thread sets.
  writer.join();
  EXPECT_EQ(capacity, 4096);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->size(), content.size());
  // Compared as a bool so that a mismatch does not print both long texts.
  EXPECT_TRUE(*read == content) << "the bytes read differ from those written";
}

// The file is never created here, so the first path is missing. The second exists but is a
// directory, which Linux lets a process open for reading and then refuses to read.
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
