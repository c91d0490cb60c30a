// The send flow against a client without a worker, and against the fake
// relay: replies and their delivery, a reply whose write failed, and the
// lock order of a failing cell against a requirement preparation.

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "client_fixture.hpp"
#include "common/json/reader.hpp"
#include "worker_client/client/shutdown.hpp"
#include "output/delivery.hpp"
#include "output/merge.hpp"
#include "output/notices.hpp"
#include "output/preview.hpp"
#include "server/tool_result.hpp"
#include "worker_client/send/finish_reply.hpp"
#include "worker_client/send/send_flow.hpp"
#include "worker_client/send/submission.hpp"

namespace tarvick::worker_client::send {
namespace {

using testing::FakeRelayTest;

std::string text_of(const server::ToolResult& result) {
  std::string text;
  for (const output::ContentItem& item : result.content) {
    if (const auto* t = std::get_if<output::TextContent>(&item)) text += t->text;
  }
  return text;
}

std::string text_of(output::Response& reply) {
  return text_of(server::ToolResult{output::preview::render_bounded(reply.preview), reply.is_error});
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/// A client whose worker is never started by these tests.
std::shared_ptr<client::ClientRecord> idle_client() {
  client::ClientSettings settings;
  settings.worker_program = "/nonexistent/worker";
  settings.no_sandbox = true;
  settings.executable = "/nonexistent/tarvick";
  client::SessionEnvironment environment;
  environment.resolver = requirements::ResolverStage::Unavailable;
  settings.environment = std::move(environment);
  return client::new_shared_state(std::move(settings));
}

/// Captures the delivery the flow registers for the call's write.
struct CapturedDelivery {
  std::optional<output::ResponseDelivery> delivery;
  server::DeliveryRegistrar registrar() {
    return [this](output::ResponseDelivery d) { delivery.emplace(std::move(d)); };
  }
};

server::SendCall call_of(server::SendArguments arguments, server::DeliveryRegistrar registrar = {}) {
  server::SendCall call;
  call.arguments = std::move(arguments);
  call.register_delivery = std::move(registrar);
  return call;
}

TEST(FinishSendReply, AReplyWithoutTargetRegistersNothing) {
  bool registered = false;
  output::Response reply;
  output::push_bracketed_notice(reply, "prepared");
  server::ToolResult result = finish_send_reply(std::move(reply), transcript::Call(), nullptr,
                                                [&](output::ResponseDelivery) { registered = true; });
  EXPECT_EQ(text_of(result), "[prepared]");
  EXPECT_FALSE(result.is_error);
  EXPECT_FALSE(registered);
}

// The reply's images are stored as the call's artifacts and keep them in
// the result; recording is a by-product, so the reply is the same either way.
TEST(FinishSendReply, RetainsTheReplysImagesAsTheCallsArtifacts) {
  testing::ScratchDirectory project;
  auto recorder = transcript::TranscriptRecorder::create(project.path(), false, std::nullopt);
  json::Object params;
  params.push_back(json::Member{json::String::owned("name"), json::Value::string("send")});
  transcript::Call call = recorder->record_tool_call(json::Value::string("r1"), json::Object{}, json::Value(params));
  ASSERT_TRUE(call.id());
  output::Response reply;
  output::preview::push_text(reply.preview, "plot\n");
  // A one-pixel PNG.
  output::preview::admit_image(
      reply.preview,
      output::ImageContent{"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
                           "image/png", std::nullopt});
  server::ToolResult result = finish_send_reply(std::move(reply), call, recorder, {});
  ASSERT_EQ(result.content.size(), 2u);
  const auto* image = std::get_if<output::ImageContent>(&result.content[1]);
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(image->artifact);
  EXPECT_EQ(image->artifact->artifact_id, 1u);
  EXPECT_EQ(recorder->disabled_reason(), std::nullopt);
  ASSERT_TRUE(recorder->session_directory());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*recorder->session_directory()) /
                                      image->artifact->relative_path));
}

