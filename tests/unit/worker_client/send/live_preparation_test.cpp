// Requirements handed to a live worker, through the whole `send`: a worker
// or relay that ends while the host works on the worker's own request
// during the preparation, and a preparation the worker refuses. The worker
// is the fake relay; the host is the in-process SSH preparation session.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>

#include "session_fixture.hpp"
#include "output/preview.hpp"
#include "worker_client/client/shutdown.hpp"
#include "worker_client/send/send_flow.hpp"

namespace tarvick::worker_client::testing {
namespace {

std::string text_of(const server::ToolResult& result) {
  std::string text;
  for (const output::ContentItem& item : result.content) {
    if (const auto* t = std::get_if<output::TextContent>(&item)) text += t->text;
  }
  return text;
}

server::SendCall requirements_call(Strings r, Strings python) {
  server::SendCall call;
  call.arguments.requirements = requirements(std::move(r), std::move(python), {});
  return call;
}

server::SendCall cell_call(std::string source) {
  server::SendCall call;
  call.arguments.r = std::move(source);
  call.arguments.timeout_ms = 20000;
  return call;
}

/// Waits (at most 20 s) until the process has exited, without reaping it.
void wait_for_exit(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0) << "pidfd_open failed for " << pid;
  struct pollfd entry {
    fd, POLLIN, 0
  };
  int ready = ::poll(&entry, 1, 20000);
  ::close(fd);
  ASSERT_EQ(ready, 1) << "the relay " << pid << " did not exit within 20 s";
}

class LivePreparation : public SessionTest {
 protected:
  /// A client on the SSH target with the fake relay running `steps` as its
  /// worker; the script can be rewritten for the next worker.
  std::shared_ptr<client::ClientRecord> live_client(const Strings& steps) {
    auto ssh = std::make_shared<FakeSsh>(library_);
    fs::create_directories(library_);
    ssh_ = ssh;
    auto client = client_with(remote_environment(ssh), steps);
    script_ = scratch_.path() + "/relay" + std::to_string(scripts_ - 1);
    client->dynamic_environment_resolution = true;
    start_worker(client);
    return client;
  }

  void next_worker_runs(const Strings& steps) {
    std::ofstream out(script_);
    for (const std::string& step : steps) out << step << "\n";
  }

  pid_t relay_pid(const std::shared_ptr<client::ClientRecord>& client) {
    auto guard = client->worker_mutex.lock();
    client::RelayWorker* worker = client->worker.running();
    EXPECT_NE(worker, nullptr);
    if (worker == nullptr) return -1;
    auto launcher = worker->handles.launcher->mutex.lock();
    return worker->handles.launcher->launcher.pid();
  }

  void end_session(const std::shared_ptr<client::ClientRecord>& client) {
    Result<std::optional<client::lifecycle::ShutdownHandles>> handles =
        client::lifecycle::begin_shutdown(*client, Steady::now());
    ASSERT_TRUE(handles);
    (void)client::shutdown_process(*client, handles->value_or(client::lifecycle::ShutdownHandles{}), Steady::now());
  }

