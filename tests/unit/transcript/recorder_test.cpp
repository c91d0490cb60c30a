// The session recorder: materialization, the event log, and how failures
// switch recording or the projections off.

#include <regex>

#include "transcript/times.hpp"
#include "transcript_fixture.hpp"

namespace tarvick::transcript {
namespace {

using testing::FaultyFiles;
using testing::instant;
using testing::keys;
using testing::mode_of;
using testing::read_file;
using Strings = std::vector<std::string>;

// Adds nothing to the shared fixture and only gives the suite its name. The tests lean on fixture
// state: `project_` is the root of the session tree, `clock_value_` decides the run id and
// timestamps, `files_` injects failures into file operations, and `notices_` collects what the
// recorder prints.
class Recorder : public testing::RecorderTest {};

// The run id carries the instant in compact form, then the process number padded with zeros to ten
// digits: 77 becomes 0000000077. The fraction keeps all nine digits even when it is zero, so every
// id of a given process-number width has the same length.
TEST(TranscriptTimes, NineFractionDigitsAlsoForWholeSeconds) {
  EXPECT_EQ(format_rfc3339(instant(123456789)), "2026-01-31T08:09:10.123456789Z");
  EXPECT_EQ(format_rfc3339(instant(0)), "2026-01-31T08:09:10.000000000Z");
  EXPECT_EQ(format_run_id(instant(5), 77), "20260131T080910.000000005Z-0000000077");
  // Ten digits is a minimum width, not a limit. This number has eleven digits and must come out
  // whole, since cutting it could make two processes share an id.
  EXPECT_EQ(format_run_id(instant(0), 12345678901), "20260131T080910.000000000Z-12345678901");
  // The system clock gives the same shape.
  EXPECT_TRUE(std::regex_match(format_run_id(system_now(), 1), std::regex("^[0-9]{8}T[0-9]{6}\\.[0-9]{9}Z-[0-9]{10}$")));
}

// Creating a recorder must leave the project untouched, so a server that is started but not used
// leaves no `.agents` directory behind.
TEST_F(Recorder, NothingIsWrittenBeforeTheFirstCall) {
  auto recorder = make_recorder();
  EXPECT_FALSE(recorder->session_directory());
  EXPECT_FALSE(std::filesystem::exists(project_ + "/.agents"));
}

TEST_F(Recorder, FirstCallCreatesTheSessionWithItsLayoutAndModes) {
  auto recorder = make_recorder();
  Call call = call_send(*recorder);
  EXPECT_EQ(call.id(), 1u);
  recorder->record_tool_result(call, text_result("ok"));
  ASSERT_EQ(recorder->session_directory(), session_path());
  EXPECT_TRUE(std::regex_match(run_id_, std::regex("^[0-9]{8}T[0-9]{6}\\.[0-9]{9}Z-[0-9]{10}$")));
  // Listing the parent directory, rather than testing for the expected path, also shows that
  // exactly one session was created and no stray entry sits beside it.
  std::vector<std::string> sessions;
  for (const auto& entry : std::filesystem::directory_iterator(project_ + "/.agents/tarvick/sessions")) {
    sessions.push_back(entry.path().filename());
  }
  EXPECT_EQ(sessions, Strings{run_id_});
  // The empty string stands for the session directory itself. Transcripts hold whatever the calls
  // printed, so directories are open to the owner only, and the files below are 0600.
  for (const char* directory : {"", "/artifacts", "/outputs", "/internal"}) {
    EXPECT_EQ(mode_of(session_path() + directory), 0700u) << directory;
  }
  for (const char* file : {"/internal/events.jsonl", "/transcript.md", "/transcript.qmd"}) {
    EXPECT_EQ(mode_of(session_path() + file), 0600u) << file;
  }
  EXPECT_TRUE(notices_.empty());

  // One call with its result gives three lines, because the first call writes the session_started
  // event before its own.
  auto lines = events();
  ASSERT_EQ(lines.size(), 3u);
  // Key order is part of what is checked. Each event puts its own keys first, and the recorder
  // closes it with the same four: schema_version, run_id, sequence, at.
  EXPECT_EQ(keys(lines[0]), (Strings{"event", "session", "working_directory", "dynamic_resolution", "schema_version",
                                     "run_id", "sequence", "at"}));
  EXPECT_EQ(keys(lines[1]), (Strings{"event", "call_id", "request_id", "request", "schema_version", "run_id",
                                     "sequence", "at"}));
  EXPECT_EQ(keys(lines[2]),
            (Strings{"event", "call_id", "result", "schema_version", "run_id", "sequence", "at"}));
  // The sequence starts at 1 and runs through all kinds of event, unlike call_id, which counts
  // calls only. Here call 1 is sequence 2 and its result is sequence 3. The time is the same on
  // each line because the test clock stands still.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("sequence")->as_unsigned(), i + 1);
    EXPECT_EQ(lines[i].find("run_id")->as_string(), run_id_);
    EXPECT_EQ(lines[i].find("schema_version")->as_unsigned(), 1u);
    EXPECT_EQ(lines[i].find("at")->as_string(), "2026-01-31T08:09:10.123456789Z");
  }
  // Compares the raw bytes of the first line, including its newline, which the parsed checks above
  // cannot see. `project_` is pasted in without JSON escaping, so this holds only while the path
  // has no character that needs it.
  std::string log = read_file(session_path() + "/internal/events.jsonl");
  EXPECT_EQ(log.substr(0, log.find('\n') + 1),
            R"({"event":"session_started","session":"default","working_directory":")" + project_ +
                R"(","dynamic_resolution":false,"schema_version":1,"run_id":")" + run_id_ +
                R"(","sequence":1,"at":"2026-01-31T08:09:10.123456789Z"})" + "\n");
  EXPECT_EQ(lines[0].find("working_directory")->as_string(), project_);
  EXPECT_EQ(json::to_string(*lines[1].find("request")), R"({"name":"send","arguments":{}})");
  EXPECT_EQ(json::to_string(*lines[2].find("result")), R"({"content":[{"type":"text","text":"ok"}]})");
}

