// The installation check on small trees shaped like an installation, with
// a manifest computed from their own files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/installation.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::installation {
namespace {

namespace fs = std::filesystem;

// Builds a small installation in a scratch directory, hashes its files into a manifest and checks
// when verification accepts the tree and when it refuses it. The fixture fills records_ before
// each test, and verify passes them to verify_installation, so the digests come from the tree
// itself. The table tests change a fresh copy for each row. The kept-check tests hold one
// KeptInstallationCheck over several calls and compare the pointers it returns, which shows
// whether a call verified anew.
const std::vector<std::string> kPaths = {"libexec/tarvick-sandbox", "share/licenses/tarvick/LICENSE",
                                         "share/licenses/tarvick/NOTICE", "libexec/bwrap"};

// A fatal assertion in SetUp keeps the test body from running, so a test can rely on one digest
// and one record for each path in kPaths, in that order.
class InstallationTree : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = root_ / "opt";
    fs::create_directories(prefix_ / "bin");
    // The executable has no record: the check uses its location to find the prefix.
    write(prefix_ / "bin" / "tarvick", "the executable");
    for (const std::string& path : kPaths) {
      fs::create_directories((prefix_ / path).parent_path());
      write(prefix_ / path, "contents of " + path);
      // The stream creates files without execute permission, which the runner needs; the rows that
      // take it away again expect kUnusable.
      if (path.starts_with("libexec/")) fs::permissions(prefix_ / path, fs::perms::owner_all);
      UniqueFd fd(::open((prefix_ / path).c_str(), O_RDONLY | O_CLOEXEC));
      auto digest = files::sha256_of(fd.get());
      ASSERT_TRUE(digest.has_value());
      digests_.push_back(*digest);
    }
    // The paths point into kPaths, which is constant and outlives the fixture, so the character
    // pointers stay valid throughout a test.
    for (std::size_t i = 0; i < kPaths.size(); ++i) records_.push_back({kPaths[i].c_str(), digests_[i]});
  }

  // An existing file is truncated and keeps its inode and mode, so rewriting bwrap changes its
  // bytes but not its execute permission. The temporary stream closes at the end of the statement,
  // so the bytes are there for the next check to read.
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  Result<VerifiedRunner> verify(const fs::path& executable) { return verify_installation(executable, records_); }

  // Declared before root_, whose initialiser calls scratch_.path(); members are initialised in the
  // order of declaration.
  testing_support::ScratchDirectory scratch_;
  fs::path root_ = scratch_.path();
  fs::path prefix_;
  std::vector<files::Digest> digests_;
  std::vector<files::ManifestRecord> records_;
};

TEST_F(InstallationTree, AnIntactTreeGivesTheRunnerAndItsDescriptor) {
  auto runner = verify(prefix_ / "bin" / "tarvick");
  ASSERT_TRUE(runner.has_value()) << runner.error().message();
  EXPECT_EQ(runner->path, (prefix_ / "libexec" / "tarvick-sandbox").string());
  // The descriptor is the checked file, even once the path names another.
  fs::rename(prefix_ / "libexec" / "tarvick-sandbox", prefix_ / "libexec" / "moved");
  // The rename carried the inode along to `moved`, so this write makes a new file under the old
  // name. Both exist side by side, hence their inode numbers differ and the comparison below can
  // tell them apart.
  write(prefix_ / "libexec" / "tarvick-sandbox", "a swapped-in file");
  struct stat by_fd {}, moved {};
  ASSERT_EQ(::fstat(runner->fd.get(), &by_fd), 0);
  ASSERT_EQ(::stat((prefix_ / "libexec" / "moved").c_str(), &moved), 0);
  EXPECT_EQ(by_fd.st_ino, moved.st_ino);
}

const std::string kMismatch =
    "failed to verify the private sandbox runner: private artifact does not match this installation";
// For a file of the wrong type or mode, whatever its bytes: a runner that lost its execute
// permission still has the right digest.
const std::string kUnusable =
    "failed to verify the private sandbox runner: private artifact is not a readable file or executable";