TEST(FinishSendReply, WithoutARegistrarTheReplyCountsAsWritten) {
  auto client = idle_client();
  output::Response reply;
  output::preview::push_text(reply.preview, "kept\n");
  output::AcknowledgmentChannel::Receiver acknowledgment = output::attach_acknowledgment(reply);
  server::ToolResult result = finish_send_reply(std::move(reply), transcript::Call(), nullptr, {});
  EXPECT_EQ(text_of(result), "kept\n");
  std::optional<std::optional<output::Response>> told = acknowledgment.receive();
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told) << "a written reply is not handed back";
}

TEST(FinishSendReply, AFailedWriteHandsTheReplyBackWhole) {
  auto client = idle_client();
  output::Response reply = output::error_response("broken");
  output::set_recovery_target(reply, client->output);
  CapturedDelivery captured;
  server::ToolResult result = finish_send_reply(std::move(reply), transcript::Call(), nullptr, captured.registrar());
  EXPECT_TRUE(result.is_error);
  ASSERT_TRUE(captured.delivery);
  captured.delivery->deliver();
  output::Response recovered = output::take_output(*client->output);
  EXPECT_EQ(text_of(recovered), "broken");
  EXPECT_TRUE(recovered.is_error);
}

// The idle output of a poll whose write failed starts the next poll's
// reply, and nothing is shown twice.
TEST(SendFlow, AnUnwrittenIdleReplyStartsTheNextPoll) {
  auto client = idle_client();
  output::append_worker_text(*client->output, output::Stream::Stdout, "first\n");
  CapturedDelivery captured;
  server::ToolResult lost = run_send(client, call_of({}, captured.registrar()));
  EXPECT_EQ(text_of(lost), "first\n\n[idle]");
  ASSERT_TRUE(captured.delivery);
  captured.delivery->deliver();
  output::append_worker_text(*client->output, output::Stream::Stdout, "second\n");
  std::string next = text_of(run_send(client, call_of({})));
  EXPECT_EQ(count(next, "first\n"), 1u) << next;
  EXPECT_EQ(count(next, "second\n"), 1u) << next;
  EXPECT_LT(next.find("first"), next.find("second"));
  // Written now: the third poll finds nothing left.
  EXPECT_EQ(text_of(run_send(client, call_of({}))), "\n[idle]");
}

/// A recorder in a scratch project, and `send` calls it records.
struct RecordedSends {
  transcript::Call record() const {
    json::Object params;
    params.push_back(json::Member{json::String::owned("name"), json::Value::string("send")});
    return recorder->record_tool_call(json::Value::string("r"), json::Object{}, json::Value(params));
  }
  server::SendCall send(const transcript::Call& call, server::DeliveryRegistrar registrar = {}) const {
    server::SendCall recorded = call_of({}, std::move(registrar));
    recorded.recorder = recorder;
    recorded.recorded_call = call;
    return recorded;
  }
  /// The calls the recorded result of `call` says it repeats.
  std::vector<std::uint64_t> repeated_by(const transcript::Call& call, const server::ToolResult& result) const {
    recorder->record_tool_result(call, transcript::ToolResult{server::tool_result_json(result)});
    std::istringstream lines(
        testing::read_file(std::filesystem::path(*recorder->session_directory()) / "internal" / "events.jsonl"));
    std::vector<std::uint64_t> named;
    for (std::string line; std::getline(lines, line);) {
      json::ReadResult<json::Value> event = json::parse(line);
      if (!event) continue;
      const json::Value* id = event->find("call_id");
      if (event->find("event")->as_string() != "tool_result" || id->as_unsigned() != *call.id()) continue;
      if (const json::Value* calls = event->find("repeats_calls")) {
        for (const json::Value& repeated : calls->as_array()) named.push_back(repeated.as_unsigned());
      }
    }
    return named;
  }
  testing::ScratchDirectory project;
  std::shared_ptr<transcript::TranscriptRecorder> recorder =
      transcript::TranscriptRecorder::create(project.path(), false, std::nullopt);
};