TEST_F(Recorder, RequestsAndResultsKeepTheirKeysInTheRecordedOrder) {
  auto recorder = make_recorder();
  json::Object meta;
  put(meta, "progressToken", text("p"));
  // Keys out of the usual order, an argument order to keep, and a key that
  // is not recorded.
  json::Value params = testing::parse_json(
      R"({"arguments":{"timeout_ms":5,"r":"1"},"extra":1,"requestState":"s","_meta":{"own":1},"name":"send"})");
  // The separately passed meta is not empty, so it is recorded in place of the `_meta` inside
  // params: progressToken appears in the log and "own" does not.
  Call first = recorder->record_tool_call(json::Value::string("req-1"), meta, params);
  // Here the passed meta is empty, and the `_meta` from params is recorded instead. The negative
  // id checks that request ids keep their JSON type and sign.
  Call second = recorder->record_tool_call(json::Value::negative(-3), json::Object{}, params);
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  // The input has its keys in reverse on purpose. The recorder writes a fixed order for the result
  // and for each content block, but leaves the inside of `structuredContent`, `annotations` and
  // `_meta` as it was given.
  recorder->record_tool_result(
      first, ToolResult{testing::parse_json(
                 R"({"_meta":{"m":1},"isError":false,"structuredContent":[1],"content":[{"annotations":{"a":1},"text":"t","type":"text","_meta":{"x":2}},{"type":"audio","data":"AA==","mimeType":"audio/wav"}]})")});
  // The error has no data, and the expected JSON below leaves the key out instead of writing null.
  recorder->record_tool_result(second, McpError{-32602, "bad", std::nullopt});

  auto lines = events();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(json::to_string(*lines[1].find("request_id")), R"("req-1")");
  EXPECT_EQ(json::to_string(*lines[1].find("request")),
            R"({"_meta":{"progressToken":"p"},"name":"send","arguments":{"timeout_ms":5,"r":"1"},"requestState":"s"})");
  EXPECT_EQ(json::to_string(*lines[2].find("request_id")), "-3");
  EXPECT_EQ(json::to_string(*lines[2].find("request")),
            R"({"_meta":{"own":1},"name":"send","arguments":{"timeout_ms":5,"r":"1"},"requestState":"s"})");
  EXPECT_EQ(json::to_string(*lines[3].find("result")),
            R"({"content":[{"type":"text","text":"t","_meta":{"x":2},"annotations":{"a":1}},)"
            R"({"type":"audio","data":"AA==","mimeType":"audio/wav"}],"structuredContent":[1],"isError":false,"_meta":{"m":1}})");
  // A result event carries either `result` or `error`, and the other key is absent, so a reader
  // can tell the two apart by presence alone.
  EXPECT_EQ(lines[3].find("error"), nullptr);
  EXPECT_EQ(json::to_string(*lines[4].find("error")), R"({"code":-32602,"message":"bad"})");
  EXPECT_EQ(lines[4].find("result"), nullptr);
}

