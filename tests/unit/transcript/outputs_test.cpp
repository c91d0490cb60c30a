// Artifacts, the call's retained images, and the raw cell logs the recorder
// creates, including a link swapped in for a session directory.

#include "common/base64.hpp"
#include "output/worker_output.hpp"
#include "transcript_fixture.hpp"

namespace tarvick::transcript {
namespace {

using testing::keys;
using testing::mode_of;
using testing::read_file;
using Strings = std::vector<std::string>;

// Checks what a recorder leaves behind for image artifacts and cell logs: the returned values, the
// files and their modes, the event lines and the notices. A test makes a recorder, sends a call to
// bring the session directory into being, then stores images or opens a log under a call id, and
// may finish with the tool result. Failures are compared through the fixture's notices_ and the
// recorder's disabled reason: an artifact that cannot be created or written turns recording off,
// while a cell log that cannot be created only returns an error.
class RecorderOutputs : public testing::RecorderTest {
 protected:
  // Builds a successful result with one image per MIME type, in the given order. Each image
  // carries the same one-byte payload, which differs from the bytes the tests store, so a result
  // the recorder accepts was not matched by content.
  static ToolOutcome images_result(std::initializer_list<const char*> mime_types) {
    json::Array content;
    for (const char* mime : mime_types) {
      // The doubled braces are fmt's escape for literal JSON braces. The MIME type goes in
      // unescaped, so it must not contain quotes or backslashes.
      content.push_back(testing::parse_json(fmt::format(R"({{"type":"image","data":"AA==","mimeType":"{}"}})", mime)));
    }
    json::Object result;
    put(result, "content", json::Value(std::move(content)));
    return ToolResult{json::Value(std::move(result))};
  }
};

TEST_F(RecorderOutputs, ImagesAreStoredByCallAndSessionWideNumber) {
  auto recorder = make_recorder();
  Call call = call_send(*recorder);
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  auto first = recorder->record_artifact(call.id(), png, "image/png");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (RetainedArtifact{1, "artifacts/call-000001-image-000001.png", "image/png"}));
  // Unlike record_artifact, which takes raw bytes, this takes base64: "/9j/" decodes to the three
  // bytes FF D8 FF. The JPEG keeps its MIME type in the record, but its file gets the .bin
  // extension.
  auto second = recorder->retain_result_image(call.id(), "/9j/", "image/jpeg");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (RetainedArtifact{2, "artifacts/call-000001-image-000002.bin", "image/jpeg"}));
  // "image/png" is matched exactly.
  auto third = recorder->record_artifact(call.id(), "x", "IMAGE/PNG");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->relative_path, "artifacts/call-000001-image-000003.bin");
  // The handle must learn its images before the result is recorded. The third artifact is left out
  // of the list, so the result may return two images although three were stored.
  ASSERT_TRUE(call.retain_result_images({*first, **second}));
  recorder->record_tool_result(call, images_result({"image/png", "image/jpeg"}));

  EXPECT_EQ(read_file(session_path() + "/artifacts/call-000001-image-000001.png"), png);
  EXPECT_EQ(read_file(session_path() + "/artifacts/call-000001-image-000002.bin"), *base64::decode("/9j/"));
  EXPECT_EQ(mode_of(session_path() + "/artifacts/call-000001-image-000001.png"), 0600u);
  auto lines = events();
  // The send leaves two lines, the three artifacts one each and the result the last, so index 2 is
  // the first artifact and index 5 the result.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(testing::own_keys(lines[2]),
            R"({"event":"artifact_created","artifact_id":1,"call_id":1,"path":"artifacts/call-000001-image-000001.png",)"
            R"("mime_type":"image/png","bytes":8})");
  // The inline base64 data is replaced by the artifact's id and path, paired in order with the
  // retained list.
  EXPECT_EQ(json::to_string(*lines[5].find("result")),
            R"({"content":[{"type":"image","mimeType":"image/png","artifactId":1,"path":"artifacts/call-000001-image-000001.png"},)"
            R"({"type":"image","mimeType":"image/jpeg","artifactId":2,"path":"artifacts/call-000001-image-000002.bin"}]})");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(RecorderOutputs, LongIdsAreWrittenInFull) {
  auto recorder = make_recorder();
  call_send(*recorder);
  auto artifact = recorder->record_artifact(1234567, "x", "image/png");
  ASSERT_TRUE(artifact);
  // Six digits are a minimum width: the seven-digit call id is kept whole, while image number 1 is
  // still padded.
  EXPECT_EQ(artifact->relative_path, "artifacts/call-1234567-image-000001.png");
  auto log = recorder->create_cell_log(12345678);
  ASSERT_TRUE(log && *log);
  EXPECT_EQ((*log)->display_path, ".agents/tarvick/sessions/" + run_id_ + "/outputs/call-12345678.log");
}