// Two polls dispatched side by side, neither answer written: both replies go
// back, and the next poll gives them again, older first, and its record
// names both calls.
TEST(SendFlow, ThePollAfterTwoUnwrittenRepliesNamesBothCalls) {
  auto client = idle_client();
  RecordedSends sends;
  transcript::Call first = sends.record();
  transcript::Call second = sends.record();
  ASSERT_TRUE(first.id() && second.id());
  output::append_worker_text(*client->output, output::Stream::Stdout, "one\n");
  CapturedDelivery one;
  EXPECT_EQ(text_of(run_send(client, sends.send(first, one.registrar()))), "one\n\n[idle]");
  output::append_worker_text(*client->output, output::Stream::Stdout, "two\n");
  CapturedDelivery two;
  EXPECT_EQ(text_of(run_send(client, sends.send(second, two.registrar()))), "two\n\n[idle]");
  ASSERT_TRUE(one.delivery && two.delivery);
  one.delivery->deliver();
  two.delivery->deliver();

  transcript::Call next = sends.record();
  server::ToolResult again = run_send(client, sends.send(next));
  std::string text = text_of(again);
  EXPECT_EQ(count(text, "one\n"), 1u) << text;
  EXPECT_EQ(count(text, "two\n"), 1u) << text;
  EXPECT_LT(text.find("one"), text.find("two")) << text;
  EXPECT_EQ(sends.repeated_by(next, again), (std::vector<std::uint64_t>{*first.id(), *second.id()}));
}

TEST(SendFlow, RefusalsBeforeAnythingRuns) {
  auto client = idle_client();
  server::SendArguments both;
  both.r = "1";
  both.python = "1";
  both.control = server::SendControl::Restart;
  server::ToolResult refused = run_send(client, call_of(both));
  EXPECT_EQ(text_of(refused), "only one of `r`, `python`, or `sql` may be supplied");
  EXPECT_TRUE(refused.is_error);

  server::SendArguments interrupt;
  interrupt.control = server::SendControl::Interrupt;
  server::ToolResult nothing = run_send(client, call_of(interrupt));
  EXPECT_EQ(text_of(nothing), "[worker is not running]");
  EXPECT_TRUE(nothing.is_error);
  EXPECT_EQ(std::get_if<client::WorkerSlot::NotStarted>(&client->worker.state) != nullptr, true);
}

constexpr const char* kReady = R"(emit {"kind":"ready"})";

constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// A cell's image is stored as an artifact of its call when it arrives, and
// the reply shows it with that artifact.
TEST_F(FakeRelayTest, ACellsImagesAreStoredAsTheyArrive) {
  auto client = client_for({kReady, "expect evaluate",
                            std::string(R"(emit {"kind":"image","data":")") + kOnePixelPng +
                                R"(","mime_type":"image/png"})",
                            R"(emit {"kind":"completed"})", "drain"});
  testing::ScratchDirectory project;
  auto recorder = transcript::TranscriptRecorder::create(project.path(), false, std::nullopt);
  json::Object params;
  params.push_back(json::Member{json::String::owned("name"), json::Value::string("send")});
  transcript::Call call =
      recorder->record_tool_call(json::Value::string("r1"), json::Object{}, json::Value(params));
  Result<client::SessionToken> token = client::lifecycle::current_session_token(*client);
  ASSERT_TRUE(token);
  Result<BegunEvaluation> begun = start_cell(client, *token, Cell{protocol::Language::R, "plot(1)"}, std::nullopt,
                                             CallIdentity{recorder, call.id(), {}});
  ASSERT_TRUE(begun) << begun.error().message();
  Result<evaluation::PollOutcome> outcome = evaluation::wait_for_progress(begun->claim, std::chrono::seconds(20));
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Before the reply is finished, the image already has its artifact.
  const output::ImageContent* image = nullptr;
  for (const output::PreviewSegment& segment : outcome->reply.preview.segments) {
    if (const auto* found = std::get_if<output::ImageSegment>(&segment)) image = &found->image;
  }
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(image->artifact);
  EXPECT_EQ(image->artifact->artifact_id, 1u);
  EXPECT_EQ(recorder->disabled_reason(), std::nullopt);

  Result<std::optional<client::lifecycle::ShutdownHandles>> handles =
      client::lifecycle::begin_shutdown(*client, std::chrono::steady_clock::now());
  ASSERT_TRUE(handles);
  (void)client::shutdown_process(*client, handles->value_or(client::lifecycle::ShutdownHandles{}),
                                 std::chrono::steady_clock::now());
}