TEST_F(Recorder, TargetGenerationsNameTheContainerOrTheMicroVm) {
  auto target = testing::parse_json(R"({"compute":{"kind":"docker"},"image":"x"})");
  auto recorder = make_recorder(std::nullopt, true, target);
  // No tool call is made in this test, yet the log ends up with three lines: recording a target
  // generation also creates the session when there is none. Each event names only the identity it
  // was given and omits the other key.
  recorder->record_target_generation(std::string("c0ffee"), std::nullopt);
  recorder->record_target_generation(std::nullopt, SandboxIdentity{"vm", "id-1"});
  auto lines = events();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::to_string(*lines[0].find("target")), R"({"compute":{"kind":"docker"},"image":"x"})");
  EXPECT_EQ(lines[0].find("dynamic_resolution")->as_bool(), true);
  EXPECT_EQ(keys(lines[1]), (Strings{"event", "container_id", "schema_version", "run_id", "sequence", "at"}));
  EXPECT_EQ(lines[1].find("container_id")->as_string(), "c0ffee");
  EXPECT_EQ(keys(lines[2]), (Strings{"event", "sandbox", "schema_version", "run_id", "sequence", "at"}));
  EXPECT_EQ(json::to_string(*lines[2].find("sandbox")), R"({"name":"vm","id":"id-1"})");
}

TEST_F(Recorder, SessionsPathTakenByAFileDisablesRecordingOnce) {
  std::filesystem::create_directories(project_ + "/.agents/tarvick");
  // The stream is a temporary, so it is closed and its text flushed at the end of this statement,
  // before the recorder meets the file.
  std::ofstream(project_ + "/.agents/tarvick/sessions") << "not a directory";
  auto recorder = make_recorder();
  Call call = call_send(*recorder);
  EXPECT_FALSE(call.id());
  // A call without an id may still be passed on with its result. The four recorder calls in this
  // test must add up to one notice, so the later ones have to return quietly.
  recorder->record_tool_result(call, text_result("ok"));
  EXPECT_FALSE(call_send(*recorder).id());
  recorder->record_target_generation(std::string("c"), std::nullopt);
  ASSERT_EQ(notices_, Strings{"tarvick: transcript recording disabled: failed to create " + project_ +
                             "/.agents/tarvick/sessions: File exists (os error 17)\n"});
  EXPECT_EQ(read_file(project_ + "/.agents/tarvick/sessions"), "not a directory");
}

// A cell can plant a link anywhere below the project; the server must not
// follow it and write the session, with everything the cells printed, to
// wherever it points.
TEST_F(Recorder, ALinkOnTheWayToTheSessionsDisablesRecordingAndWritesNothingThere) {
  const std::string outside = project_ + "/outside";
  // The link is tried at each level of the path, because checking only the last component would
  // let a link higher up redirect the whole session.
  for (const char* link : {".agents", ".agents/tarvick", ".agents/tarvick/sessions"}) {
    SCOPED_TRACE(link);
    auto recorder = start_over();
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    // The levels above the link are real directories, which leaves the link as the only obstacle.
    // For ".agents" the parent is the project itself.
    std::filesystem::create_directories(std::filesystem::path(project_ + "/" + link).parent_path());
    std::filesystem::create_directory_symlink(outside, project_ + "/" + link);

    Call call = call_send(*recorder);
    EXPECT_FALSE(call.id());
    recorder->record_tool_result(call, text_result("ok"));
    EXPECT_FALSE(call_send(*recorder).id());
    recorder->record_target_generation(std::string("c"), std::nullopt);
    // The notice names the full sessions path whichever component was the link, so one expected
    // text serves all three rounds.
    EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: failed to create " + project_ +
                               "/.agents/tarvick/sessions: File exists (os error 17)\n"});
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // The recorder must also leave the link as it found it, neither removing it nor replacing it
    // with a directory.
    EXPECT_TRUE(std::filesystem::is_symlink(project_ + "/" + link));
  }
}

