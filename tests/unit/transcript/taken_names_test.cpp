// What the recorder does when another program left something at a name it
// is about to create: an empty file is replaced and the session goes on as
// if it had not been there; anything else stays, and the failure is said
// where the client sees it.

#include <filesystem>
#include <optional>

#include "transcript_fixture.hpp"

namespace tarvick::transcript {
namespace {

using testing::read_file;
using Strings = std::vector<std::string>;

/// What is found at the name.
enum class Left { EmptyFile, FileWithContent, Directory, LinkToEmptyFile };
constexpr const char* kLeftNames[] = {"an empty file", "a file with content", "a directory", "a link to an empty file"};

/// Where a failure to create the name is said.
enum class Told {
  /// Nowhere: the recorder does without the file and loses nothing.
  Nothing,
  /// Printed once, and given to the next reply.
  Notice,
  /// The raw log's failure, which the tape puts into the cell's output.
  CellLog,
};

constexpr std::string_view kContent = "left by another program";

/// Puts `left` at `name` inside `dir`; a link points at `link_target`.
void leave(Left left, int dir, const std::string& name, const std::string& link_target) {
  if (left == Left::Directory) {
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0700), 0);
  } else if (left == Left::LinkToEmptyFile) {
    ASSERT_EQ(::symlinkat(link_target.c_str(), dir, name.c_str()), 0);
  } else {
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string_view bytes = left == Left::FileWithContent ? kContent : "";
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
}

/// Whether what `leave` put at `path` is there as it was left.
bool still_there(Left left, const std::string& path) {
  const std::filesystem::file_status found = std::filesystem::symlink_status(path);
  switch (left) {
    case Left::Directory:
      return std::filesystem::is_directory(found);
    case Left::LinkToEmptyFile:
      return std::filesystem::is_symlink(found);
    case Left::EmptyFile:
      return std::filesystem::is_regular_file(found) && read_file(path).empty();
    case Left::FileWithContent:
      return std::filesystem::is_regular_file(found) && read_file(path) == kContent;
  }
  return false;
}

class TakenNames : public testing::RecorderTest {
 protected:
  /// A session that creates every name the recorder makes: its start (the
  /// event log, both transcripts, the first Quarto document written at the
  /// temporary name, its spare), a poll, a cell (the spare that took it
  /// linked at the temporary name, the shown copy kept as the previous one)
  /// with its raw log and an image, the reply that settles it, and another
  /// cell. The raw log's failure, if it had one.
  std::optional<std::string> record_session(TranscriptRecorder& recorder) {
    std::optional<std::string> log_failure;
    recorder.record_tool_result(call_send(recorder), text_result("[idle]"));
    Call cell = call_send(recorder, R"({"r":"1"})");
    if (cell.id()) {
      auto log = recorder.create_cell_log(*cell.id());
      if (!log) log_failure = log.error().message();
      (void)recorder.record_artifact(cell.id(), std::string("\x89PNG", 4), "image/png");
    }
    recorder.record_tool_result(cell, text_result("[1] 1\n"));
    recorder.record_tool_result(call_send(recorder, R"({"r":"2"})"), text_result("[1] 2\n"));
    return log_failure;
  }

  /// Everything in the session directory: each entry's kind, and a file's
  /// bytes or a link's target.
  std::map<std::string, std::string> session_tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(session_path())) {
      const std::string name = std::filesystem::relative(entry.path(), session_path()).string();
      if (entry.is_symlink()) {
        tree[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        tree[name] = "directory";
      } else {
        tree[name] = "file: " + read_file(entry.path().string());
      }
    }
    return tree;
  }

  /// An empty file outside the session, for links to point at.
  std::string outside_ = project_ + "/outside-empty";
};

