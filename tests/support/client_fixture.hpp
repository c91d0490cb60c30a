#pragma once
// A worker client whose relay is the scriptable fake relay, with small
// helpers to start its worker and to read what happened.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scratch_directory.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/client/construction.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/client/spawn.hpp"

namespace tarvick::worker_client::testing {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

/// Like the program itself, the tests ignore SIGPIPE: a write to a relay
/// that has gone fails with EPIPE instead of ending the test.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using testing_support::ScratchDirectory;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The relay's usual ending after a shutdown command: every stream closed,
/// the worker's exit, and the relay's own exit.
inline std::vector<std::string> orderly_end() {
  return {R"(emit {"kind":"shutdown_started"})", R"(emit {"kind":"worker_sideband_closed"})",
          R"(emit {"kind":"stdout_closed"})",    R"(emit {"kind":"stderr_closed"})",
          R"(emit {"kind":"worker_exited","code":0})", "exit 0"};
}

class FakeRelayTest : public ::testing::Test {
 public:
  /// A client whose worker is the fake relay running `steps`.
  std::shared_ptr<client::ClientRecord> client_for(const std::vector<std::string>& steps) {
    std::filesystem::path script = scratch / ("script" + std::to_string(scripts++));
    std::ofstream out(script);
    for (const std::string& step : steps) out << step << "\n";
    out.close();
    client::ClientSettings settings;
    settings.worker_program = script.string();
    settings.relay_program = TARVICK_FAKE_RELAY;
    settings.no_sandbox = true;
    settings.executable = "/nonexistent/tarvick";
    settings.environment = client::custom_worker_environment();
    return client::new_shared_state(std::move(settings));
  }

  /// Starts the client's worker for its current session.
  std::expected<client::RelayWorker, client::SpawnFailure> spawn(const std::shared_ptr<client::ClientRecord>& client) {
    Result<client::SessionToken> token = client::lifecycle::current_session_token(*client);
    EXPECT_TRUE(token.has_value());
    return client::spawn_relay_worker(client::relay_worker_request(client, *token, client->environment));
  }

  std::filesystem::path log_path() const { return scratch / "commands.log"; }

  ScratchDirectory scratch;
  int scripts = 0;
};

/// Waits (up to `limit`) until the worker has a recorded failure; its text.
inline std::optional<std::string> recorded_failure(client::WorkerOperationState& state,
                                                   milliseconds limit = milliseconds(5000)) {
  auto guard = state.mutex.lock();
  state.changed.wait_for(guard.lock(), limit, [&] { return state.fields.failure.has_value(); });
  return state.fields.failure;
}

template <class T, class E>
std::string error_of(const std::expected<T, E>& result) {
  if (result) return "<no error>";
  if constexpr (std::is_same_v<E, Error>) {
    return result.error().message();
  } else {
    return result.error().error.message();
  }
}


inline double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

/// Whether a process with this pid is alive and not a zombie.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

/// Live descendants of this test process.
inline std::vector<pid_t> live_descendants() {
  std::vector<pid_t> found;
  std::vector<pid_t> parents{::getpid()};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
      std::ifstream children(task.path() / "children");
      pid_t child;
      while (children >> child) {
        if (process_alive(child)) found.push_back(child);
        parents.push_back(child);
      }
    }
  }
  return found;
}

}  // namespace tarvick::worker_client::testing
