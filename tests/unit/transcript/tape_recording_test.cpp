// The recorder as the output tape uses it: a cell's log installed on the
// tape, an image stored through the tape's artifact callback, and the
// reply's images checked when its result is recorded.

#include "transcript_fixture.hpp"
#include "output/preview.hpp"
#include "output/worker_output.hpp"

namespace tarvick::transcript {
namespace {

using namespace output;
using testing::read_file;

class TapeRecording : public testing::RecorderTest {};

// One cell's output is followed along two ways: its text goes through the tape into the log file,
// its image through a callback into an artifact file. The reply is then rebuilt into a result,
// recorded, and compared with the files, the event log and the Markdown transcript.
TEST_F(TapeRecording, ACellsTextGoesWholeToItsLogAndTheReplyPointsThere) {
  auto recorder = make_recorder();
  // This call takes id 1, so the cell below is call 2 and its files carry `call-000002`. It never
  // gets a result.
  call_send(*recorder, R"({"r":"1"})");
  // The `j` delimiter is needed because the R code contains `)"`, which would end a plain raw
  // string.
  Call call = call_send(*recorder, R"j({"r":"cat(strrep('a', 20000))"})j", 2);
  ASSERT_EQ(call.id(), 2u);
  auto log = recorder->create_cell_log(*call.id());
  ASSERT_TRUE(log && *log);
  auto output = new_worker_output();
  (void)open_cell_output(*output, std::move(**log), false);
  // 4 × 5000 = 20000 bytes, well over the 8192 that the reply's text is held to below, so the
  // preview has to leave some out.
  for (int i = 0; i < 4; ++i) append_worker_text(*output, Stream::Stdout, std::string(5000, 'a'));

  // An image published by the cell goes through the tape's callback.
  RecordArtifact record = [&](std::string_view bytes, std::string_view mime) -> Result<std::optional<RetainedArtifact>> {
    return recorder->record_artifact(call.id(), bytes, mime);
  };
  // The image goes in as base64 text, while the artifact file checked below holds four raw bytes.
  ASSERT_TRUE(append_worker_image(*output, record, "iVBORw==", "image/png"));
  // Sealing gives the position up to which the next line takes the output, so it has to come
  // first.
  std::uint64_t last = seal_cell_output(*output);
  Response reply = take_output_through(*output, last);
  std::vector<ContentItem> items = preview::render_bounded(reply.preview);

  // The server's result from the reply: text as it is, the image with its data.
  json::Array content;
  // Filled in the same order as the image items in `content`.
  std::vector<RetainedArtifact> retained;
  std::string shown;
  for (const ContentItem& item : items) {
    json::Object object;
    if (const auto* text_item = std::get_if<TextContent>(&item)) {
      shown += text_item->text;
      put(object, "type", text("text"));
      put(object, "text", text(text_item->text));
    } else {
      const auto& image = std::get<ImageContent>(item);
      ASSERT_TRUE(image.artifact);
      retained.push_back(*image.artifact);
      put(object, "type", text("image"));
      put(object, "data", text(image.data));
      put(object, "mimeType", text(image.mime_type));
    }
    content.push_back(json::Value(std::move(object)));
  }
  EXPECT_LE(shown.size(), 8192u);
  // Relative to the project directory, unlike the links in the Markdown transcript, which start at
  // the session directory.
  const std::string display = ".agents/tarvick/sessions/" + run_id_ + "/outputs/call-000002.log";
  EXPECT_NE(shown.find(display), std::string::npos) << shown;
  // Done before the result is recorded, so that the recorded image can name its artifact in place
  // of its data.
  ASSERT_TRUE(call.retain_result_images(retained));
  json::Object result;
  put(result, "content", json::Value(std::move(content)));
  recorder->record_tool_result(call, ToolResult{json::Value(std::move(result))});
  reply = Response{};  // the interval cuts let go of the cell's counters

  EXPECT_EQ(read_file(session_path() + "/outputs/call-000002.log"), std::string(20000, 'a'));
  EXPECT_EQ(read_file(session_path() + "/artifacts/call-000002-image-000001.png"), std::string("\x89PNG", 4));
  EXPECT_TRUE(notices_.empty());
  std::vector<std::string> kinds;
  const json::Value* recorded_image = nullptr;
  const json::Value* cell_output = nullptr;
  // Kept in a variable because the two pointers above point into it after the loop.
  auto lines = events();
  for (const json::Value& line : lines) {
    kinds.emplace_back(line.find("event")->as_string());
    if (kinds.back() == "tool_result") {
      for (const json::Value& item : line.find("result")->find("content")->as_array()) {
        if (item.find("type")->as_string() == "image") recorded_image = &item;
      }
    }
    if (kinds.back() == "cell_output") cell_output = &line;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_started", "tool_call", "tool_call", "artifact_created",
                                             "cell_output", "tool_result"}));
  ASSERT_NE(recorded_image, nullptr);
  EXPECT_EQ(json::to_string(*recorded_image),
            R"({"type":"image","mimeType":"image/png","artifactId":1,"path":"artifacts/call-000002-image-000001.png"})");
  ASSERT_NE(cell_output, nullptr);
  // Retained plus discarded make up the 20000 bytes appended; at least 20000 - 8192 = 11808 of
  // them cannot be in the reply's text.
  EXPECT_EQ(cell_output->find("retained_bytes")->as_unsigned(), 20000u);
  EXPECT_EQ(cell_output->find("discarded_bytes")->as_unsigned(), 0u);
  EXPECT_GT(cell_output->find("inline_omitted_bytes")->as_unsigned(), 0u);
  std::string markdown = read_file(session_path() + "/transcript.md");
  EXPECT_NE(markdown.find("[Retained text output for call 2](<outputs/call-000002.log>)"), std::string::npos);
  EXPECT_NE(markdown.find("![Artifact 1](<artifacts/call-000002-image-000001.png>)"), std::string::npos);
}

}  // namespace
}  // namespace tarvick::transcript