/// Waits (at most 20 s) until the worker's idle input request is `pending`
/// or not; false when it never came to that.
bool idle_request_becomes(client::WorkerOperationState& state, bool pending) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      auto guard = state.mutex.lock();
      if (state.fields.idle_input_request.has_value() == pending) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A worker that asks for input while no cell runs (an idle callback
// reading a line) is waiting for stdin: the empty polls say so until its
// input came, and then say it is idle.
TEST_F(FakeRelayTest, IdlePollsSayTheWorkerWaitsWhileAnIdleCallbackReadsInput) {
  auto client =
      client_for({"log " + log_path().string(), kReady, R"(emit {"kind":"input_requested","prompt":"Name: "})",
                  "expect stdin", R"(emit {"kind":"input_received"})", "drain"});
  std::expected<client::RelayWorker, client::SpawnFailure> started = spawn(client);
  ASSERT_TRUE(started) << testing::error_of(started);
  client::WorkerHandles handles = started->handles;
  {
    auto guard = client->worker_mutex.lock();
    client->worker.state = std::make_unique<client::RelayWorker>(std::move(*started));
  }
  EXPECT_TRUE(idle_request_becomes(*handles.operation_state, true)) << "the input request was not seen within 20 s";

  EXPECT_EQ(text_of(run_send(client, call_of({}))), "[input requested: \"Name: \"]\n[waiting for stdin]");
  EXPECT_EQ(text_of(run_send(client, call_of({}))), "\n[waiting for stdin]");
  server::SendArguments answer;
  answer.stdin_text = "Ada\n";
  (void)run_send(client, call_of(answer));
  EXPECT_TRUE(idle_request_becomes(*handles.operation_state, false)) << "the input was not taken within 20 s";
  EXPECT_EQ(text_of(run_send(client, call_of({}))), "\n[idle]");

  Result<std::optional<client::lifecycle::ShutdownHandles>> handles_of_shutdown =
      client::lifecycle::begin_shutdown(*client, std::chrono::steady_clock::now());
  ASSERT_TRUE(handles_of_shutdown);
  (void)client::shutdown_process(*client, handles_of_shutdown->value_or(client::lifecycle::ShutdownHandles{}),
                                 std::chrono::steady_clock::now());
  EXPECT_NE(testing::read_file(log_path()).find(R"({"kind":"stdin","data":"Ada\n"})"), std::string::npos);
}

// A cell's final reply whose write failed is returned whole by the next
// poll, once, and the poll after that finds the session idle.
TEST_F(FakeRelayTest, AnUnwrittenCellReplyIsReturnedByTheNextPoll) {
  auto client = client_for({kReady, "expect evaluate", R"(emit {"kind":"console_output","data":"one\n"})",
                            R"(emit {"kind":"completed"})", "drain"});
  server::SendArguments cell;
  cell.r = "1";
  CapturedDelivery captured;
  server::ToolResult lost = run_send(client, call_of(cell, captured.registrar()));
  EXPECT_EQ(text_of(lost), "one\n");
  ASSERT_TRUE(captured.delivery);
  captured.delivery->deliver();

  server::ToolResult again = run_send(client, call_of({}));
  EXPECT_EQ(text_of(again), "one\n");
  EXPECT_FALSE(again.is_error);
  EXPECT_EQ(text_of(run_send(client, call_of({}))), "\n[idle]");

  Result<std::optional<client::lifecycle::ShutdownHandles>> handles =
      client::lifecycle::begin_shutdown(*client, std::chrono::steady_clock::now());
  ASSERT_TRUE(handles);
  (void)client::shutdown_process(*client, handles->value_or(client::lifecycle::ShutdownHandles{}),
                                 std::chrono::steady_clock::now());
}

// A cell whose worker exits while a requirement preparation holds its lock
// whole: the cell's task lets the worker lock go before it waits for the
// preparation, so the preparation can take the worker lock meanwhile.
TEST_F(FakeRelayTest, AFailingCellWaitsForAPreparationWithoutTheWorkerLock) {
  auto client = client_for({kReady, "expect evaluate", R"(emit {"kind":"worker_sideband_closed"})",
                            R"(emit {"kind":"stdout_closed"})", R"(emit {"kind":"stderr_closed"})",
                            R"(emit {"kind":"worker_exited","code":7})", "exit 0"});
  std::unique_lock preparation(client->preparation_lock);
  Result<client::SessionToken> token = client::lifecycle::current_session_token(*client);
  ASSERT_TRUE(token);
  Result<BegunEvaluation> begun = start_cell(client, *token, Cell{protocol::Language::R, "1"}, std::nullopt, {});
  ASSERT_TRUE(begun) << begun.error().message();
  // The worker starts, takes the cell and exits; the cell's task then waits
  // for the preparation lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  auto took_worker_lock = std::async(std::launch::async, [&] {
    auto guard = client->worker_mutex.lock();
    return !guard.poisoned();
  });
  bool preparation_went_on = took_worker_lock.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  preparation.unlock();
  EXPECT_TRUE(preparation_went_on) << "the cell's task held the worker lock while it waited";
  took_worker_lock.wait();

  Result<evaluation::PollOutcome> outcome = evaluation::wait_for_progress(begun->claim, std::chrono::seconds(20));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->kind, evaluation::PollOutcome::Kind::Replaced);
  std::string text = text_of(outcome->reply);
  EXPECT_NE(text.find("[worker exited with status 7]"), std::string::npos) << text;
  EXPECT_NE(text.find("[starting new worker]"), std::string::npos) << text;

  Result<std::optional<client::lifecycle::ShutdownHandles>> handles =
      client::lifecycle::begin_shutdown(*client, std::chrono::steady_clock::now());
  ASSERT_TRUE(handles);
  (void)client::shutdown_process(*client, handles->value_or(client::lifecycle::ShutdownHandles{}),
                                 std::chrono::steady_clock::now());
}