TEST_F(RecorderOutputs, MismatchedImagesDisableRecordingAndWriteNoResult) {
  struct Case {
    std::string name;
    std::vector<const char*> retained;
    ToolOutcome outcome;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"fewer images returned than retained", {"image/png", "image/png"}, images_result({"image/png"}),
                   "tool call 1 retained more artifacts than it returned"});
  cases.push_back({"another MIME type", {"image/png"}, images_result({"image/jpeg"}),
                   "tool call 1 returned an image with a different MIME type than its artifact"});
  cases.push_back({"an error after retained images", {"image/png"}, McpError{-32603, "boom", std::nullopt},
                   "tool error unexpectedly retained result images"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A disabled recorder is of no use to the next case, so each one starts a new session, where
    // the call is number 1 again and notices_ holds only that case's line.
    auto recorder = start_over();
    Call call = call_send(*recorder);
    std::vector<RetainedArtifact> retained;
    for (const char* mime : c.retained) retained.push_back(*recorder->record_artifact(call.id(), "x", mime));
    // Retaining succeeds in every case; the mismatch can only show once the outcome arrives.
    ASSERT_TRUE(call.retain_result_images(retained));
    recorder->record_tool_result(call, c.outcome);
    EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: " + c.reason + "\n"});
    for (const json::Value& line : events()) EXPECT_NE(line.find("event")->as_string(), "tool_result");
  }
}

TEST_F(RecorderOutputs, ACallRetainsItsImagesOnce) {
  auto recorder = make_recorder();
  Call call = call_send(*recorder);
  // Even an empty list uses up the call's single chance to retain images.
  ASSERT_TRUE(call.retain_result_images({}));
  auto again = call.retain_result_images({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tool call 1 already retained result images");
}

TEST_F(RecorderOutputs, ArtifactFailuresSwitchRecordingOff) {
  struct Case {
    const char* operation;
    std::string message;
  };
  const Case cases[] = {
      {"create_file_at", "failed to create {}/artifacts/call-000001-image-000001.png: Permission denied (os error 13)"},
      {"write_all", "failed to write {}/artifacts/call-000001-image-000001.png: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    auto recorder = start_over();
    Call call = call_send(*recorder);
    // The injected EACCES supplies the "os error 13" text, and the operation chosen decides
    // whether creating or writing is the step that fails.
    files_->fail(c.operation, EACCES);
    EXPECT_FALSE(recorder->record_artifact(call.id(), "x", "image/png"));
    EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: " +
                               fmt::format(fmt::runtime(c.message), session_path()) + "\n"});
    EXPECT_FALSE(recorder->record_artifact(call.id(), "x", "image/png"));
  }
  // No call was sent, so this recorder has no session yet; the base64 error shows that the data is
  // decoded before the session is looked for. Offset 1 is the "$", byte 0x24.
  auto invalid = make_recorder()->retain_result_image(1, "a$==", "image/png");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "worker returned invalid base64 image data: invalid byte 0x24 at offset 1");
}

TEST_F(RecorderOutputs, NothingIsRecordedBeforeTheSessionOrWithoutACall) {
  auto recorder = make_recorder();
  // Without a call id the image is refused quietly, with no notice.
  EXPECT_FALSE(recorder->record_artifact(std::nullopt, "x", "image/png"));
  EXPECT_TRUE(notices_.empty());
  auto log = recorder->create_cell_log(1);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "transcript was not materialized before recording output");
  EXPECT_FALSE(recorder->disabled_reason());  // creating a log never switches recording off
  // With a call id, the same missing session that only failed the log now turns recording off.
  EXPECT_FALSE(recorder->record_artifact(1, "x", "image/png"));
  EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: transcript was not materialized before "
                             "recording output\n"});
  auto after = recorder->create_cell_log(1);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);  // recording is off: no log, no failure
}