TEST_F(Recorder, EveryMaterializationStepNamesWhatItFailedToCreate) {
  struct Case {
    const char* operation;
    int nth;
    std::string created;  // relative to the session directory, "" for itself
  };
  // The number picks which use of the operation fails, counted from the `fail` call. The first
  // `make_directory_at` is the session directory itself, so creating `.agents` and the levels
  // below it does not count here. The order of the rows is therefore the order in which the
  // recorder builds the layout; moving a step means renumbering them.
  const Case cases[] = {
      {"make_directory_at", 1, ""},          {"make_directory_at", 2, "/artifacts"},
      {"make_directory_at", 3, "/outputs"},  {"make_directory_at", 4, "/internal"},
      {"create_file_at", 1, "/internal/events.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    notices_.clear();
    files_->fail(c.operation, EACCES, c.nth);
    // Without the step forward, the directory left by an earlier round would be met again and the
    // error would be "File exists" rather than the injected one.
    clock_value_ += std::chrono::seconds(1);  // a new session directory each time
    auto recorder = make_recorder();
    EXPECT_FALSE(call_send(*recorder).id());
    std::string session = project_ + "/.agents/tarvick/sessions/" + format_run_id(clock_value_, 4242);
    EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: failed to create " + session + c.created +
                               ": Permission denied (os error 13)\n"});
  }
}

TEST_F(Recorder, AnExistingSessionDirectoryIsNotReused) {
  // Creates the directory under the very run id the recorder will choose, which works because the
  // clock and process number are fixed.
  std::filesystem::create_directories(session_path());
  auto recorder = make_recorder();
  EXPECT_FALSE(call_send(*recorder).id());
  EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: failed to create " + session_path() +
                             ": File exists (os error 17)\n"});
  // Another process in the same nanosecond gets a directory of its own.
  RecorderOptions options;
  // Only the process number differs from the fixture's 4242, so the last part of the run id is all
  // that keeps the two sessions apart.
  options.process_id = 4243;
  options.clock = [this] { return clock_value_; };
  options.print_notice = [this](std::string_view line) { notices_.emplace_back(line); };
  auto second = TranscriptRecorder::create(project_, false, std::nullopt, options);
  EXPECT_EQ(call_send(*second).id(), 1u);
  EXPECT_EQ(second->session_directory(), project_ + "/.agents/tarvick/sessions/20260131T080910.123456789Z-0000004243");
}

TEST_F(Recorder, AnUnreadableWorkingDirectoryFailsTheFirstCall) {
  RecorderOptions options;
  options.print_notice = [this](std::string_view line) { notices_.emplace_back(line); };
  // `create` accepts an error in place of the directory and still returns a usable recorder. The
  // failure surfaces as the reason in the notice, word for word.
  auto recorder = TranscriptRecorder::create(
      std::unexpected(std::string("failed to find the current working directory: No such file or directory (os error 2)")),
      false, std::nullopt, options);
  EXPECT_FALSE(call_send(*recorder).id());
  EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: failed to find the current working directory: "
                             "No such file or directory (os error 2)\n"});
  auto cwd = read_working_directory();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, std::filesystem::current_path().string());
}

