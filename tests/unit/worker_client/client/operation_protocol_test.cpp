// The protocol rules of a worker's operation state as the event dispatcher
// applies them: which message is a fault in which state, with its exact
// text, what the waiting caller receives, what is answered to the worker,
// and what the state is left with; and which interpreter the session record
// takes from a worker's report of the one its Python started in. The
// dispatcher is called directly; the consequence of a fault for a live
// worker is shown against the fake relay.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "client_fixture.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/timer_queue.hpp"
#include "sandbox/settings.hpp"
#include "scratch_directory.hpp"
#include "transcript/recorder.hpp"
#include "worker_client/client/construction.hpp"
#include "worker_client/client/event_dispatch.hpp"
#include "worker_client/client/operation_state.hpp"
#include "worker_client/client/relay_worker.hpp"
#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client::testing {
namespace {

namespace wr = protocol;

/// Answers every R package request with one library and records the
/// activation reports it is given.
class ResolvingServices final : public client::EnvironmentServices {
 public:
  std::expected<client::ManagedR, client::RResolutionFailure> resolve_r(
      client::ClientRecord&, const client::SessionToken&, const std::vector<std::string>& packages) override {
    resolved.push_back(packages);
    return client::ManagedR{"/lib/resolved", "/lib/resolved", "", packages};
  }
  Result<python_records::ManagedPython> resolve_python(
      client::ClientRecord&, const client::SessionToken&, const python_records::PythonResolveRequest&) override {
    return fail("not asked in these tests");
  }
  Result<std::string> resolve_python_version(client::ClientRecord&, const client::SessionToken&,
                                             const python_records::PythonVersionResolveRequest&) override {
    return fail("not asked in these tests");
  }
  Result<void> r_activated(client::ClientRecord&, const client::SessionToken&, const client::ManagedR& environment,
                           std::optional<std::string>) override {
    activated.push_back(environment.library);
    return {};
  }
  Result<bool> python_activated(client::ClientRecord&, const client::SessionToken&,
                                const python_records::PythonRequirementManifest&,
                                const client::PendingPythonActivation*) override {
    return false;
  }
  std::vector<std::vector<std::string>> resolved;
  std::vector<std::string> activated;
};

/// One worker's operation state, output and pending activations, with the
/// commands the dispatcher answered the worker with, and the operation (if
/// any) a case installed with what its completion hook was called with.
struct DispatchHarness {
  /// A custom worker without the sandbox, unless `adjust` changes that.
  explicit DispatchHarness(const std::function<void(client::ClientSettings&)>& adjust = {}) {
    client::ClientSettings settings;
    settings.worker_program = "/nonexistent/worker";
    settings.no_sandbox = true;
    settings.executable = "/nonexistent/tarvick";
    settings.environment = client::custom_worker_environment();
    settings.environment_services = services;
    if (adjust) adjust(settings);
    client = client::new_shared_state(std::move(settings));
  }

  client::DispatchContext context() {
    return client::DispatchContext{*state,
                                   [this](wr::RelayCommand command) -> Result<void> {
                                     commands.push_back(wr::write_message(command));
                                     return {};
                                   },
                                   *client->output,
                                   {},
                                   client,
                                   client::lifecycle::current_session_token(*client).value(),
                                   *services,
                                   pending,
                                   python_report_seen};
  }

  /// Dispatches one event given as the relay's JSON line; the dispatch error
  /// text, or "" when it succeeded.
  std::string dispatch(std::string_view line) {
    std::expected<wr::RelayEvent, std::string> event = wr::read_relay_event(line);
    if (!event) return "unreadable event: " + event.error();
    client::DispatchContext c = context();
    Result<void> dispatched = client::dispatch_worker_event(*event, c);
    return dispatched ? std::string() : dispatched.error().message();
  }

  void reserve() { ASSERT_TRUE(client::reserve_environment_preparation(*state).has_value()); }

  void begin_r_preparation(std::string library) {
    reserve();
    auto receiver = client::begin_preparation_operation(
        *state, client::WorkerOperation::RPreparation{std::move(library), [this](std::optional<std::string> failure) {
                                                hook_calls.push_back(failure.value_or("<success>"));
                                                return Result<void>{};
                                              }});
    ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
    answer = std::move(*receiver);
  }

