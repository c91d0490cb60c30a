// The client record: its slots, the preparation lock, and what the
// construction roads leave in it.

#include <mutex>
#include <shared_mutex>

#include "client_fixture.hpp"
#include "worker_client/client/construction.hpp"
#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client::testing {
namespace {

// Two shared holders may coexist on one thread. While the lock is held exclusively, the request
// must return an error at once; if it waited, this single thread would hang.
TEST(ClientRecord, SharingThePreparationLockNeverWaits) {
  auto client = client::new_shared_state({});
  {
    auto shared = client::share_preparation_lock(*client);
    EXPECT_TRUE(shared.has_value());
    EXPECT_TRUE(client::share_preparation_lock(*client).has_value());
  }
  // Both shared holds have ended with the block above; taking the exclusive lock while one was
  // still alive would block here.
  std::unique_lock preparing(client->preparation_lock);
  EXPECT_EQ(error_of(client::share_preparation_lock(*client)), "session is preparing requirements");
}

// Nothing removes the finished evaluation explicitly. The slot is emptied by the next
// `lock_evaluation`, once the cell has a completion and its reply has been taken.
TEST(ClientRecord, AFinishedEvaluationLeavesTheSlotWhenItIsLocked) {
  auto client = client::new_shared_state({});
  auto cell = evaluation::new_evaluation(client->output, {}, std::nullopt, false, evaluation::schedule_on(client->timers));
  {
    auto slot = client::lock_evaluation(*client);
    ASSERT_TRUE(slot.has_value());
    **slot = std::pair{*client::lifecycle::current_session_token(*client), cell};
  }
  // Running: it stays.
  EXPECT_TRUE((**client::lock_evaluation(*client)).has_value());
  {
    // The cell's state is changed under its own mutex, and the guard is released before the slot
    // is locked again.
    auto guard = cell->mutex.lock();
    cell->state.completion = evaluation::Completed{evaluation::CompletionKind::Finished};
    cell->state.reply_taken = true;
  }
  EXPECT_FALSE((**client::lock_evaluation(*client)).has_value());
}

// Stopping is repeatable: an untouched slot answers `NeverStarted`, a retired one
// `AlreadyRetired`, and the retired state is kept.
TEST(ClientRecord, StoppingASlotWithoutARunningWorkerChangesNothing) {
  client::WorkerSlot slot;
  auto never = client::stop_worker_in_slot(slot);
  ASSERT_TRUE(never.has_value());
  EXPECT_TRUE(std::holds_alternative<client::SlotStop::NeverStarted>(never->value));
  slot.state = client::WorkerSlot::Retired{};
  auto again = client::stop_worker_in_slot(slot);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<client::SlotStop::AlreadyRetired>(again->value));
  EXPECT_TRUE(std::holds_alternative<client::WorkerSlot::Retired>(slot.state));
}

TEST_F(FakeRelayTest, StoppingARunningWorkerRetiresTheSlotWithItsOutcome) {
  auto steps = std::vector<std::string>{R"(emit {"kind":"ready"})", "expect shutdown"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto client = client_for(steps);
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  // The handles are taken before the worker is moved into the slot, since shutdown and retirement
  // are requested through them afterwards.
  client::WorkerHandles handles = worker->shutdown_handle();
  client::WorkerSlot slot;
  slot.state = std::make_unique<client::RelayWorker>(std::move(*worker));
  // A deadline the relay's orderly end easily meets: it exits on its own.
  auto deadline = Steady::now() + std::chrono::seconds(5);
  client::request_relay_shutdown(handles, deadline, deadline);
  ASSERT_TRUE(client::retire_relay_operation(handles, deadline, false).has_value());
  // By now the relay operation has been retired, so stopping the slot has to deliver the outcome
  // of that end: a normal exit with no recorded failure.
  auto stopped = client::stop_worker_in_slot(slot);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  auto* done = std::get_if<client::SlotStop::Stopped>(&stopped->value);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->failure_recorded);
  EXPECT_TRUE(std::holds_alternative<client::WorkerOutcome::Exited>(done->outcome.value));
  EXPECT_TRUE(std::holds_alternative<client::WorkerSlot::Retired>(slot.state));
}

// A custom worker gets neither a relay program nor extra arguments, but resolves its environment
// while running. A local environment whose resolver is `Unavailable` turns that off.
TEST(Construction, ACustomWorkerResolvesAtRunTimeAWorkerWithoutResolverDoesNot) {
  auto custom = client::custom_worker_client("/opt/worker", std::nullopt, true, {});
  ASSERT_TRUE(custom.has_value());
  EXPECT_TRUE((*custom)->dynamic_environment_resolution);
  EXPECT_EQ((*custom)->relay_program, std::nullopt);
  EXPECT_EQ((*custom)->worker_program, "/opt/worker");
  EXPECT_TRUE((*custom)->worker_arguments.empty());

  client::ClientSettings local;
  local.environment = client::SessionEnvironment{};
  local.environment->resolver = requirements::ResolverStage::Unavailable;
  EXPECT_FALSE(client::new_shared_state(std::move(local))->dynamic_environment_resolution);

}

}  // namespace
}  // namespace tarvick::worker_client::testing