TEST_F(Recorder, ANonUtf8WorkingDirectoryKeepsTheEventLogWithoutProjections) {
  // The byte 0xE9 on its own is not valid UTF-8, so the path is a legal file name here but cannot
  // be written to JSON as it is.
  std::string directory = project_ + "/caf\xe9";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  auto recorder = make_recorder(directory);
  Call call = call_send(*recorder, R"({"r":"1"})");
  EXPECT_EQ(call.id(), 1u);
  recorder->record_tool_result(call, text_result("1"));
  EXPECT_EQ(notices_, Strings{"tarvick: transcript projections disabled: Quarto execution root requires a UTF-8 "
                             "working directory\n"});
  // On disk the session lives under the raw byte. Only the logged working_directory at the end of
  // this test has the replacement character, so that value cannot be used to find the directory
  // again.
  std::string session = directory + "/.agents/tarvick/sessions/" + run_id_;
  EXPECT_FALSE(std::filesystem::exists(session + "/transcript.md"));
  EXPECT_FALSE(std::filesystem::exists(session + "/transcript.qmd"));
  std::string log = read_file(session + "/internal/events.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  auto first = testing::parse_json(log.substr(0, log.find('\n')));
  EXPECT_EQ(first.find("working_directory")->as_string(), project_ + "/caf\uFFFD");
}

TEST_F(Recorder, AFailedAppendDisablesRecordingAndLaterCallsHaveNoId) {
  auto recorder = make_recorder();
  Call first = call_send(*recorder);
  ASSERT_EQ(first.id(), 1u);
  files_->fail("write_all", ENOSPC);  // the event line of the next call
  EXPECT_FALSE(call_send(*recorder).id());
  EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: failed to append transcript event: No space "
                             "left on device (os error 28)\n"});
  // The first call's result is not recorded either, and nothing more is printed.
  recorder->record_tool_result(first, text_result("ok"));
  EXPECT_FALSE(call_send(*recorder).id());
  EXPECT_EQ(notices_.size(), 1u);
  // What remains is the session start and the first call. The line that failed is not there, nor
  // is the result recorded after it.
  EXPECT_EQ(events().size(), 2u);
  // The reason is the notice without its prefix and newline.
  EXPECT_EQ(recorder->disabled_reason(), "failed to append transcript event: No space left on device (os error 28)");
}