  std::shared_ptr<FakeSsh> ssh_;
  std::string script_;
};

const std::string kResolvePython =
    R"(emit {"kind":"resolve_python","request":{"requirements":{"packages":["numpy","pandas","polars"]},)"
    R"("retained_requirements":{"packages":["numpy","pandas","polars"]}}})";

struct LossCase {
  const char* name;
  /// How the relay ends once the worker asked the host.
  Strings ending;
  /// The whole reply: any of these. A relay that dies is seen either by
  /// the event reader (its output ends) or by the command writer (the
  /// answer to the worker cannot be written), whichever comes first.
  Strings replies;
};

class WorkerLostDuringPreparation : public LivePreparation, public ::testing::WithParamInterface<LossCase> {};

// The worker asked the host to resolve Python for the preparation; while
// the host works, the worker or its relay ends. The reply carries the exit
// notices, nothing is committed, and the next cell starts a new worker.
TEST_P(WorkerLostDuringPreparation, TheReplySaysSoAndTheNextCellStartsANewWorker) {
  Strings steps{kReady, "expect prepare_python", kResolvePython};
  steps.insert(steps.end(), GetParam().ending.begin(), GetParam().ending.end());
  auto client = live_client(steps);
  pid_t relay = relay_pid(client);
  ssh_->before_answer = [&](const std::string& operation) {
    if (operation.starts_with("Python")) wait_for_exit(relay);
  };
  auto before = std::get<env::PythonResolved>(client->environment->python).python;

  server::ToolResult lost = send::run_send(client, requirements_call({}, {"polars"}));
  EXPECT_THAT(GetParam().replies, ::testing::Contains(text_of(lost)));
  EXPECT_TRUE(lost.is_error);
  EXPECT_EQ(ssh_->operations, (Strings{"Python numpy,pandas,polars r=null"}));
  EXPECT_EQ(std::get<env::PythonResolved>(client->environment->python).python, before);
  {
    auto guard = client->worker_mutex.lock();
    EXPECT_TRUE(std::holds_alternative<client::WorkerSlot::Retired>(client->worker.state));
  }

  next_worker_runs({kReady, "expect evaluate", R"(emit {"kind":"console_output","data":"new worker\n"})",
                    R"(emit {"kind":"completed"})", "drain"});
  server::ToolResult next = send::run_send(client, cell_call("1"));
  EXPECT_EQ(text_of(next), "[starting new worker]\nnew worker\n");
  EXPECT_FALSE(next.is_error);
  end_session(client);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerLostDuringPreparation,
    ::testing::Values(LossCase{"worker_exits",
                               {R"(emit {"kind":"worker_sideband_closed"})", R"(emit {"kind":"stdout_closed"})",
                                R"(emit {"kind":"stderr_closed"})", R"(emit {"kind":"worker_exited","code":7})",
                                "exit 0"},
                               {"[worker sideband read failed: worker sideband closed]\n[worker exited with status 7]\n"
                                "[worker stopped: in-memory state lost]"}},
                      LossCase{"relay_dies",
                               {"exit 1"},
                               {"[worker relay stdout closed before retirement completed]\n"
                                "[worker stopped: in-memory state lost]",
                                "[worker relay stdin write failed: Broken pipe (os error 32); additionally failed to "
                                "stop the worker: worker launcher exited with status 1]\n"
                                "[worker stopped: in-memory state lost]"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The worker exits while it activates the R library the host resolved: the
// reply carries the exit notices, the library is not recorded, no restart
// mark is left behind, and the next cell starts a new worker.
TEST_F(LivePreparation, AWorkerExitingWhileItPreparesAnRLibraryLeavesNothingRecorded) {
  auto client = live_client({kReady, "expect prepare_r", R"(emit {"kind":"worker_sideband_closed"})",
                             R"(emit {"kind":"stdout_closed"})", R"(emit {"kind":"stderr_closed"})",
                             R"(emit {"kind":"worker_signaled","signal":9})", "exit 0"});
  server::ToolResult lost = send::run_send(client, requirements_call({"sf"}, {}));
  EXPECT_EQ(text_of(lost),
            "[worker sideband read failed: worker sideband closed]\n[worker terminated by signal 9]\n"
            "[worker stopped: in-memory state lost]");
  EXPECT_TRUE(lost.is_error);
  ASSERT_EQ(ssh_->operations.size(), 1u);
  EXPECT_TRUE(ssh_->operations[0].starts_with("R ")) << ssh_->operations[0];
  EXPECT_FALSE(client->environment->current_r.has_value());
  EXPECT_TRUE(client->environment->activated_r.empty());
  {
    auto guard = client->lifecycle_mutex.lock();
    EXPECT_FALSE(client->lifecycle.environment_changed);
  }
  next_worker_runs({kReady, "expect evaluate", R"(emit {"kind":"console_output","data":"new worker\n"})",
                    R"(emit {"kind":"completed"})", "drain"});
  EXPECT_EQ(text_of(send::run_send(client, cell_call("1"))), "[starting new worker]\nnew worker\n");
  end_session(client);
}

// An interrupt while the worker prepares is not refused: it is passed to the
// worker (which drops it there), and the preparation goes on to its end.
TEST_F(LivePreparation, AnInterruptDuringAPreparationReachesTheWorkerAndThePreparationCompletes) {
  std::string commands = scratch_.path() + "/commands";
  auto client = live_client({"log " + commands, kReady, "expect prepare_python", "expect interrupt",
                             R"(emit {"kind":"interrupt_result","request_id":0})", R"(emit {"kind":"python_prepared"})",
                             "drain"});
  client::WorkerHandles handles = client->worker.running()->handles;
  auto preparation =
      std::async(std::launch::async, [&] { return send::run_send(client, requirements_call({}, {"polars"})); });
  // The interrupt comes once the worker holds the Python preparation.
  bool preparing = false;
  for (auto until = Steady::now() + std::chrono::seconds(20); !preparing && Steady::now() < until;) {
    {
      auto guard = handles.operation_state->mutex.lock();
      preparing = handles.operation_state->fields.operation.has_value();
    }
    if (!preparing) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(preparing) << "the worker was not sent the preparation within 20 s";
  server::SendCall interrupt;
  interrupt.arguments.control = server::SendControl::Interrupt;
  server::ToolResult interrupted = send::run_send(client, std::move(interrupt));
  if (preparation.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the preparation did not end within 20 s of the interrupt";
    // Its worker is retired from under it, which ends its wait.
    (void)client::retire_relay_operation(handles, Steady::now(), false);
  }
  server::ToolResult prepared = preparation.get();
  // Busy while the preparation still holds the session, idle once it ended.
  EXPECT_FALSE(interrupted.is_error) << text_of(interrupted);
  EXPECT_THAT(text_of(interrupted), ::testing::AnyOf("\n[running; poll with an empty send]", "\n[idle]"));
  EXPECT_EQ(text_of(prepared), "[prepared]");
  EXPECT_EQ(std::get<env::PythonResolved>(client->environment->python).python.requirements.packages,
            (Strings{"numpy", "pandas", "polars"}));
  end_session(client);
  std::string log = relay_commands(commands);
  EXPECT_LT(log.find("prepare_python"), log.find("\"kind\":\"interrupt\"")) << log;
}

struct RefusalCase {
  const char* name;
  Strings r;
  Strings python;
};

class PythonPreparationRefused : public LivePreparation, public ::testing::WithParamInterface<RefusalCase> {};

// The worker reports that it could not prepare the Python packages: the
// reply carries its message, nothing of the preparation is committed (an R
// library resolved for the same call is not sent), and the same worker runs
// the next cell.
TEST_P(PythonPreparationRefused, TheReplyCarriesTheMessageAndTheWorkerStays) {
  std::string commands = scratch_.path() + "/commands";
  auto client = live_client({"log " + commands, kReady, "expect prepare_python",
                             R"(emit {"kind":"python_preparation_failed","message":"no wheel for polars"})",
                             "expect evaluate", R"(emit {"kind":"console_output","data":"same worker\n"})",
                             R"(emit {"kind":"completed"})", "drain"});
  auto python_before = std::get<env::PythonResolved>(client->environment->python).python;
  auto r_before = client->environment->current_r;
  auto activated_before = client->environment->activated_r.size();

  server::ToolResult refused = send::run_send(client, requirements_call(GetParam().r, GetParam().python));
  EXPECT_EQ(text_of(refused), "[no wheel for polars]");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(std::get<env::PythonResolved>(client->environment->python).python, python_before);
  EXPECT_EQ(client->environment->current_r.has_value(), r_before.has_value());
  EXPECT_EQ(client->environment->activated_r.size(), activated_before);
  {
    auto guard = client->lifecycle_mutex.lock();
    EXPECT_FALSE(client->lifecycle.environment_changed) << "a refused Python step needs no restart";
  }

  server::ToolResult next = send::run_send(client, cell_call("1"));
  EXPECT_EQ(text_of(next), "same worker\n");
  end_session(client);
  std::string log = relay_commands(commands);
  EXPECT_NE(log.find("\"kind\":\"prepare_python\",\"packages\":[\"polars\"]"), std::string::npos) << log;
  EXPECT_EQ(log.find("prepare_r"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, PythonPreparationRefused,
                         ::testing::Values(RefusalCase{"python_alone", {}, {"polars"}},
                                           RefusalCase{"python_before_an_r_library", {"sf"}, {"polars"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvick::worker_client::testing
