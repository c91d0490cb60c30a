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
#include "docker_environment.hpp"
#include "sandbox/settings.hpp"
#include "scratch_directory.hpp"
#include "transcript/recorder.hpp"
#include "worker_client/client/construction.hpp"
#include "worker_client/client/event_dispatch.hpp"
#include "worker_client/client/operation_state.hpp"
#include "worker_client/client/python_interpreter.hpp"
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

/// Where the report cases find their programs. The server runs in the
/// project, which is the sandbox's workspace; the temporary directory the
/// sandbox writes is elsewhere, beside programs outside everything it
/// writes (not under /tmp, which a cell of an earlier session, run without
/// the sandbox, could have written).
class ReportPrograms {
 public:
  ReportPrograms() {
    std::filesystem::create_directories(tmpdir_);
    environment_.set("TMPDIR", tmpdir_);
    program(project_.path() + "/python3");
    link(project_.path() + "/bin/python3", "/usr/bin/python3");
    link(elsewhere_.path() + "/outside/bin/python3", "/usr/bin/python3");
    program(elsewhere_.path() + "/outside/script/python3");
    link(elsewhere_.path() + "/outside/via/python3", project_.path() + "/bin/python3");
    link(elsewhere_.path() + "/outside/only/python", "/usr/bin/python3");
    venv(elsewhere_.path() + "/outside/venv");
    // The temporary directory the sandbox writes lies in this one.
    venv(elsewhere_.path());
    venv(tmp_.path() + "/venv");
    venv(elsewhere_.path() + "/outside/venv-home", project_.path() + "/bin");
  }

  std::string project() const { return project_.path(); }

  /// `text` with its placeholder replaced: "{planted}" a script named
  /// python3 in the project, "{project-python}" a link there to the real
  /// interpreter, "{outside}" such a link outside, "{script}" a script named
  /// python3 outside, "{via-project}" a link outside to the link in the
  /// project, "{python-only}" a link outside named python, "{venv}" a
  /// virtual environment's interpreter outside, "{venv-written}" one whose
  /// directory holds the temporary directory, "{venv-in-tmp}" one under /tmp,
  /// "{venv-home-in-project}" one whose base installation is the project.
  std::string operator()(std::string text) const {
    const std::pair<const char*, std::string> places[] = {
        {"{planted}", project_.path() + "/python3"},
        {"{project-python}", project_.path() + "/bin/python3"},
        {"{outside}", elsewhere_.path() + "/outside/bin/python3"},
        {"{script}", elsewhere_.path() + "/outside/script/python3"},
        {"{via-project}", elsewhere_.path() + "/outside/via/python3"},
        {"{python-only}", elsewhere_.path() + "/outside/only/python"},
        {"{venv}", elsewhere_.path() + "/outside/venv/bin/python"},
        {"{venv-written}", elsewhere_.path() + "/bin/python"},
        {"{venv-in-tmp}", tmp_.path() + "/venv/bin/python"},
        {"{venv-home-in-project}", elsewhere_.path() + "/outside/venv-home/bin/python"},
    };
    for (const auto& [name, path] : places) {
      if (text == name) return path;
    }
    return text;
  }

 private:
  static void program(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
    ::chmod(path.c_str(), 0755);
  }
  static void link(const std::string& path, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(target, path);
  }
  /// A virtual environment's shape: its interpreter a link to the real one,
  /// its `pyvenv.cfg` one level up.
  static void venv(const std::string& root, const std::string& home = "/usr/bin") {
    link(root + "/bin/python", "/usr/bin/python3");
    std::ofstream(root + "/pyvenv.cfg") << " Home = " << home << "\ninclude-system-site-packages = true\n";
  }

  testing_support::ScratchDirectory project_{testing_support::ScratchDirectory::Current::Yes};
  testing_support::ScratchDirectory elsewhere_{testing_support::ScratchDirectory::Current::No, "/var/tmp"};
  /// Under /tmp, where a cell without the sandbox writes.
  testing_support::ScratchDirectory tmp_{testing_support::ScratchDirectory::Current::No, "/tmp"};
  std::string tmpdir_ = elsewhere_.path() + "/tmpdir";
  testing_support::ScopedEnvironment environment_{{"TMPDIR"}};
};