TEST_F(InstallationTree, TamperedTreesAreRefused) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> tamper;
    std::string expected;
  };
  const fs::path copy = root_ / "copy";
  // A missing file is named with the way out.
  auto missing = [&](const std::string& path) {
    return "failed to verify the private sandbox runner: No such file or directory (os error 2): `" +
           (copy / path).string() +
           "` is missing; install the whole staged tree (`bin/`, `libexec/` and `share/` under one prefix) or run "
           "`tarvick serve --no-sandbox`";
  };
  // When several files are missing, the first in record order is named: without libexec both the
  // runner and bwrap are gone and the runner is reported, and without share it is LICENSE, not
  // NOTICE.
  const std::vector<Row> rows = {
      {"licence byte appended",
       [](const fs::path& p) { std::ofstream(p / "share/licenses/tarvick/LICENSE", std::ios::app) << "x"; }, kMismatch},
      {"runner not executable",
       [](const fs::path& p) {
         fs::permissions(p / "libexec/tarvick-sandbox", fs::perms::owner_read | fs::perms::owner_write);
       },
       kUnusable},
      {"notice replaced by a named pipe",
       [](const fs::path& p) {
         fs::remove(p / "share/licenses/tarvick/NOTICE");
         // Opening a pipe for reading normally blocks until a writer comes, and none does here, so
         // the check has to refuse it without such a wait. A failed ASSERT leaves only this
         // lambda, not the test.
         ASSERT_EQ(::mkfifo((p / "share/licenses/tarvick/NOTICE").c_str(), 0644), 0);
       },
       kUnusable},
      {"notice replaced by a directory",
       [](const fs::path& p) {
         fs::remove(p / "share/licenses/tarvick/NOTICE");
         fs::create_directory(p / "share/licenses/tarvick/NOTICE");
       },
       kUnusable},
      {"bwrap replaced", [](const fs::path& p) { write(p / "libexec/bwrap", "another sandbox"); }, kMismatch},
      {"bwrap missing", [](const fs::path& p) { fs::remove(p / "libexec/bwrap"); }, missing("libexec/bwrap")},
      // The executable copied out of its installation alone.
      {"libexec missing", [](const fs::path& p) { fs::remove_all(p / "libexec"); }, missing("libexec/tarvick-sandbox")},
      {"licences missing", [](const fs::path& p) { fs::remove_all(p / "share"); },
       missing("share/licenses/tarvick/LICENSE")},
  };
  for (const Row& row : rows) {
    fs::remove_all(copy);
    // The copy keeps the permissions, so the runner starts out executable and the row's change is
    // the only thing that can make the check fail.
    fs::copy(prefix_, copy, fs::copy_options::recursive);
    row.tamper(copy);
    auto runner = verify(copy / "bin" / "tarvick");
    ASSERT_FALSE(runner.has_value()) << row.name;
    EXPECT_EQ(runner.error().message(), row.expected) << row.name;
  }
}

TEST_F(InstallationTree, AnExecutableReachedThroughALinkUsesTheLinkTargetsPrefix) {
  fs::create_directories(root_ / "usr/local/bin");
  // Taken from the link's own place, the prefix would be root_/usr/local, which has no libexec,
  // and the check would report a missing runner.
  fs::create_symlink(prefix_ / "bin" / "tarvick", root_ / "usr/local/bin/tarvick");
  auto runner = verify(root_ / "usr/local/bin/tarvick");
  ASSERT_TRUE(runner.has_value()) << runner.error().message();
  EXPECT_EQ(runner->path, (prefix_ / "libexec" / "tarvick-sandbox").string());
}

TEST_F(InstallationTree, AnExecutableWithoutPrefixOrFileIsRefused) {
  // Here the message ends at the system error; the advice to install the whole staged tree goes
  // with missing private files.
  auto missing = verify(prefix_ / "bin" / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to verify the private sandbox runner: No such file or directory (os error 2)");
  // The root directory exists but has nothing above it to serve as a prefix, so it gets an error
  // of its own.
  auto root_only = verify_installation("/", records_);
  ASSERT_FALSE(root_only.has_value());
  EXPECT_EQ(root_only.error().message(), "failed to verify the private sandbox runner: executable has no installation prefix");
}

TEST(Manifest, ListsTheSevenPrivateFilesRunnerFirst) {
  std::vector<std::string> paths;
  // Paths and their order are compared, not the digests. The first four are the ones kPaths uses.
  for (const files::ManifestRecord& record : manifest()) paths.emplace_back(record.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"libexec/tarvick-sandbox", "share/licenses/tarvick/LICENSE",
                                             "share/licenses/tarvick/NOTICE", "libexec/bwrap",
                                             "share/licenses/tarvick/bubblewrap-COPYING",
                                             "share/licenses/tarvick/bubblewrap-NOTICE",
                                             "share/licenses/tarvick/bubblewrap-SOURCE.json"}));
}

