// Session control through the whole `send`, against the fake relay: an
// interrupt that carries a cell and requirements the checks refuse only
// once the interrupt was delivered, a restart while a cell still runs, and
// a restart whose old relay cannot be shut down.

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "output/preview.hpp"
#include "worker_client/client/shutdown.hpp"
#include "worker_client/send/send_flow.hpp"

namespace tarvick::worker_client::testing {
namespace {

constexpr const char* kReady = R"(emit {"kind":"ready"})";

std::string text_of(const server::ToolResult& result) {
  std::string text;
  for (const output::ContentItem& item : result.content) {
    if (const auto* t = std::get_if<output::TextContent>(&item)) text += t->text;
  }
  return text;
}

server::SendCall call_of(server::SendArguments arguments) {
  server::SendCall call;
  call.arguments = std::move(arguments);
  return call;
}

server::SendArguments cell(std::string source, std::uint64_t timeout_ms = 20000) {
  server::SendArguments a;
  a.r = std::move(source);
  a.timeout_ms = timeout_ms;
  return a;
}

/// Starts a cell that does not end and polls until `first` (its first
/// output) came back and the worker runs it, so that the cell has reached
/// the relay before the test goes on: on a loaded machine the worker's
/// start alone may take longer than one call's wait. What the calls
/// answered, joined.
std::string start_running(const std::shared_ptr<client::ClientRecord>& client, std::string source,
                          std::string_view first) {
  std::string text = text_of(send::run_send(client, call_of(cell(std::move(source), 300))));
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  while (text.find(first) == std::string::npos || !text.ends_with("[running; poll with an empty send]")) {
    if (Steady::now() > deadline) {
      ADD_FAILURE() << "the cell's first output did not come back within 20 s: " << text;
      break;
    }
    server::SendArguments poll;
    poll.timeout_ms = 300;
    text += text_of(send::run_send(client, call_of(poll)));
  }
  return text;
}

/// Writes the steps of the worker a restart starts next (the fake relay
/// runs `script` again): one cell that prints "fresh".
void write_fresh_worker(const std::filesystem::path& script, const std::filesystem::path& log) {
  std::ofstream(script) << "log " << log.string() << "\n"
                        << kReady << "\nexpect evaluate\n"
                        << R"(emit {"kind":"console_output","data":"fresh\n"})"
                        << "\n"
                        << R"(emit {"kind":"completed"})"
                        << "\ndrain\n";
}

server::SendArguments control(server::SendControl kind) {
  server::SendArguments a;
  a.control = kind;
  a.timeout_ms = 20000;
  return a;
}

void end_session(const std::shared_ptr<client::ClientRecord>& client) {
  Result<std::optional<client::lifecycle::ShutdownHandles>> handles =
      client::lifecycle::begin_shutdown(*client, Steady::now());
  ASSERT_TRUE(handles);
  (void)client::shutdown_process(*client, handles->value_or(client::lifecycle::ShutdownHandles{}), Steady::now());
}

/// The sources of the cells the relay was sent, in order.
std::vector<std::string> evaluated_sources(const std::string& log) {
  std::vector<std::string> sources;
  const std::string key = "\"source\":\"";
  for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    std::size_t start = at + key.size();
    sources.push_back(log.substr(start, log.find('"', start) - start));
  }
  return sources;
}

struct InvalidRequirementsCase {
  const char* name;
  requirements::Requirements requirements;
  std::string refusal;
};

class InterruptWithInvalidRequirements : public FakeRelayTest,
                                         public ::testing::WithParamInterface<InvalidRequirementsCase> {};

// The lists of an interrupt that carries a cell are checked only after the
// interrupt was delivered: the interrupted cell is settled into the reply,
// the refusal follows, and the cell is not run.
TEST_P(InterruptWithInvalidRequirements, SettlesTheInterruptedCellAndRunsNothing) {
  auto client = client_for(
      {"log " + log_path().string(), kReady, "expect evaluate", R"(emit {"kind":"console_output","data":"before\n"})",
       "expect interrupt", R"(emit {"kind":"interrupt_result","request_id":0})",
       R"(emit {"kind":"console_output","data":"interrupted\n"})", R"(emit {"kind":"completed"})", "expect evaluate",
       R"(emit {"kind":"console_output","data":"later\n"})", R"(emit {"kind":"completed"})", "drain"});
  client->dynamic_environment_resolution = true;
  EXPECT_TRUE(start_running(client, "long", "before\n").ends_with("before\n\n[running; poll with an empty send]"));

  server::SendArguments interrupt = control(server::SendControl::Interrupt);
  interrupt.r = "never";
  interrupt.requirements = GetParam().requirements;
  server::ToolResult refused = send::run_send(client, call_of(interrupt));
  std::string text = text_of(refused);
  EXPECT_TRUE(refused.is_error) << text;
  EXPECT_NE(text.find("interrupted\n"), std::string::npos) << text;
  EXPECT_NE(text.find(GetParam().refusal), std::string::npos) << text;
  EXPECT_EQ(text.find("before\n"), std::string::npos) << "shown twice: " << text;

  // The session goes on with the same worker.
  EXPECT_EQ(text_of(send::run_send(client, call_of(cell("later")))), "later\n");
  end_session(client);
  std::string log = read_file(log_path());
  EXPECT_NE(log.find("\"kind\":\"interrupt\""), std::string::npos) << log;
  EXPECT_EQ(evaluated_sources(log), (std::vector<std::string>{"long", "later"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptWithInvalidRequirements,
    ::testing::Values(
        InvalidRequirementsCase{"empty_r_requirement", {{" "}, {}, {}}, "R requirement strings must not be empty"},
        InvalidRequirementsCase{"bad_duckdb_name",
                                {{}, {}, {"Fts"}},
                                "DuckDB extension names must start with a lowercase ASCII letter and contain only "
                                "lowercase ASCII letters, digits, and underscores"},
        InvalidRequirementsCase{"all_lists_empty",
                                {},
                                "at least one of `requirements.r`, `requirements.python`, or `requirements.duckdb` is "
                                "required"}),
    [](const auto& info) { return std::string(info.param.name); });

// A restart while a cell runs: the cell's output so far is in the restart's
// reply, which says the state was lost, and the new worker runs the next cell.
TEST_F(FakeRelayTest, ARestartWhileACellRunsSettlesItAndTheNewWorkerRunsTheNext) {
  std::vector<std::string> first{"log " + log_path().string(), kReady, "expect evaluate",
                                 R"(emit {"kind":"console_output","data":"partial\n"})", "expect shutdown"};
  for (const std::string& step : orderly_end()) first.push_back(step);
  auto client = client_for(first);
  EXPECT_TRUE(start_running(client, "long", "partial\n").ends_with("partial\n\n[running; poll with an empty send]"));

  // The same script starts the next worker: it holds the new worker's steps.
  write_fresh_worker(scratch / "script0", log_path());
  server::ToolResult restarted = send::run_send(client, call_of(control(server::SendControl::Restart)));
  std::string text = text_of(restarted);
  EXPECT_EQ(text.find("partial\n"), std::string::npos) << "shown twice: " << text;
  EXPECT_NE(text.find("[worker stopped: in-memory state lost]"), std::string::npos) << text;
  EXPECT_NE(text.find("[starting new worker]"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("[idle]")) << text;

  EXPECT_EQ(text_of(send::run_send(client, call_of(cell("next")))), "fresh\n");
  end_session(client);
  EXPECT_EQ(evaluated_sources(read_file(log_path())), (std::vector<std::string>{"long", "next"}));
}

// An old relay that does not stop: the restart gives up on it after the
// launcher's grace, says why, and starts a fresh worker; the session stays
// open and the next cell runs there.
TEST_F(FakeRelayTest, ARestartWhoseOldRelayCannotBeShutDownStartsAFreshWorker) {
  auto client = client_for({"log " + log_path().string(), "ignore_sigterm", kReady, "expect shutdown", "sleep 100000"});
  // The first cell starts the worker; it never completes.
  start_running(client, "1", "");

  // The same script starts the next worker: it holds the new worker's steps.
  write_fresh_worker(scratch / "script0", log_path());
  server::ToolResult restarted = send::run_send(client, call_of(control(server::SendControl::Restart)));
  std::string text = text_of(restarted);
  EXPECT_NE(text.find("[worker launcher did not retire within 6000 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("[worker stopped: in-memory state lost]"), std::string::npos) << text;
  EXPECT_NE(text.find("[starting new worker]"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("[idle]")) << text;
  {
    auto guard = client->lifecycle_mutex.lock();
    EXPECT_TRUE(std::holds_alternative<client::PhaseOpen>(client->lifecycle.phase));
  }
  EXPECT_EQ(text_of(send::run_send(client, call_of(cell("2")))), "fresh\n");
  end_session(client);
  EXPECT_EQ(evaluated_sources(read_file(log_path())), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(live_descendants().empty());
}

}  // namespace
}  // namespace tarvick::worker_client::testing