/// The operating system's files, except that creating a file whose name
/// holds `part` throws, as a broken invariant deep in its caller would.
class ThrowingFiles final : public transcript::FileSystem {
 public:
  explicit ThrowingFiles(std::string part) : part_(std::move(part)) {}
  IoResult<UniqueFd> open_directory(const std::string& path) override { return real_->open_directory(path); }
  IoResult<UniqueFd> open_or_create_directory_at(int dir, const std::string& name) override {
    return real_->open_or_create_directory_at(dir, name);
  }
  IoResult<void> make_directory_at(int dir, const std::string& name) override {
    return real_->make_directory_at(dir, name);
  }
  IoResult<UniqueFd> open_directory_at(int dir, const std::string& name) override {
    return real_->open_directory_at(dir, name);
  }
  IoResult<UniqueFd> create_file_at(int dir, const std::string& name) override {
    if (name.find(part_) != std::string::npos) throw InvariantViolation("descriptor table broken");
    return real_->create_file_at(dir, name);
  }
  IoResult<void> write_all(int fd, std::string_view bytes) override { return real_->write_all(fd, bytes); }
  IoResult<void> copy_range(int from, std::uint64_t offset, std::uint64_t length, int to) override {
    return real_->copy_range(from, offset, length, to);
  }
  IoResult<std::uint64_t> file_size(int fd) override { return real_->file_size(fd); }
  IoResult<transcript::FileIdentity> identity(int fd) override { return real_->identity(fd); }
  IoResult<transcript::FileIdentity> identity_at(int dir, const std::string& name) override {
    return real_->identity_at(dir, name);
  }
  IoResult<void> truncate(int fd, std::uint64_t size) override { return real_->truncate(fd, size); }
  IoResult<void> link_at(int fd, int dir, const std::string& name) override { return real_->link_at(fd, dir, name); }
  IoResult<void> rename_at(int dir, const std::string& from, const std::string& to) override {
    return real_->rename_at(dir, from, to);
  }
  IoResult<void> remove_at(int dir, const std::string& name) override { return real_->remove_at(dir, name); }

 private:
  std::string part_;
  std::shared_ptr<transcript::FileSystem> real_ = transcript::system_file_system();
};