TEST_F(Recorder, TheLineThatStoppedRecordingIsGivenToOneReplyOnly) {
  auto recorder = make_recorder();
  ASSERT_EQ(call_send(*recorder).id(), 1u);
  EXPECT_EQ(recorder->take_reply_notice(), std::nullopt);  // nothing while recording works
  files_->fail("write_all", ENOSPC);
  EXPECT_FALSE(call_send(*recorder).id());
  // The reply gets the same text as the printed notice but without the trailing newline.
  const std::string line =
      "tarvick: transcript recording disabled: failed to append transcript event: No space left on device (os error 28)";
  ASSERT_EQ(notices_, Strings{line + "\n"});
  EXPECT_EQ(recorder->take_reply_notice(), line);
  // Neither a later call nor another reason brings it back.
  EXPECT_FALSE(call_send(*recorder).id());
  // A second reason after recording has stopped is neither printed nor queued for a reply; the
  // first one stands.
  recorder->disable_recording("transcript task failed: gone");
  EXPECT_EQ(recorder->take_reply_notice(), std::nullopt);
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(Recorder, AProjectionFailureKeepsTheEventLogAndIsPrintedOnce) {
  auto recorder = make_recorder();
  ASSERT_EQ(call_send(*recorder).id(), 1u);
  // The event line goes through, the Markdown section does not.
  files_->fail("write_all", EIO, 2);
  // Writes follow a fixed order within a call: event line first, then the Markdown section.
  // Failing the second write therefore hits the projection while the call is already logged and
  // keeps its id.
  Call second = call_send(*recorder, R"({"r":"x"})");
  EXPECT_EQ(second.id(), 2u);
  recorder->record_tool_result(second, text_result("x"));
  EXPECT_EQ(call_send(*recorder).id(), 3u);
  EXPECT_EQ(notices_, Strings{"tarvick: transcript projection transcript.md disabled: failed to append Markdown "
                              "transcript: Input/output error (os error 5)\n"});
  // Five lines: session start, call 1, call 2, the result of call 2, and call 3. Call 1 gets no
  // result in this test.
  EXPECT_EQ(events().size(), 5u);
  EXPECT_EQ(read_file(session_path() + "/transcript.md").find("## Call 2"), std::string::npos);
  // The Quarto document goes on.
  EXPECT_NE(read_file(session_path() + "/transcript.qmd").find("```{r}\nx\n```"), std::string::npos);
}

// The transcripts a client reads stop with the projections: the next reply
// says so, once, and with the line of a recording that stopped before that
// reply came.
TEST_F(Recorder, TheLineThatStoppedTheProjectionsIsGivenToOneReply) {
  const std::string projections =
      "tarvick: transcript projection transcript.md disabled: failed to append Markdown transcript: Input/output "
      "error (os error 5)";
  const std::string recording =
      "tarvick: transcript recording disabled: failed to append transcript event: No space left on device (os error 28)";
  for (bool recording_stops : {false, true}) {
    SCOPED_TRACE(recording_stops ? "recording stops before the reply" : "only the projections stop");
    auto recorder = start_over();
    ASSERT_EQ(call_send(*recorder).id(), 1u);
    files_->fail("write_all", EIO, 2);  // the Markdown section after the event line
    EXPECT_EQ(call_send(*recorder, R"({"r":"x"})").id(), 2u);
    if (recording_stops) {
      // This time the next write fails, which is the event line of the third call, so recording
      // itself stops while the projection notice is still waiting.
      files_->fail("write_all", ENOSPC);
      EXPECT_FALSE(call_send(*recorder).id());
      EXPECT_EQ(notices_, (Strings{projections + "\n", recording + "\n"}));
      // Both lines come out in one take, oldest first and joined by a newline. Taking empties the
      // queue, which the last check of the round confirms.
      EXPECT_EQ(recorder->take_reply_notice(), projections + "\n" + recording);
    } else {
      EXPECT_EQ(notices_, Strings{projections + "\n"});
      EXPECT_EQ(recorder->take_reply_notice(), projections);
      EXPECT_EQ(call_send(*recorder).id(), 3u);
    }
    EXPECT_EQ(recorder->take_reply_notice(), std::nullopt);
  }
}

TEST_F(Recorder, ConversionFailuresDisableRecordingWithoutAResult) {
  struct Case {
    std::string name;
    ToolOutcome outcome;
    std::string reason;
  };
  std::vector<Case> cases;
  // Neither outcome can be turned into a result event: one is not a final response, the other
  // holds an image with no artifact to refer to.
  cases.push_back({"non-final", NonFinalResponse{}, "tarvick tool unexpectedly returned a non-final MCP response"});
  cases.push_back({"image without artifact",
                   ToolResult{testing::parse_json(R"({"content":[{"type":"image","data":"AA==","mimeType":"image/png"}]})")},
                   "tool call 1 returned an image without a retained artifact"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a fresh recorder, since the first failure switches the old one off and the
    // second reason expects the call to be number 1.
    auto recorder = start_over();
    Call call = call_send(*recorder);
    recorder->record_tool_result(call, c.outcome);
    EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: " + c.reason + "\n"});
    // Only the session start and the call are logged. The outcome is rejected before a line is
    // written, so the log has no partial result.
    EXPECT_EQ(events().size(), 2u);
  }
}

TEST_F(Recorder, APoisonedLockSwitchesRecordingOff) {
  auto recorder = make_recorder();
  ASSERT_EQ(call_send(*recorder).id(), 1u);
  clock_value_ = instant();
  // The clock below captures this flag by reference, so the test can make it work again after the
  // first failure.
  bool throw_now = true;
  RecorderOptions options;
  // A clock that fails while the lock is held leaves the lock poisoned.
  options.clock = [&]() -> Instant {
    if (throw_now) throw std::runtime_error("clock failed");
    return instant();
  };
  options.print_notice = [this](std::string_view line) { notices_.emplace_back(line); };
  // The project directory does not exist yet, which is fine because `create` does not touch it. It
  // has to be there before the first call.
  auto fragile = TranscriptRecorder::create(project_ + "/other", false, std::nullopt, options);
  std::filesystem::create_directories(project_ + "/other");
  // The exception from the clock reaches the caller instead of being turned into a notice.
  EXPECT_THROW(call_send(*fragile), std::runtime_error);
  throw_now = false;
  // The clock works again by now, so the poisoned lock is the only thing left that can stop this
  // call.
  EXPECT_FALSE(call_send(*fragile).id());
  EXPECT_EQ(notices_, Strings{"tarvick: transcript recording disabled: transcript lock poisoned\n"});
  // Switching off stays possible and prints nothing more.
  fragile->disable_recording("transcript task failed: gone");
  EXPECT_EQ(notices_.size(), 1u);
  // The other recorder was still working, so its own notice is printed: being switched off belongs
  // to one recorder and is not shared.
  recorder->disable_recording("transcript task failed: gone");
  EXPECT_EQ(notices_.back(), "tarvick: transcript recording disabled: transcript task failed: gone\n");
}

}  // namespace
}  // namespace tarvick::transcript