  void begin_python_preparation(bool keeps_reservation = false) {
    reserve();
    auto receiver = client::begin_preparation_operation(
        *state,
        client::WorkerOperation::PythonPreparation{
            [this](std::optional<std::string> failure, std::optional<client::PendingPythonActivation>) -> Result<void> {
              hook_calls.push_back(failure.value_or("<success>"));
              if (failure) return fail(*failure);
              return {};
            },
            keeps_reservation});
    ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
    answer = std::move(*receiver);
  }

  void begin_cell(protocol::Language language = protocol::Language::R) {
    cell = evaluation::new_evaluation(client->output, {}, std::nullopt, false, evaluation::schedule_on(timers));
    auto receiver = client::begin_evaluation_operation(*state, *client->output, cell, language, false);
    ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
    answer = std::move(*receiver);
  }

  /// What the waiting caller was told, in words: "<nothing>" while nothing
  /// was sent, "error: {text}", "completed", "R: {hook result}" or
  /// "Python: {hook result}".
  std::string told() {
    if (!answer) return "<no operation>";
    std::optional<client::OperationAnswer> received;
    if (answer->try_receive(received) != client::AnswerChannel::Outcome::Item) return "<nothing>";
    if (!*received) return "error: " + received->error().message();
    return std::visit(
        [](const auto& outcome) -> std::string {
          using O = std::remove_cvref_t<decltype(outcome)>;
          if constexpr (std::is_same_v<O, client::EvaluationCompleted>) {
            return "completed";
          } else {
            std::string kind = std::is_same_v<O, client::RPreparationResult> ? "R: " : "Python: ";
            return kind + (outcome.value ? std::string("ok") : outcome.value.error().message());
          }
        },
        **received);
  }