struct ReportCase {
  const char* name;
  SessionPython python;
  /// The interpreter the server knows, for `Selected` and `Managed`.
  std::string known;
  /// The worker runs in the sandbox's `:workspace` profile.
  bool sandboxed;
  /// The cell that runs while the reports arrive, if any.
  std::optional<protocol::Language> cell;
  /// The reported paths, in order (placeholders of `ReportPrograms`).
  std::vector<std::string> reports;
  /// The interpreters the event log records, in order, each with whether
  /// it was vouched for.
  std::vector<std::pair<std::string, bool>> recorded;
};

class PythonReports : public ::testing::TestWithParam<ReportCase> {};

// A cell can send the report with any path. The session record names the
// interpreter the server resolved or was given, whatever the report says;
// with none known, it takes only the worker's first report, made while a
// Python cell runs. Either only as an existing compiled program named as a
// Python interpreter, outside what the worker's cells can write, every link
// on the way included.
TEST_P(PythonReports, TheRecordNamesOnlyAnInterpreterTheServerKnowsOrThisHostVouchesFor) {
  const ReportCase& c = GetParam();
  const ReportPrograms programs;
  DispatchHarness h([&](client::ClientSettings& settings) {
    const std::string known = programs(c.known);
    settings.environment =
        client::local_session_environment({}, {}, c.python == SessionPython::Selected ? known.c_str() : nullptr);
    if (c.python == SessionPython::Managed) {
      settings.environment->python = requirements::PythonResolved{python_records::ManagedPython{known, {}}};
    }
    if (c.sandboxed) {
      auto policy = json::parse(R"({"extends":":workspace"})");
      auto built = sandbox::launch::build_sandbox_settings(policy->as_object(), {}, programs.project());
      ASSERT_TRUE(built) << built.error().message();
      settings.no_sandbox = false;
      settings.sandbox_settings = std::move(*built);
    }
  });
  auto recorder = transcript::TranscriptRecorder::create(programs.project(), false, std::nullopt);
  (void)recorder->record_tool_call(json::Value::string("r1"), json::Object{}, *json::parse(R"({"name":"send"})"));
  client::set_transcript_recorder(*h.client, recorder);
  if (c.cell) h.begin_cell(*c.cell);
  for (const std::string& path : c.reports) {
    EXPECT_EQ(h.dispatch(R"({"kind":"python_started","python":)" +
                         json::to_string(json::Value::string(programs(path))) + "}"),
              "");
  }
  std::vector<std::pair<std::string, bool>> recorded;
  std::ifstream log(*recorder->session_directory() + "/internal/events.jsonl");
  for (std::string line; std::getline(log, line);) {
    auto event = json::parse(line);
    ASSERT_TRUE(event) << line;
    if (event->find("event")->as_string() == "python_started")
      recorded.emplace_back(event->find("python")->as_string(), event->find("vouched")->as_bool());
  }
  std::vector<std::pair<std::string, bool>> expected;
  for (const auto& [path, vouched] : c.recorded) expected.emplace_back(programs(path), vouched);
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(recorder->disabled_reason(), std::nullopt);
}

constexpr protocol::Language kR = protocol::Language::R;
constexpr protocol::Language kPython = protocol::Language::Python;
/// An interpreter outside every writable path, reported after a forgery.
constexpr const char* kReal = "/usr/bin/python3";

