// Retiring a worker's I/O and its launcher: the shutdown command, the
// launcher's grace, forced termination, and a relay whose descendant keeps
// its output open.

#include <signal.h>

#include <thread>

#include "client_fixture.hpp"
#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client::testing {
namespace {

// Runs a scripted relay as the worker, retires it and compares the result, the time taken and the
// surviving processes with what the script allows. A script is a list of steps that first reports
// the relay ready and then decides how it meets the shutdown command and SIGTERM. The time bounds
// tell the stages apart: an orderly end stays below them, while a relay that has to be killed uses
// up both waits first.
constexpr const char* kReady = R"(emit {"kind":"ready"})";

TEST_F(FakeRelayTest, RetirementAsksForAnImmediateShutdownAndARelayEndingOnSigtermLeavesNoText) {
  // The long sleep after the shutdown command keeps the relay from ending by itself, so it takes
  // the signal to end it.
  auto client = client_for({"log " + log_path().string(), kReady, "expect shutdown", "sleep 100000"});
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  auto start = Steady::now();
  std::expected<client::WorkerOutcome, client::RetireFailure> retired = client::retire_worker_io(*worker);
  EXPECT_TRUE(retired.has_value()) << retired.error().error.message();
  EXPECT_LT(seconds_since(start), 2.0 + 2.5);
  // The whole log is compared: one shutdown command with no grace, and nothing else sent before or
  // after it.
  EXPECT_EQ(read_file(log_path()), "{\"kind\":\"shutdown\",\"grace_millis\":0}\n");
  EXPECT_TRUE(live_descendants().empty());
}

TEST_F(FakeRelayTest, ARelayIgnoringSigtermIsKilledAfterItsGrace) {
  auto client = client_for({"ignore_sigterm", kReady, "drain", "sleep 100000"});
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  auto start = Steady::now();
  std::expected<client::WorkerOutcome, client::RetireFailure> retired = client::retire_worker_io(*worker);
  double took = seconds_since(start);
  ASSERT_FALSE(retired.has_value());
  EXPECT_THAT(retired.error().error.message(), ::testing::HasSubstr("worker launcher did not retire within 6000 ms"));
  EXPECT_THAT(retired.error().error.message(), ::testing::HasSubstr("worker launcher terminated by signal 9"));
  // Both waits, 2 s and then 6 s, must have passed before the kill. The upper bound of 9.5 s
  // leaves 1.5 s for ending and collecting the process.
  EXPECT_GE(took, 2.0 + 6.0);
  EXPECT_LE(took, 2.0 + 6.0 + 1.0 + 0.5);
  EXPECT_TRUE(live_descendants().empty());
}

// A pipe reports its end only once every copy of its write end is closed. The grandchild keeps one
// open after the relay has gone, so a reader waiting just for that end would not return.
TEST_F(FakeRelayTest, ADescendantHoldingTheRelaysOutputDoesNotHangTheReader) {
  std::filesystem::path pidfile = scratch / "grandchild";
  auto steps = std::vector<std::string>{kReady, "grandchild " + pidfile.string(), "expect shutdown"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto client = client_for(steps);
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  auto start = Steady::now();
  std::expected<client::WorkerOutcome, client::RetireFailure> retired = client::retire_worker_io(*worker);
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_TRUE(retired.has_value()) << retired.error().error.message();
  // What the relay left behind was handed to this process, its subreaper,
  // and ended with the worker.
  pid_t grandchild = std::stoi(read_file(pidfile));
  EXPECT_FALSE(process_alive(grandchild));
}

TEST_F(FakeRelayTest, ASecondStopFindsNothingToDo) {
  auto steps = std::vector<std::string>{kReady, "expect shutdown"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto client = client_for(steps);
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  ASSERT_TRUE(client::retire_worker_io(*worker).has_value());
  Result<client::WorkerOutcome> again = client::stop_relay_worker(*worker);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // None tells a repeated stop apart from one that collected an outcome; it still counts as
  // success.
  EXPECT_TRUE(std::holds_alternative<client::WorkerOutcome::None>(again->value));
  // A second ordered retirement repeats the first result without waiting.
  auto start = Steady::now();
  // The deadline passed in is already due, so a call that had to wait for anything could not
  // succeed.
  EXPECT_TRUE(client::retire_relay_operation(worker->handles, Steady::now(), false).has_value());
  EXPECT_LT(seconds_since(start), 0.5);
}

}  // namespace
}  // namespace tarvick::worker_client::testing