TEST_F(RecorderOutputs, ACellLogTakesTextUpToTheLimitAndRecordsItsCounts) {
  // The last argument is the retention limit, here 10 bytes.
  auto recorder = make_recorder(std::nullopt, false, std::nullopt, 10);
  Call call = call_send(*recorder);
  auto created = recorder->create_cell_log(*call.id());
  ASSERT_TRUE(created && *created);
  CellLog log = std::move(**created);
  const std::string display = ".agents/tarvick/sessions/" + run_id_ + "/outputs/call-000001.log";
  EXPECT_EQ(log.display_path, display);
  EXPECT_EQ(mode_of(session_path() + "/outputs/call-000001.log"), 0600u);

  EXPECT_EQ(write_cell_log(log, "0123").retained, 4u);
  // Four bytes are already kept, so six of these nine fit and three are dropped. Only the write
  // that crosses the limit carries the notice.
  CellLogWrite crossing = write_cell_log(log, "456789abc");
  EXPECT_EQ(crossing.retained, 6u);
  EXPECT_EQ(crossing.notice, "cell output retention limit reached at 10 bytes for " + display +
                                 "; later text is not retained in this file");
  EXPECT_FALSE(write_cell_log(log, "def").notice);
  EXPECT_EQ(log.retained, 10u);
  // Three bytes from the crossing write plus all three of "def".
  EXPECT_EQ(log.discarded, 6u);
  EXPECT_EQ(log.retained + log.discarded, 16u);
  EXPECT_EQ(read_file(session_path() + "/outputs/call-000001.log"), "0123456789");

  // The test takes its own reference and drops the log's, so that the later reset is not held back
  // by the log.
  std::shared_ptr<CellOutputTracker> tracker = log.tracker;
  log.tracker.reset();
  log.file.reset();
  tracker->add_inline_omitted(7);
  tracker->publish();  // nothing before the cell's end
  // Storing the log's final counts marks the cell's end; until then publish writes nothing, though
  // the 7 omitted bytes are remembered for the record.
  tracker->store_log_counts(log.retained, log.discarded);
  tracker->publish();
  tracker->publish();  // unchanged: no second record
  tracker.reset();     // the release records only a change
  auto lines = events();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(testing::own_keys(lines[2]),
            R"({"event":"cell_output","call_id":1,"path":"outputs/call-000001.log","retained_bytes":10,)"
            R"("inline_omitted_bytes":7,"discarded_bytes":6,"retention_limit_bytes":10})");
}

TEST_F(RecorderOutputs, ALinkSwappedInForOutputsMakesTheCellLogFail) {
  auto recorder = make_recorder();
  Call call = call_send(*recorder);
  std::string elsewhere = project_ + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  // The real directory is moved, not deleted, so that a file written through a handle opened
  // earlier would still be found in it at the end.
  std::filesystem::rename(session_path() + "/outputs", project_ + "/moved-outputs");
  std::filesystem::create_directory_symlink(elsewhere, session_path() + "/outputs");
  std::filesystem::remove_all(session_path() + "/artifacts");
  std::filesystem::create_directory_symlink(elsewhere, session_path() + "/artifacts");

  auto log = recorder->create_cell_log(*call.id());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "failed to create .agents/tarvick/sessions/" + run_id_ +
                                       "/outputs/call-000001.log: Not a directory (os error 20)");
  // What the tape then adds to the cell's output.
  EXPECT_EQ(output::cell_log_unavailable_notice(log.error().message()),
            "cell output file was not created: failed to create .agents/tarvick/sessions/" + run_id_ +
                "/outputs/call-000001.log: Not a directory (os error 20); text omitted from inline responses will be "
                "permanently discarded");
  EXPECT_FALSE(recorder->disabled_reason());
  // The artifact meets the same kind of link, but here the failure disables recording, and its
  // notice gives the full session path where the log's error used the display path.
  EXPECT_FALSE(recorder->record_artifact(call.id(), "x", "image/png"));
  EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: failed to create " + session_path() +
                             "/artifacts/call-000001-image-000001.png: Not a directory (os error 20)\n"});
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(std::filesystem::is_empty(project_ + "/moved-outputs"));
}

TEST_F(RecorderOutputs, ALogFileInTheWayFailsCreation) {
  auto recorder = make_recorder();
  Call call = call_send(*recorder);
  std::string elsewhere = project_ + "/target-file";
  // The link's target does not exist, so a creation that followed the link would make it. The
  // expected "File exists" means the name itself must be free.
  std::filesystem::create_symlink(elsewhere, session_path() + "/outputs/call-000001.log");
  auto log = recorder->create_cell_log(*call.id());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "failed to create .agents/tarvick/sessions/" + run_id_ +
                                       "/outputs/call-000001.log: File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

}  // namespace
}  // namespace tarvick::transcript