  std::shared_ptr<TimerQueue> timers = std::make_shared<TimerQueue>();
  std::shared_ptr<ResolvingServices> services = std::make_shared<ResolvingServices>();
  std::shared_ptr<client::ClientRecord> client;
  std::shared_ptr<client::WorkerOperationState> state = client::new_operation_state();
  std::vector<std::string> commands;
  client::PendingActivations pending;
  bool python_report_seen = false;
  std::optional<client::AnswerChannel::Receiver> answer;
  std::shared_ptr<evaluation::Evaluation> cell;
  std::vector<std::string> hook_calls;
};

struct ProtocolCase {
  const char* name;
  /// Brings the state to where the event arrives.
  std::function<void(DispatchHarness&)> setup;
  std::string event;
  /// The dispatch error ("" when the event is accepted).
  std::string error;
  /// What the waiting caller was told.
  std::string told;
  /// The commands answered to the worker.
  std::vector<std::string> commands;
  /// Whether an operation is still installed afterwards.
  bool operation_left;
  client::RuntimeRCallback callback_left = client::RuntimeRCallback::None;
};

class OperationProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(OperationProtocol, AppliesTheRuleWithItsExactText) {
  const ProtocolCase& c = GetParam();
  DispatchHarness h;
  c.setup(h);
  EXPECT_EQ(h.dispatch(c.event), c.error);
  EXPECT_EQ(h.told(), c.told);
  EXPECT_EQ(h.commands, c.commands);
  auto guard = h.state->mutex.lock();
  EXPECT_EQ(h.state->fields.operation.has_value(), c.operation_left);
  EXPECT_EQ(h.state->fields.runtime_r_callback, c.callback_left);
  // The dispatcher never records the failure itself: its caller fails the
  // worker with the returned text.
  EXPECT_FALSE(h.state->fields.failure.has_value());
}

const std::string kResolveR = R"({"kind":"resolve_r","packages":["dplyr"]})";
const std::string kCompleted = R"({"kind":"completed"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, OperationProtocol,
    ::testing::Values(
        // While a preparation holds the reservation, the worker's own R
        // package request is refused to the worker, which stays usable.
        ProtocolCase{"resolve_r_during_a_reserved_preparation",
                     [](DispatchHarness& h) { h.reserve(); },
                     kResolveR,
                     "",
                     "<no operation>",
                     {R"({"kind":"r_resolution_failed","failure":"host","message":"R package resolution is )"
                      R"(unavailable during requirement preparation"})"},
                     false},
        ProtocolCase{"resolve_r_during_a_python_preparation_that_keeps_the_reservation",
                     [](DispatchHarness& h) { h.begin_python_preparation(true); },
                     kResolveR,
                     "worker sent a runtime R callback during requirement preparation",
                     "<nothing>",
                     {},
                     true},
        ProtocolCase{"resolve_r_during_an_r_preparation",
                     [](DispatchHarness& h) { h.begin_r_preparation("/lib/a"); },
                     kResolveR,
                     "worker sent a runtime R callback during requirement preparation",
                     "<nothing>",
                     {},
                     true},
        ProtocolCase{"resolve_r_in_a_cell_is_resolved_and_awaits_activation",
                     [](DispatchHarness& h) { h.begin_cell(); },
                     kResolveR,
                     "",
                     "<nothing>",
                     {R"({"kind":"r_resolved","library":"/lib/resolved"})"},
                     true,
                     client::RuntimeRCallback::AwaitingActivation},
        ProtocolCase{"a_second_resolve_r_before_activation",
                     [](DispatchHarness& h) {
                       h.begin_cell();
                       h.state->fields.runtime_r_callback = client::RuntimeRCallback::AwaitingActivation;
                     },
                     kResolveR,
                     "worker sent a second runtime R callback before activation",
                     "<nothing>",
                     {},
                     true,
                     client::RuntimeRCallback::AwaitingActivation},
        ProtocolCase{"completed_while_an_r_activation_is_pending",
                     [](DispatchHarness& h) {
                       h.begin_cell();
                       h.state->fields.runtime_r_callback = client::RuntimeRCallback::AwaitingActivation;
                     },
                     kCompleted,
                     "worker sent an operation result before completing runtime R activation",
                     "<nothing>",
                     {},
                     true,
                     client::RuntimeRCallback::AwaitingActivation},
        ProtocolCase{"r_activated_without_a_runtime_callback",
                     [](DispatchHarness& h) { h.begin_cell(); },
                     R"({"kind":"r_activated","library":"/lib/resolved"})",
                     "worker sent R activation without an active runtime R callback",
                     "<nothing>",
                     {},
                     true},
        ProtocolCase{"r_activated_during_an_r_preparation",
                     [](DispatchHarness& h) {
                       h.begin_r_preparation("/lib/a");
                       h.state->fields.runtime_r_callback = client::RuntimeRCallback::AwaitingActivation;
                     },
                     R"({"kind":"r_activated","library":"/lib/a"})",
                     "worker sent a runtime R callback during requirement preparation",
                     "<nothing>",
                     {},
                     true,
                     client::RuntimeRCallback::AwaitingActivation},
        // The caller and the dispatcher both learn the fault; the hook,
        // which would commit the library, is never called.
        ProtocolCase{"r_prepared_naming_another_library",
                     [](DispatchHarness& h) { h.begin_r_preparation("/lib/a"); },
                     R"({"kind":"r_prepared","library":"/lib/b"})",
                     "worker prepared an unexpected R library",
                     "error: worker prepared an unexpected R library",
                     {},
                     false},
        ProtocolCase{"r_prepared_naming_the_library",
                     [](DispatchHarness& h) { h.begin_r_preparation("/lib/a"); },
                     R"({"kind":"r_prepared","library":"/lib/a"})",
                     "",
                     "R: ok",
                     {},
                     false},
        ProtocolCase{"python_prepared_during_an_r_preparation",
                     [](DispatchHarness& h) { h.begin_r_preparation("/lib/a"); },
                     R"({"kind":"python_prepared"})",
                     "worker sent an unexpected R preparation message",
                     "error: worker sent an unexpected R preparation message",
                     {},
                     false},
        ProtocolCase{"completed_during_a_python_preparation",
                     [](DispatchHarness& h) { h.begin_python_preparation(); },
                     kCompleted,
                     "worker sent an unexpected Python preparation message",
                     "error: worker sent an unexpected Python preparation message",
                     {},
                     false},
        ProtocolCase{"r_prepared_during_a_cell",
                     [](DispatchHarness& h) { h.begin_cell(); },
                     R"({"kind":"r_prepared","library":"/lib/a"})",
                     "worker sent an unexpected evaluation result",
                     "error: worker sent an unexpected evaluation result",
                     {},
                     false},
        // A failure the worker reports is the preparation's answer, not a
        // fault: the worker stays usable.
        ProtocolCase{"python_preparation_failed",
                     [](DispatchHarness& h) { h.begin_python_preparation(); },
                     R"({"kind":"python_preparation_failed","message":"no wheel for numpy"})",
                     "",
                     "Python: no wheel for numpy",
                     {},
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// The hooks of a preparation see exactly what the worker reported, once.
TEST(OperationProtocolHooks, ArePassedTheWorkersReportOnce) {
  DispatchHarness failed;
  failed.begin_python_preparation();
  EXPECT_EQ(failed.dispatch(R"({"kind":"python_preparation_failed","message":"no wheel for numpy"})"), "");
  EXPECT_EQ(failed.hook_calls, (std::vector<std::string>{"no wheel for numpy"}));

  DispatchHarness wrong;
  wrong.begin_r_preparation("/lib/a");
  EXPECT_EQ(wrong.dispatch(R"({"kind":"r_prepared","library":"/lib/b"})"), "worker prepared an unexpected R library");
  EXPECT_TRUE(wrong.hook_calls.empty());
}

// A Python step that keeps the reservation for the R step gives it back
// with its answer, failed or not.
TEST(OperationProtocolHooks, APythonStepThatKeptTheReservationReleasesItWithItsAnswer) {
  for (const char* line : {R"({"kind":"python_prepared"})", R"({"kind":"python_preparation_failed","message":"x"})"}) {
    DispatchHarness h;
    h.begin_python_preparation(true);
    {
      auto guard = h.state->mutex.lock();
      ASSERT_TRUE(h.state->fields.preparation_reserved);
    }
    EXPECT_EQ(h.dispatch(line), "") << line;
    auto guard = h.state->mutex.lock();
    EXPECT_FALSE(h.state->fields.preparation_reserved) << line;
  }
}

// A runtime R callback runs to its end: resolution, activation reported,
// and a result accepted again afterwards.
TEST(OperationProtocolHooks, ARuntimeRCallbackEndsWithItsActivationReport) {
  DispatchHarness h;
  h.begin_cell();
  EXPECT_EQ(h.dispatch(kResolveR), "");
  EXPECT_EQ(h.dispatch(R"({"kind":"r_activated","library":"/lib/resolved"})"), "");
  EXPECT_EQ(h.services->activated, (std::vector<std::string>{"/lib/resolved"}));
  EXPECT_EQ(h.dispatch(kCompleted), "");
  EXPECT_EQ(h.told(), "completed");
}

constexpr const char* kReady = R"(emit {"kind":"ready"})";

// A protocol fault fails the live worker with its text: the preparation
// waiting for its answer gets it, and the next admission is refused with it.
TEST_F(FakeRelayTest, AnRPreparedNamingAnotherLibraryFailsTheWorker) {
  auto client = client_for({kReady, "expect prepare_r", R"(emit {"kind":"r_prepared","library":"/lib/b"})", "drain"});
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  ASSERT_TRUE(client::reserve_environment_preparation(*worker->handles.operation_state).has_value());
  bool hook_called = false;
  Result<Result<void>> prepared =
      client::prepare_r_in_worker(worker->handles, "/lib/a", [&](std::optional<std::string>) {
        hook_called = true;
        return Result<void>{};
      });
  EXPECT_EQ(error_of(prepared), "worker prepared an unexpected R library");
  EXPECT_FALSE(hook_called);
  // Asserted: a worker not failed would take the cell and never answer it.
  ASSERT_EQ(recorded_failure(*worker->handles.operation_state), "worker prepared an unexpected R library");
  auto cell =
      evaluation::new_evaluation(client->output, {}, std::nullopt, false, evaluation::schedule_on(client->timers));
  EXPECT_EQ(error_of(client::evaluate_in_worker(worker->handles, *client->output, wr::Language::R, "1", cell, true)),
            "worker prepared an unexpected R library");
  (void)client::retire_worker_io(*worker);
}

// The worker's R package request during a reserved preparation is refused
// to the worker, which stays usable: its next cell runs.
TEST_F(FakeRelayTest, AResolveRDuringAReservedPreparationIsAnsweredAndTheWorkerStaysUsable) {
  // The interrupt's result comes after the request, on the same dispatcher
  // thread: once the interrupt is answered, so is the request.
  auto steps = std::vector<std::string>{"log " + log_path().string(),
                                        kReady,
                                        "expect interrupt",
                                        R"(emit {"kind":"resolve_r","packages":["dplyr"]})",
                                        R"(emit {"kind":"interrupt_result","request_id":0})",
                                        "expect evaluate",
                                        R"(emit {"kind":"completed"})",
                                        "expect shutdown"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto client = client_for(steps);
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  ASSERT_TRUE(client::reserve_environment_preparation(*worker->handles.operation_state).has_value());
  ASSERT_TRUE(client::interrupt_worker(worker->handles).has_value());
  EXPECT_EQ(client::has_recorded_failure(worker->handles), Result<bool>(false));
  client::release_preparation_reservation(*worker->handles.operation_state);
  auto cell =
      evaluation::new_evaluation(client->output, {}, std::nullopt, false, evaluation::schedule_on(client->timers));
  Result<void> evaluated =
      client::evaluate_in_worker(worker->handles, *client->output, wr::Language::R, "1", cell, true);
  EXPECT_TRUE(evaluated.has_value()) << evaluated.error().message();
  EXPECT_EQ(client::has_recorded_failure(worker->handles), Result<bool>(false));
  (void)client::retire_worker_io(*worker);
  EXPECT_EQ(read_file(log_path()),
            "{\"kind\":\"interrupt\",\"request_id\":0}\n"
            "{\"kind\":\"r_resolution_failed\",\"failure\":\"host\",\"message\":\"R package resolution is "
            "unavailable during requirement preparation\"}\n"
            "{\"kind\":\"evaluate\",\"language\":\"r\",\"source\":\"1\"}\n"
            "{\"kind\":\"shutdown\",\"grace_millis\":0}\n");
}

/// The session's Python for the report cases: none known (reticulate finds
/// the ambient one), `RETICULATE_PYTHON`, or a managed one.
enum class SessionPython { Ambient, Selected, Managed };

struct ReportCase {
  const char* name;
  SessionPython python;
  /// The worker runs in the sandbox's `:workspace` profile.
  bool sandboxed;
  /// The cell that runs while the reports arrive, if any.
  std::optional<protocol::Language> cell;
  /// The reported paths, in order; "{planted}" is an executable named
  /// python3 in the workspace.
  std::vector<std::string> reports;
  /// The interpreters the event log records, in order.
  std::vector<std::string> recorded;
};

class PythonReports : public ::testing::TestWithParam<ReportCase> {};

// A cell can send the report with any path. The session record names the
// interpreter the server resolved or was given, whatever the report says;
// with none known, it takes only the worker's first report, made while a
// Python cell runs, of an existing executable named as a Python
// interpreter, outside what the sandbox can write.
TEST_P(PythonReports, TheRecordNamesOnlyAnInterpreterTheServerKnowsOrThisHostVouchesFor) {
  const ReportCase& c = GetParam();
  testing_support::ScratchDirectory scratch;
  const std::string workspace = scratch.path() + "/workspace";
  std::filesystem::create_directories(workspace);
  const std::string planted = workspace + "/python3";
  std::ofstream(planted) << "#!/bin/sh\n";
  ::chmod(planted.c_str(), 0755);
  DispatchHarness h([&](client::ClientSettings& settings) {
    const char* selected = c.python == SessionPython::Selected ? "/opt/selected/bin/python3" : nullptr;
    settings.environment = client::local_session_environment({}, {}, selected);
    if (c.python == SessionPython::Managed) {
      settings.environment->python =
          requirements::PythonResolved{python_records::ManagedPython{"/opt/managed/bin/python", {}}};
    }
    if (c.sandboxed) {
      auto policy = json::parse(R"({"extends":":workspace"})");
      auto built = sandbox::launch::build_sandbox_settings(policy->as_object(), {}, workspace);
      ASSERT_TRUE(built) << built.error().message();
      settings.no_sandbox = false;
      settings.sandbox_settings = std::move(*built);
    }
  });
  auto recorder = transcript::TranscriptRecorder::create(scratch.path(), false, std::nullopt);
  (void)recorder->record_tool_call(json::Value::string("r1"), json::Object{}, *json::parse(R"({"name":"send"})"));
  client::set_transcript_recorder(*h.client, recorder);
  if (c.cell) h.begin_cell(*c.cell);
  for (std::string path : c.reports) {
    path = path == "{planted}" ? planted : path;
    EXPECT_EQ(h.dispatch(R"({"kind":"python_started","python":)" + json::to_string(json::Value::string(path)) + "}"),
              "");
  }
  std::vector<std::string> recorded;
  std::ifstream log(*recorder->session_directory() + "/internal/events.jsonl");
  for (std::string line; std::getline(log, line);) {
    auto event = json::parse(line);
    ASSERT_TRUE(event) << line;
    if (event->find("event")->as_string() == "python_started")
      recorded.emplace_back(event->find("python")->as_string());
  }
  std::vector<std::string> expected = c.recorded;
  for (std::string& path : expected) path = path == "{planted}" ? planted : path;
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(recorder->disabled_reason(), std::nullopt);
}

constexpr protocol::Language kR = protocol::Language::R;
constexpr protocol::Language kPython = protocol::Language::Python;
/// An interpreter outside every writable path, reported after a forgery.
constexpr const char* kReal = "/usr/bin/python3";

/// The first report of a sandboxed worker with no interpreter known, made
/// in a Python cell and followed by the real one: none is recorded.
ReportCase forged_first(const char* name, std::string forgery) {
  return ReportCase{name, SessionPython::Ambient, true, kPython, {std::move(forgery), kReal}, {}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PythonReports,
    ::testing::Values(
        ReportCase{"selected_whatever_is_reported",
                   SessionPython::Selected,
                   true,
                   kPython,
                   {"{planted}", "/usr/bin/env"},
                   {"/opt/selected/bin/python3", "/opt/selected/bin/python3"}},
        ReportCase{"managed_whatever_is_reported",
                   SessionPython::Managed,
                   false,
                   std::nullopt,
                   {"{planted}"},
                   {"/opt/managed/bin/python"}},
        ReportCase{"ambient_the_first_report_in_a_python_cell_only",
                   SessionPython::Ambient,
                   true,
                   kPython,
                   {kReal, "/usr/bin/python3.11", "{planted}"},
                   {kReal}},
        forged_first("ambient_written_in_the_workspace", "{planted}"),
        forged_first("ambient_relative", "usr/bin/python3"), forged_first("ambient_missing", "/nonexistent/python3"),
        forged_first("ambient_not_executable", "/etc/passwd"), forged_first("ambient_a_directory", "/usr/bin"),
        forged_first("ambient_holding_a_nul", std::string("/usr/bin/python3\0x", 17)),
        // Run with reticulate's script in the project directory, make would
        // read a Makefile a cell left there.
        forged_first("ambient_another_program", "/usr/bin/make"),
        forged_first("ambient_another_program_named_alike", "/usr/bin/python3-config"),
        // Python starts in a Python cell; a report from an R cell, or
        // while nothing runs, is a cell's or comes too late to tell.
        ReportCase{"ambient_not_in_an_r_cell", SessionPython::Ambient, false, kR, {kReal, kReal}, {}},
        ReportCase{"ambient_not_while_nothing_runs", SessionPython::Ambient, false, std::nullopt, {kReal}, {}},
        // Without the sandbox a cell had this host's rights anyway.
        ReportCase{"ambient_unsandboxed_even_the_workspace",
                   SessionPython::Ambient,
                   false,
                   kPython,
                   {"{planted}", kReal},
                   {"{planted}"}}),
    [](const ::testing::TestParamInfo<ReportCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace tarvick::worker_client::testing
