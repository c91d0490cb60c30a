// The real relay and R worker, started directly (without the sandbox): a
// cell, an interrupt, and a shutdown during a long cell, each leaving no
// process of the test's tree behind.

#include <cstdlib>
#include <thread>

#include "client_fixture.hpp"
#include "common/deadline.hpp"
#include "render_check.hpp"
#include "worker_client/client/shutdown.hpp"
#include "output/preview.hpp"

namespace tarvick::worker_client::testing {
namespace {

// Drives a real R worker through the relay and checks what evaluation, interruption and shutdown
// report, how long they take and which processes remain. SetUp builds the client record, spawns
// the worker and keeps its handles before moving the worker into the client's slot; the tests then
// evaluate through those handles. Because evaluate blocks until the worker answers, the interrupt
// and shutdown tests run it on a second thread and act from the test thread. TearDown stops the
// worker and looks for leftover descendants.
class RealWorker : public ::testing::Test {
 public:
  void SetUp() override {
    bool have_r = std::system("command -v R >/dev/null 2>&1") == 0 || std::getenv("R_HOME") != nullptr;
    bool staged = std::filesystem::exists(TARVICK_STAGED_BINARY);
    if (!have_r || !staged) {
      // A missing R or binary is a failure under CI=true, so a broken CI setup cannot pass as a
      // skip; elsewhere the test is skipped.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "R or the staged tarvick binary is missing";
      GTEST_SKIP() << "R or the staged tarvick binary is missing";
    }
    client::ClientSettings settings;
    settings.worker_program = TARVICK_STAGED_BINARY;
    settings.worker_arguments = {"worker"};
    settings.no_sandbox = true;
    settings.executable = TARVICK_STAGED_BINARY;
    settings.environment = client::SessionEnvironment{};
    client = client::new_shared_state(std::move(settings));
    token = *client::lifecycle::current_session_token(*client);
    auto worker = client::spawn_relay_worker(client::relay_worker_request(client, token, client->environment));
    ASSERT_TRUE(worker.has_value()) << worker.error().error.message();
    // The handles are taken before the worker is moved into the slot below; after the move this
    // local object can no longer be used for it.
    handles = worker->shutdown_handle();
    auto slot = client->worker_mutex.lock();
    client->worker.state = std::make_unique<client::RelayWorker>(std::move(*worker));
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, and then there may be no client
    // to stop.
    if (!client) return;
    (void)client::lifecycle::stop_worker(*client);
    EXPECT_TRUE(live_descendants().empty());
  }

  std::shared_ptr<evaluation::Evaluation> new_cell() {
    return evaluation::new_evaluation(client->output, {}, std::nullopt, false, evaluation::schedule_on(client->timers));
  }

  Result<void> evaluate(const std::shared_ptr<evaluation::Evaluation>& cell, std::string source) {
    return client::evaluate_in_worker(handles, *client->output, protocol::Language::R, std::move(source), cell, false);
  }

  std::shared_ptr<client::ClientRecord> client;
  client::SessionToken token;
  client::WorkerHandles handles;
};

// Renders a copy of the preview, so the reply keeps its own unchanged.
std::string rendered(output::Response& reply) {
  output::Preview copy = reply.preview;
  return output::testing::text_of(output::preview::render_bounded(copy));
}

TEST_F(RealWorker, EvaluatesACellAndAnswersWhenItCompleted) {
  auto cell = new_cell();
  auto claim = evaluation::claim_poll(cell);
  ASSERT_TRUE(claim.has_value());
  ASSERT_TRUE(evaluate(cell, "1+1").has_value());
  // The largest unsigned 64-bit count stands for a wait without a practical limit: the cell's
  // completion has to end it.
  auto outcome = evaluation::wait_for_progress(*claim, saturating_millis(18446744073709551615ull));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->kind, evaluation::PollOutcome::Kind::Done);
  EXPECT_THAT(rendered(outcome->reply), ::testing::HasSubstr("[1] 2"));
}

TEST_F(RealWorker, AnInterruptEndsALongCellWithinASecond) {
  auto cell = new_cell();
  // Starts as a failure, so an evaluation that never assigned its result cannot pass the check at
  // the end.
  Result<void> evaluated = fail("not run");
  std::thread running([&] { evaluated = evaluate(cell, "Sys.sleep(30)"); });
  // Gives the cell time to get under way, so the interrupt meets a running Sys.sleep and not an
  // idle worker.
  std::this_thread::sleep_for(milliseconds(500));
  auto asked = Steady::now();
  EXPECT_TRUE(client::interrupt_worker(handles).has_value());
  running.join();
  // Uninterrupted the cell runs 30 s; the margin over the second an
  // interrupt takes is for a loaded machine.
  EXPECT_LT(seconds_since(asked), 3.0);
  EXPECT_TRUE(evaluated.has_value()) << evaluated.error().message();
}

TEST_F(RealWorker, AShutdownDuringALongCellEndsEverythingByItsDeadline) {
  auto cell = new_cell();
  Result<void> evaluated = fail("not run");
  std::thread running([&] { evaluated = evaluate(cell, "Sys.sleep(30)"); });
  std::this_thread::sleep_for(milliseconds(500));
  auto begun = Steady::now();
  auto deadline = begun + std::chrono::seconds(1);
  auto handles_taken = client::lifecycle::begin_shutdown(*client, deadline);
  // Two levels are checked: the call itself must succeed, and it must also hand over the handles
  // of a worker.
  ASSERT_TRUE(handles_taken.has_value() && handles_taken->has_value());
  Result<void> shut = client::shutdown_process(*client, **handles_taken, deadline);
  // The join must come before evaluated is read below, since the other thread writes it.
  running.join();
  EXPECT_TRUE(shut.has_value()) << shut.error().message();
  // The bound adds two further waits of 2 s and 6 s to the 1 s deadline: 9 s in all, still far
  // below the 30 s the cell would take by itself.
  EXPECT_LT(seconds_since(begun), 1.0 + 2.0 + 6.0);
  EXPECT_EQ(error_of(evaluated), "worker stopped before operation completed");
  EXPECT_TRUE(live_descendants().empty());
}

}  // namespace
}  // namespace tarvick::worker_client::testing