/// A recorder whose files throw as `ThrowingFiles` does, and a `send` of
/// `source` recorded by it.
struct ThrowingRecorder {
  explicit ThrowingRecorder(std::string part) {
    transcript::RecorderOptions options;
    options.files = std::make_shared<ThrowingFiles>(std::move(part));
    recorder = transcript::TranscriptRecorder::create(project.path(), false, std::nullopt, std::move(options));
    json::Object params;
    params.push_back(json::Member{json::String::owned("name"), json::Value::string("send")});
    call = recorder->record_tool_call(json::Value::string("r1"), json::Object{}, json::Value(params));
  }
  server::SendCall send(std::string source) const {
    server::SendArguments arguments;
    arguments.r = std::move(source);
    arguments.timeout_ms = 20000;
    server::SendCall recorded = call_of(arguments);
    recorded.recorder = recorder;
    recorded.recorded_call = call;
    return recorded;
  }
  testing::ScratchDirectory project;
  std::shared_ptr<transcript::TranscriptRecorder> recorder;
  transcript::Call call;
};

// A cell's task that ends abnormally ends its cell with why, so that no poll
// waits for it for ever, and the worker, which never got the cell, runs the
// next one.
TEST_F(FakeRelayTest, ACellWhoseTaskEndsAbnormallySaysWhyAndTheWorkerRunsTheNext) {
  auto client =
      client_for({"log " + log_path().string(), kReady, "expect evaluate",
                  R"(emit {"kind":"console_output","data":"next\n"})", R"(emit {"kind":"completed"})", "drain"});
  ThrowingRecorder recording(".log");
  ASSERT_TRUE(recording.call.id());
  server::ToolResult failed = run_send(client, recording.send("first"));
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(text_of(failed), "[worker task failed: descriptor table broken]");

  server::SendArguments next;
  next.r = "second";
  next.timeout_ms = 20000;
  EXPECT_EQ(text_of(run_send(client, call_of(next))), "next\n");
  Result<std::optional<client::lifecycle::ShutdownHandles>> handles =
      client::lifecycle::begin_shutdown(*client, std::chrono::steady_clock::now());
  ASSERT_TRUE(handles);
  (void)client::shutdown_process(*client, handles->value_or(client::lifecycle::ShutdownHandles{}),
                                 std::chrono::steady_clock::now());
  std::string log = testing::read_file(log_path());
  EXPECT_EQ(log.find("\"source\":\"first\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"source\":\"second\""), std::string::npos) << log;
}

// The worker's event dispatcher that ends abnormally (here while it keeps
// a cell's image) answers the cell before it goes, so that no poll waits for
// it for ever. Its state lock was left poisoned, so the worker's retirement
// cannot be confirmed: the session ends and says so.
TEST_F(FakeRelayTest, ADispatcherEndingAbnormallyEndsTheCellAndTheSession) {
  auto client = client_for(
      {kReady, "expect evaluate",
       std::string(R"(emit {"kind":"image","data":")") + kOnePixelPng + R"(","mime_type":"image/png"})", "drain"});
  ThrowingRecorder recording("-image-");
  ASSERT_TRUE(recording.call.id());
  server::ToolResult failed = run_send(client, recording.send("plot(1)"));
  std::string text = text_of(failed);
  EXPECT_TRUE(failed.is_error) << text;
  EXPECT_EQ(text,
            "[worker event dispatcher task failed; additionally failed to stop the worker: worker operation state lock "
            "poisoned; additionally failed to retire worker I/O: worker event dispatcher task failed]");
  {
    auto guard = client->lifecycle_mutex.lock();
    EXPECT_TRUE(std::holds_alternative<client::PhaseShuttingDown>(client->lifecycle.phase)) << text;
  }
  server::ToolResult refused = run_send(client, call_of({}));
  EXPECT_EQ(text_of(refused), "[worker is shutting down]");
  Result<std::optional<client::lifecycle::ShutdownHandles>> handles =
      client::lifecycle::begin_shutdown(*client, std::chrono::steady_clock::now());
  ASSERT_TRUE(handles);
  (void)client::shutdown_process(*client, handles->value_or(client::lifecycle::ShutdownHandles{}),
                                 std::chrono::steady_clock::now());
  EXPECT_TRUE(testing::live_descendants().empty());
}

}  // namespace
}  // namespace tarvick::worker_client::send