// The check kept for the process: the files hashed once, then only looked
// at, and hashed again as soon as what a path reaches is not what was hashed.
TEST_F(InstallationTree, AKeptCheckHashesOnceAndAgainAfterAnyChange) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
    /// Empty: the check passes with a runner verified anew.
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"nothing", [](const fs::path&) {}, ""},
      {"licence byte appended",
       [](const fs::path& p) { std::ofstream(p / "share/licenses/tarvick/LICENSE", std::ios::app) << "x"; }, kMismatch},
      {"bwrap rewritten in place", [](const fs::path& p) { write(p / "libexec/bwrap", "another sandbox"); }, kMismatch},
      {"runner not executable",
       [](const fs::path& p) {
         fs::permissions(p / "libexec/tarvick-sandbox", fs::perms::owner_read | fs::perms::owner_write);
       },
       kUnusable},
      {"notice replaced by a directory",
       [](const fs::path& p) {
         fs::remove(p / "share/licenses/tarvick/NOTICE");
         fs::create_directory(p / "share/licenses/tarvick/NOTICE");
       },
       kUnusable},
      {"runner replaced by a copy of itself",
       [](const fs::path& p) {
         // The same bytes in a new inode: the digest still matches, but a descriptor kept from the
         // first call would refer to the replaced file, so the runner has to be opened and
         // verified again.
         fs::copy_file(p / "libexec/tarvick-sandbox", p / "libexec/copy");
         fs::rename(p / "libexec/copy", p / "libexec/tarvick-sandbox");
       },
       ""},
      {"bwrap missing", [](const fs::path& p) { fs::remove(p / "libexec/bwrap"); },
       "failed to verify the private sandbox runner: No such file or directory (os error 2): `" +
           (root_ / "copy/libexec/bwrap").string() +
           "` is missing; install the whole staged tree (`bin/`, `libexec/` and `share/` under one prefix) or run "
           "`tarvick serve --no-sandbox`"},
  };
  const fs::path copy = root_ / "copy";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(copy);
    fs::copy(prefix_, copy, fs::copy_options::recursive);
    // Times are trusted at once here; the settle time has a test of its own.
    KeptInstallationCheck check((copy / "bin" / "tarvick").string(), records_, std::chrono::seconds(0));
    auto first = check.runner();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto again = check.runner();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->get(), first->get()) << "an unchanged installation is not hashed again";
    row.change(copy);
    auto after = check.runner();
    // A row with an expected error ends here, since `after` then holds no runner to dereference.
    if (!row.expected.empty()) {
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().message(), row.expected);
      continue;
    }
    ASSERT_TRUE(after.has_value()) << after.error().message();
    // The descriptor is what the path reaches now.
    struct stat by_fd {}, by_path {};
    ASSERT_EQ(::fstat((*after)->fd.get(), &by_fd), 0);
    ASSERT_EQ(::stat((copy / "libexec/tarvick-sandbox").c_str(), &by_path), 0);
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
    EXPECT_EQ((*after)->path, (copy / "libexec/tarvick-sandbox").string());
  }
}

// Files changed within the settle time may change again without their times
// showing it: such an installation is hashed on every call, so even a
// change of the same size that keeps every time is caught.
TEST_F(InstallationTree, AFreshlyWrittenInstallationIsHashedEveryTime) {
  KeptInstallationCheck check((prefix_ / "bin" / "tarvick").string(), records_);
  auto first = check.runner();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = check.runner();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Both results are still held, so different pointers mean two separate runners. The default
  // settle time applies here, and SetUp wrote the files just before.
  EXPECT_NE(again->get(), first->get());
  const fs::path licence = prefix_ / "share/licenses/tarvick/LICENSE";
  struct stat before {};
  ASSERT_EQ(::stat(licence.c_str(), &before), 0);
  {
    // Opening for both reading and writing does not truncate, so one byte is replaced in place and
    // the size stays. The block closes the stream before the times are put back; a later flush
    // would set a new modification time.
    std::fstream file(licence, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file << 'C';  // "contents of ..." becomes "Contents of ..."
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, licence.c_str(), times, 0), 0);
  // The mismatch shows that the file was hashed again, as only its first letter differs from what
  // the record describes.
  auto after = check.runner();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(),
            "failed to verify the private sandbox runner: private artifact does not match this installation");
}

}  // namespace
}  // namespace tarvick::sandbox::installation