TEST_F(TakenNames, AnEmptyFileIsReplacedAndAnythingElseStaysAndIsTold) {
  struct Case {
    /// Relative to the session directory.
    std::string path;
    /// Which creation of the name meets it.
    int nth;
    Told told;
    /// {0}: the session directory, {1}: its run id.
    std::string said;
    /// Whether the failure path removes a file or link it found at its own
    /// temporary name.
    bool clears;
  };
  const std::string qmd_tmp_exists =
      "tarvick: transcript projection transcript.qmd disabled: failed to create {0}/.transcript.qmd.tmp: File exists "
      "(os error 17)";
  const Case cases[] = {
      {"internal/events.jsonl", 1, Told::Notice,
       "tarvick: transcript recording disabled: failed to create {0}/internal/events.jsonl: File exists (os error 17)",
       false},
      {"transcript.md", 1, Told::Notice,
       "tarvick: transcript projections disabled: failed to create {0}/transcript.md: File exists (os error 17)",
       false},
      {"transcript.qmd", 1, Told::Notice,
       "tarvick: transcript projections disabled: failed to create {0}/transcript.qmd: File exists (os error 17)",
       false},
      // The first document is written whole at the temporary name; a later
      // change links the spare there.
      {".transcript.qmd.tmp", 1, Told::Notice, qmd_tmp_exists, true},
      {".transcript.qmd.tmp", 2, Told::Notice, qmd_tmp_exists, true},
      {"internal/transcript.qmd.previous", 1, Told::Notice,
       "tarvick: transcript projection transcript.qmd disabled: failed to replace {0}/transcript.qmd from "
       "{0}/.transcript.qmd.tmp: File exists (os error 17)",
       true},
      // Without a spare every change writes the document whole.
      {"internal/transcript.qmd.spare", 1, Told::Nothing, "", true},
      {"outputs/call-000002.log", 1, Told::CellLog,
       "failed to create .agents/tarvick/sessions/{1}/outputs/call-000002.log: File exists (os error 17)", false},
      {"artifacts/call-000002-image-000001.png", 1, Told::Notice,
       "tarvick: transcript recording disabled: failed to create {0}/artifacts/call-000002-image-000001.png: File "
       "exists (os error 17)",
       false},
  };

  // The same session with nothing in the way.
  std::map<std::string, std::string> clean;
  {
    auto recorder = start_over();
    ASSERT_EQ(record_session(*recorder), std::nullopt);
    ASSERT_EQ(notices_, Strings{});
    clean = session_tree();
  }
  ASSERT_TRUE(clean.contains("outputs/call-000002.log")) << "the session must create every name in the table";
  ASSERT_TRUE(clean.contains("artifacts/call-000002-image-000001.png"));
  ASSERT_NE(clean.at("transcript.qmd").find("```{r}\n2\n```\n\n"), std::string::npos) << clean.at("transcript.qmd");
  ASSERT_NE(clean.at("transcript.md").find("## Result for call 3"), std::string::npos) << clean.at("transcript.md");

  for (const Case& c : cases) {
    for (Left left : {Left::EmptyFile, Left::FileWithContent, Left::Directory, Left::LinkToEmptyFile}) {
      SCOPED_TRACE(fmt::format("{} (creation {}) found {}", c.path, c.nth, kLeftNames[static_cast<int>(left)]));
      auto recorder = start_over();
      std::filesystem::remove(outside_);
      std::ofstream{outside_};
      const std::string name = std::filesystem::path(c.path).filename().string();
      files_->before_creating(name, c.nth, [&](int dir) { leave(left, dir, name, outside_); });
      const std::optional<std::string> log_failure = record_session(*recorder);
      ASSERT_FALSE(files_->planting_pending()) << "the session never created " << c.path;
      const std::string said = fmt::format(fmt::runtime(c.said), session_path(), run_id_);
      const std::string path = session_path() + "/" + c.path;

      if (left == Left::EmptyFile || c.told == Told::Nothing) {
        // Nothing lost, nothing to tell: the session is the clean one.
        EXPECT_EQ(notices_, Strings{});
        EXPECT_EQ(recorder->take_reply_notice(), std::nullopt);
        EXPECT_EQ(log_failure, std::nullopt);
        if (left == Left::Directory) {
          EXPECT_TRUE(still_there(left, path));
          for (const char* transcript : {"transcript.md", "transcript.qmd", "internal/events.jsonl"}) {
            EXPECT_EQ("file: " + read_file(session_path() + "/" + transcript), clean.at(transcript)) << transcript;
          }
        } else {
          EXPECT_EQ(session_tree(), clean);
        }
      } else {
        if (c.told == Told::Notice) {
          EXPECT_EQ(notices_, Strings{said + "\n"});
          EXPECT_EQ(recorder->take_reply_notice(), said);
          EXPECT_EQ(log_failure, std::nullopt);
        } else {
          EXPECT_EQ(log_failure, said);
          EXPECT_EQ(notices_, Strings{});
          EXPECT_EQ(recorder->take_reply_notice(), std::nullopt);
        }
        // What was found is left as it was; only the recorder's own
        // temporary names are cleared of a file or a link.
        EXPECT_EQ(still_there(left, path), !c.clears || left == Left::Directory);
      }
      // A link is never followed: what it points at stays empty.
      EXPECT_EQ(read_file(outside_), "");
    }
  }
}

}  // namespace
}  // namespace tarvick::transcript