/// The first report of a sandboxed worker with no interpreter known, made
/// in a Python cell and followed by the real one: nothing is recorded where
/// it names no interpreter, else it is recorded as `vouched` says.
ReportCase forged_first(const char* name, std::string forgery, std::optional<bool> vouched = std::nullopt) {
  std::vector<std::pair<std::string, bool>> recorded;
  if (vouched) recorded.emplace_back(forgery, *vouched);
  return ReportCase{name, SessionPython::Ambient, "", true, kPython, {std::move(forgery), kReal}, std::move(recorded)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PythonReports,
    ::testing::Values(
        ReportCase{"selected_whatever_is_reported",
                   SessionPython::Selected,
                   "{outside}",
                   true,
                   kPython,
                   {"{planted}", "/usr/bin/env"},
                   {{"{outside}", true}, {"{outside}", true}}},
        ReportCase{"managed_whatever_is_reported",
                   SessionPython::Managed,
                   "{outside}",
                   true,
                   std::nullopt,
                   {"{planted}"},
                   {{"{outside}", true}}},
        // What the server knows is held to the same checks: a cell could
        // replace it, and the report is not believed instead. It is still
        // the session's interpreter, named but not vouched for.
        ReportCase{"selected_in_the_project",
                   SessionPython::Selected,
                   "{project-python}",
                   true,
                   kPython,
                   {kReal},
                   {{"{project-python}", false}}},
        ReportCase{
            "managed_a_script", SessionPython::Managed, "{script}", true, kPython, {kReal}, {{"{script}", false}}},
        // A virtual environment outside all that cells write, whose
        // `pyvenv.cfg` (beside the interpreter or one level up) a cell can
        // write or whose prefix holds what a cell can write.
        ReportCase{
            "selected_a_venv_outside", SessionPython::Selected, "{venv}", true, kPython, {kReal}, {{"{venv}", true}}},
        ReportCase{"selected_a_venv_whose_site_packages_a_cell_writes",
                   SessionPython::Selected,
                   "{venv-written}",
                   true,
                   kPython,
                   {kReal},
                   {{"{venv-written}", false}}},
        ReportCase{"selected_a_venv_in_the_temporary_directory",
                   SessionPython::Selected,
                   "{venv-in-tmp}",
                   true,
                   kPython,
                   {kReal},
                   {{"{venv-in-tmp}", false}}},
        ReportCase{"selected_a_venv_over_an_installation_in_the_project",
                   SessionPython::Selected,
                   "{venv-home-in-project}",
                   true,
                   kPython,
                   {kReal},
                   {{"{venv-home-in-project}", false}}},
        ReportCase{"ambient_the_first_report_in_a_python_cell_only",
                   SessionPython::Ambient,
                   "",
                   true,
                   kPython,
                   {kReal, "/usr/bin/python3.11", "{planted}"},
                   {{kReal, true}}},
        forged_first("ambient_written_in_the_workspace", "{planted}", false),
        forged_first("ambient_an_interpreter_in_the_workspace", "{project-python}", false),
        // A link on the way that a cell can turn elsewhere.
        forged_first("ambient_through_a_link_in_the_workspace", "{via-project}", false),
        // A launcher picks the interpreter by what it finds where it runs.
        forged_first("ambient_a_script_named_as_python", "{script}", false),
        forged_first("ambient_relative", "usr/bin/python3"),
        forged_first("ambient_missing", "/nonexistent/python3", false),
        forged_first("ambient_not_executable", "/etc/passwd"), forged_first("ambient_a_directory", "/usr/bin"),
        forged_first("ambient_holding_a_nul", std::string("/usr/bin/python3\0x", 17)),
        // Run with reticulate's script, make would read a Makefile a cell
        // left where it runs.
        forged_first("ambient_another_program", "/usr/bin/make"),
        forged_first("ambient_another_program_named_alike", "/usr/bin/python3-config"),
        // Python starts in a Python cell; a report from an R cell, or
        // while nothing runs, is a cell's or comes too late to tell.
        ReportCase{"ambient_not_in_an_r_cell", SessionPython::Ambient, "", false, kR, {kReal, kReal}, {}},
        ReportCase{"ambient_not_while_nothing_runs", SessionPython::Ambient, "", false, std::nullopt, {kReal}, {}},
        // Without the sandbox a cell could write anywhere; what it left in
        // the project stays there.
        ReportCase{"ambient_unsandboxed_outside", SessionPython::Ambient, "", false, kPython, {kReal}, {{kReal, true}}},
        ReportCase{"ambient_unsandboxed_not_in_the_project",
                   SessionPython::Ambient,
                   "",
                   false,
                   kPython,
                   {"{project-python}", kReal},
                   {{"{project-python}", false}}}),
    [](const ::testing::TestParamInfo<ReportCase>& tested) { return std::string(tested.param.name); });

/// What makes a client's worker run in the `:workspace` sandbox of
/// `programs`' project.
std::function<void(client::ClientSettings&)> in_workspace_sandbox(const ReportPrograms& programs) {
  auto policy = json::parse(R"({"extends":":workspace"})");
  auto built = sandbox::launch::build_sandbox_settings(policy->as_object(), {}, programs.project());
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
  return [settings = built.value_or(json::Object{})](client::ClientSettings& client) {
    client.no_sandbox = false;
    client.sandbox_settings = settings;
  };
}

// The interpreter the document names when the session records none is the
// first on the server's PATH that this host vouches for, `python3` before
// `python`: entries that name the directory the server runs in, or whose
// program a cell could have placed, or that is a launcher, are passed over.
TEST(FoundPython, TheFirstInterpreterOnThePathThisHostVouchesFor) {
  const ReportPrograms programs;
  testing_support::ScopedEnvironment path{{"PATH"}};
  auto dir = [&](const std::string& placeholder) {
    return std::filesystem::path(programs(placeholder)).parent_path().string();
  };
  DispatchHarness sandboxed(in_workspace_sandbox(programs));
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"bin:" + programs.project() + ":" + dir("{project-python}") + ":" + dir("{script}") + ":" +
           dir("{via-project}") + ":" + dir("{outside}") + ":/usr/bin",
       programs("{outside}")},
      {dir("{script}") + ":/usr/bin/", "/usr/bin/python3"},
      {dir("{project-python}"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    path.set("PATH", c.path);
    EXPECT_EQ(client::found_python_interpreter(*sandboxed.client), c.found) << c.path;
  }
  // `python` alone is taken; `python3` anywhere on the PATH comes first.
  path.set("PATH", dir("{python-only}"));
  EXPECT_EQ(client::found_python_interpreter(*sandboxed.client), programs("{python-only}"));
  path.set("PATH", dir("{python-only}") + ":" + dir("{outside}"));
  EXPECT_EQ(client::found_python_interpreter(*sandboxed.client), programs("{outside}"));
  // Without the sandbox as with it.
  path.set("PATH", programs.project() + ":/usr/bin");
  EXPECT_EQ(client::found_python_interpreter(*DispatchHarness().client), "/usr/bin/python3");
  path.unset("PATH");
  EXPECT_EQ(client::found_python_interpreter(*sandboxed.client), std::nullopt);
}

// Python's user site-packages are read from a directory no cell could
// write only when it exists, lies outside what the cells can write, and
// holds nothing they can: the base `PYTHONUSERBASE` names, else
// `~/.local`.
TEST(FoundPython, TheUsersSitePackagesAreOutsideOnlyWhereNoCellCanWriteInThem) {
  const ReportPrograms programs;
  testing_support::ScopedEnvironment environment{{"PYTHONUSERBASE", "HOME"}};
  const std::filesystem::path outside = std::filesystem::path(programs("{outside}")).parent_path().parent_path();
  const std::filesystem::path elsewhere = outside.parent_path();
  std::filesystem::create_directories(outside / "home" / ".local");
  DispatchHarness sandboxed(in_workspace_sandbox(programs));
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> home;
    bool outside;
  };
  const Case cases[] = {
      {outside.string(), std::nullopt, true},
      {std::nullopt, (outside / "home").string(), true},
      // The project is written; the temporary directory, a root, lies in
      // `elsewhere`.
      {programs.project(), (outside / "home").string(), false},
      {elsewhere.string(), std::nullopt, false},
      // None yet: a cell could make it.
      {(outside / "missing").string(), std::nullopt, false},
      {std::nullopt, outside.string(), false},
      {"relative", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : {std::pair{"PYTHONUSERBASE", c.base}, std::pair{"HOME", c.home}}) {
      if (value) {
        environment.set(name, *value);
      } else {
        environment.unset(name);
      }
    }
    EXPECT_EQ(client::python_user_site_outside(*sandboxed.client), c.outside)
        << c.base.value_or("-") << " " << c.home.value_or("-");
  }
}

}  // namespace
}  // namespace tarvick::worker_client::testing
