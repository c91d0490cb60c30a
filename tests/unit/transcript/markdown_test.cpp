// The Markdown transcript: fences, the section of each event, and the file
// a short session leaves.

#include "transcript/fences.hpp"
#include "transcript/markdown.hpp"
#include "transcript_fixture.hpp"

namespace tarvick::transcript::markdown {
namespace {

using testing::parse_json;
using testing::read_file;

/// The section of a `tool_call` event whose request has these arguments.
std::string call_section(std::string_view arguments, std::string_view name = "send") {
  auto line = parse_json(fmt::format(R"({{"event":"tool_call","call_id":3,"request_id":1,"request":{{"name":"{}"{}}}}})",
                                     name, arguments.empty() ? "" : fmt::format(R"(,"arguments":{})", arguments)));
  auto section = render_section(line);
  EXPECT_TRUE(section) << section.error().message();
  return section ? *section : "";
}

TEST(MarkdownFences, AreOneBacktickLongerThanTheLongestRunInside) {
  struct Case {
    std::string content;
    std::string block;
  };
  const Case cases[] = {
      {"x <- 1\n", "```r\nx <- 1\n```\n\n"},
      {"x <- 1", "```r\nx <- 1\n```\n\n"},
      {"", "```r\n\n```\n\n"},
      {"a ``` b", "````r\na ``` b\n````\n\n"},
      {"`````", "``````r\n`````\n``````\n\n"},
      {"` `` `", "```r\n` `` `\n```\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fenced_block("r", "", c.content), c.block) << c.content;
  EXPECT_EQ(fenced_block("{r}", "\n", "#| x"), "```{r}\n\n#| x\n```\n\n");
}

TEST(MarkdownSections, ToolCallTitles) {
  struct Case {
    std::string arguments;
    std::string section;
  };
  const Case cases[] = {
      {"", "## Call 3: Poll\n\n"},
      {"{}", "## Call 3: Poll\n\n"},
      {R"({"timeout_ms":5})", "## Call 3: Poll\n\n### Options\n\n```json\n{\n  \"timeout_ms\": 5\n}\n```\n\n"},
      {R"j({"r":"plot(1)","control":"restart"})j",
       "## Call 3: R\n\n```r\nplot(1)\n```\n\n### Options\n\n```json\n{\n  \"control\": \"restart\"\n}\n```\n\n"},
      {R"({"python":"1"})", "## Call 3: Python\n\n```python\n1\n```\n\n"},
      {R"({"sql":"select 1"})", "## Call 3: SQL\n\n```sql\nselect 1\n```\n\n"},
      {R"({"control":"interrupt"})",
       "## Call 3: Interrupt\n\n### Options\n\n```json\n{\n  \"control\": \"interrupt\"\n}\n```\n\n"},
      {R"({"control":"restart"})",
       "## Call 3: Restart\n\n### Options\n\n```json\n{\n  \"control\": \"restart\"\n}\n```\n\n"},
      {R"({"stdin":""})", "## Call 3: Stdin\n\n### Submitted stdin\n\n```text\n\n```\n\n"},
      {R"({"stdin":"yes\n","timeout_ms":1})",
       "## Call 3: Stdin\n\n### Submitted stdin\n\n```text\nyes\n```\n\n### Options\n\n```json\n{\n  \"timeout_ms\": "
       "1\n}\n```\n\n"},
      {R"({"requirements":{"r":["dplyr"]}})",
       "## Call 3: Requirements\n\n### Options\n\n```json\n{\n  \"requirements\": {\n    \"r\": [\n      \"dplyr\"\n    "
       "]\n  }\n}\n```\n\n"},
      {R"({"timeout_ms":1,"control":"other"})",
       "## Call 3: Send\n\n### Options\n\n```json\n{\n  \"timeout_ms\": 1,\n  \"control\": \"other\"\n}\n```\n\n"},
      {R"({"r":"1","python":"2"})",
       "## Call 3: Tool request\n\n```json\n{\n  \"name\": \"send\",\n  \"arguments\": {\n    \"r\": \"1\",\n    "
       "\"python\": \"2\"\n  }\n}\n```\n\n"},
      {R"({"r":"1","verbose":true})",
       "## Call 3: Tool request\n\n```r\n1\n```\n\n### Raw request\n\n```json\n{\n  \"name\": \"send\",\n  "
       "\"arguments\": {\n    \"r\": \"1\",\n    \"verbose\": true\n  }\n}\n```\n\n"},
      {R"({"r":7})",
       "## Call 3: Tool request\n\n```json\n{\n  \"name\": \"send\",\n  \"arguments\": {\n    \"r\": 7\n  }\n}\n```\n\n"},
      {R"({"stdin":3})",
       "## Call 3: Tool request\n\n```json\n{\n  \"name\": \"send\",\n  \"arguments\": {\n    \"stdin\": 3\n  }\n}\n```\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(call_section(c.arguments), c.section) << c.arguments;
  EXPECT_EQ(call_section(R"({"r":"1"})", "other"),
            "## Call 3: Tool request\n\n```json\n{\n  \"name\": \"other\",\n  \"arguments\": {\n    \"r\": \"1\"\n  "
            "}\n}\n```\n\n");
}

TEST(MarkdownSections, OtherEvents) {
  struct Case {
    std::string line;
    std::string section;
  };
  const Case cases[] = {
      {R"({"event":"session_started","session":"default","working_directory":"/p","dynamic_resolution":false,)"
       R"("run_id":"R","sequence":1,"at":"T"})",
       "## Session\n\n```json\n{\n  \"session\": \"default\",\n  \"run_id\": \"R\",\n  \"started_at\": \"T\",\n  "
       "\"working_directory\": \"/p\"\n}\n```\n\n"},
      {R"({"event":"target_generation","container_id":"c1"})",
       "## Container generation\n\n```json\n{\n  \"container_id\": \"c1\"\n}\n```\n\n"},
      {R"({"event":"target_generation"})", "## Container generation\n\n```json\n{\n  \"container_id\": null\n}\n```\n\n"},
      {R"({"event":"target_generation","container_id":"c1","sandbox":{"name":"n","id":"i"}})",
       "## MicroVM generation\n\n```json\n{\n  \"sandbox\": {\n    \"name\": \"n\",\n    \"id\": \"i\"\n  }\n}\n```\n\n"},
      {R"({"event":"artifact_created","artifact_id":4,"call_id":2,"path":"artifacts/a b.png"})",
       "## Artifact 4 for call 2\n\n[Artifact 4 from call 2](<artifacts/a b.png>)\n\n"},
      {R"({"event":"cell_output","call_id":2,"path":"outputs/call-000002.log","retained_bytes":9,)"
       R"("inline_omitted_bytes":0,"discarded_bytes":0})",
       ""},
      {R"({"event":"cell_output","call_id":2,"path":"outputs/call-000002.log","retained_bytes":9,)"
       R"("inline_omitted_bytes":5,"discarded_bytes":1})",
       "## Retained output for call 2\n\n[Retained text output for call 2](<outputs/call-000002.log>)\n\n9 raw bytes "
       "retained; 5 rendered UTF-8 bytes omitted from inline responses; 1 raw bytes not retained in this file.\n\n"},
      {R"({"event":"tool_result","call_id":2,"error":{"code":-32603,"message":"m"}})",
       "## Result for call 2\n\n### Tool error\n\n```json\n{\n  \"code\": -32603,\n  \"message\": \"m\"\n}\n```\n\n"},
      {R"({"event":"tool_result","call_id":2,"result":{"content":[]}})", "## Result for call 2\n\n_No content._\n\n"},
      {R"({"event":"tool_result","call_id":2,"result":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"isError":true}})",
       "## Result for call 2\n\n### Tool result error\n\n```text\na\n```\n\n```text\nb\n```\n\n"},
      {R"({"event":"tool_result","call_id":2,"result":{"content":[{"type":"image","mimeType":"image/png","artifactId":1,"path":"artifacts/x.png"}],"isError":false}})",
       "## Result for call 2\n\n![Artifact 1](<artifacts/x.png>)\n\n"},
      // Replies handed back unwritten and given again by this one.
      {R"({"event":"tool_result","call_id":5,"repeats_calls":[3],"result":{"content":[{"type":"text","text":"a"}]}})",
       "## Result for call 5\n\n_Repeats the reply to call 3, which did not reach the client._\n\n```text\na\n```\n\n"},
      {R"({"event":"tool_result","call_id":9,"repeats_calls":[3,5,8],"result":{"content":[]}})",
       "## Result for call 9\n\n_Repeats the replies to calls 3, 5 and 8, which did not reach the client._\n\n"
       "_No content._\n\n"},
  };
  for (const Case& c : cases) {
    auto section = render_section(parse_json(c.line));
    ASSERT_TRUE(section) << c.line;
    EXPECT_EQ(*section, c.section) << c.line;
  }
  auto audio = render_section(
      parse_json(R"({"event":"tool_result","call_id":2,"result":{"content":[{"type":"audio","data":"","mimeType":"a"}]}})"));
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "Markdown transcript has unsupported content kind audio for call 2");
}

class MarkdownFile : public testing::RecorderTest {};

TEST_F(MarkdownFile, ASessionIsWrittenUnderOneHeader) {
  auto recorder = make_recorder();
  Call call = call_send(*recorder, R"j({"r":"cat(1)"})j");
  recorder->record_tool_result(call, text_result("1"));
  std::string expected =
      "# Tarvick session transcript\n\n<!-- Generated by Tarvick. Do not edit. -->\n\nThis document is an "
      "append-only chronological record of Tarvick events.\n\n"
      "## Session\n\n```json\n{\n  \"session\": \"default\",\n  \"run_id\": \"" +
      run_id_ + "\",\n  \"started_at\": \"2026-01-31T08:09:10.123456789Z\",\n  \"working_directory\": \"" + project_ +
      "\"\n}\n```\n\n"
      "## Call 1: R\n\n```r\ncat(1)\n```\n\n"
      "## Result for call 1\n\n```text\n1\n```\n\n";
  EXPECT_EQ(read_file(session_path() + "/transcript.md"), expected);
}

// The Markdown transcript stops alone: the Quarto document goes on.
TEST_F(MarkdownFile, AnUnsupportedContentKindStopsTheTranscriptAlone) {
  auto recorder = make_recorder();
  Call call = call_send(*recorder, R"({"r":"1"})");
  recorder->record_tool_result(
      call, ToolResult{parse_json(R"({"content":[{"type":"resource_link","uri":"file:///x","name":"x"}]})")});
  EXPECT_EQ(call_send(*recorder, R"({"r":"2"})").id(), 2u);
  EXPECT_EQ(notices_, (std::vector<std::string>{"tarvick: transcript projection transcript.md disabled: Markdown "
                                                "transcript has unsupported content kind resource_link for call 1\n"}));
  EXPECT_EQ(events().size(), 4u);
  std::string markdown = read_file(session_path() + "/transcript.md");
  EXPECT_EQ(markdown.find("## Result for call 1"), std::string::npos);
  EXPECT_EQ(markdown.find("## Call 2"), std::string::npos);
  // The Quarto document goes on.
  EXPECT_NE(read_file(session_path() + "/transcript.qmd").find("\n2\n```\n"), std::string::npos);
}

// The interpreter Python started in goes into the event log with whether
// the server vouched for it, and into the document's set-up chunk, which
// runs one it did not vouch for only where the reader turns it on; the
// Markdown transcript has no section for it. The same path vouched for
// again, or no longer, changes the document each time.
TEST_F(MarkdownFile, ThePythonInterpreterIsRecordedWithWhetherItWasVouchedFor) {
  auto recorder = make_recorder();
  recorder->record_tool_result(call_send(*recorder, R"j({"python":"print(1)"})j"), text_result("1\n"));
  const std::string markdown = read_file(session_path() + "/transcript.md");
  const std::string off = "\ntarvick_run_python <- FALSE\nif (isTRUE(tarvick_run_python)) {\n";
  const std::string named = "# The session's Python ran in \"/p/.venv/bin/python\", which this host cannot vouch for";
  struct Step {
    bool vouched;
    bool asks_the_reader;
  };
  const Step steps[] = {{false, true}, {true, false}, {false, true}};
  for (const Step& step : steps) {
    recorder->record_python_started("/p/.venv/bin/python", step.vouched);
    const std::vector<json::Value> recorded = events();
    const json::Value& event = recorded.back();
    EXPECT_EQ(json::to_string(*event.find("event")), R"("python_started")");
    EXPECT_EQ(json::to_string(*event.find("python")), R"("/p/.venv/bin/python")");
    EXPECT_EQ(json::to_string(*event.find("vouched")), step.vouched ? "true" : "false");
    const std::string document = read_file(session_path() + "/transcript.qmd");
    EXPECT_EQ(document.find(named) != std::string::npos, step.asks_the_reader) << document;
    EXPECT_EQ(document.find(off) != std::string::npos, step.asks_the_reader) << document;
    EXPECT_NE(document.find("Sys.setenv(RETICULATE_PYTHON = \"/p/.venv/bin/python\")\n"), std::string::npos)
        << document;
    EXPECT_TRUE(document.ends_with("```{python}\nprint(1)\n```\n\n")) << document;
  }
  EXPECT_EQ(read_file(session_path() + "/transcript.md"), markdown);
  EXPECT_EQ(notices_, std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvick::transcript::markdown
