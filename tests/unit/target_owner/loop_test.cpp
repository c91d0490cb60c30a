#include "target_owner/loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bounded_task.hpp"
#include "pipe_fixture.hpp"
#include "scratch_directory.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_owner/body.hpp"
#include "typed_frames.hpp"

namespace tarvick::target_owner {
namespace {

using namespace std::chrono_literals;
using testing_support::BoundedTask;
using testing_support::Pipe;

// ---- the owner's stream as the server reads it

using Frame = testing_support::TypedFrame;

std::string frame_bytes(launch_protocol::FrameType type, std::string_view payload) {
  return launch_protocol::typed_frame_header(type, payload.size()) + std::string(payload);
}

std::string inner_hello() {
  return frame_bytes(launch_protocol::FrameType::Greeting, R"({"version":4,"build":"0.0.4"})");
}
std::string inner_data(std::string_view bytes) { return frame_bytes(launch_protocol::FrameType::Data, bytes); }
std::string inner_retired() {
  return frame_bytes(launch_protocol::FrameType::Retirement, R"({"confirmed":true,"error":null})");
}

/// Splits the stream into frames; a broken stream fails the test.
std::vector<Frame> frames_of(const std::string& stream) {
  testing_support::TypedFrames split = testing_support::split_typed_frames(stream);
  if (split.end != stream.size()) ADD_FAILURE() << "a frame is cut off at byte " << split.end;
  return std::move(split.frames);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

/// Whether `pid` is gone or a zombie within 5 s.
bool ended_within_deadline(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

/// Waits up to 10 s for `path` to hold a whole line (a pid written by a script).
pid_t wait_for_pid(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no pid was written to " << path << " within 10 s";
  return -1;
}

/// Shut until opened, once, from any thread.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

/// This process's standard input replaced, for one test, by a pipe whose
/// write end it holds: a report that waits for room watches descriptor 0
/// for its caller's hang-up, and must find a caller that is still there
/// whatever the test runner left on it.
class CallerStillThere {
 public:
  CallerStillThere() : saved_(::dup(STDIN_FILENO)) { ::dup2(input_.read_end.get(), STDIN_FILENO); }
  ~CallerStillThere() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  CallerStillThere(const CallerStillThere&) = delete;
  CallerStillThere& operator=(const CallerStillThere&) = delete;

 private:
  Pipe input_;
  int saved_;
};

// ---- a backend whose target is nothing but a record of calls

struct Calls {
  std::mutex mutex;
  std::vector<std::string> names;
  void add(std::string name) {
    std::lock_guard lock(mutex);
    names.push_back(std::move(name));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return names;
  }
};

class FakeBackend final : public ContainerBackend {
 public:
  FakeBackend(std::shared_ptr<Calls> calls, std::string transport_script)
      : calls_(std::move(calls)), script_(std::move(transport_script)) {}

  /// Creation runs this command through the backend command runner (so a
  /// cancellation ends it) and fails with `create_error` when it is set.
  std::optional<std::string> create_script;
  std::optional<std::string> create_error;
  Result<void> retire_result;
  /// Runs when the retirement starts: the transport's threads are done.
  std::function<void()> on_retire;

  std::string_view label() const override { return "Docker"; }
  std::chrono::milliseconds retirement_wait() const override { return 15s; }
  Result<void> create(const process::CancellationPipe& cancellation) override {
    calls_->add("create");
    if (create_script) {
      tarvick::process::Command command("/bin/sh");
      command.arg("-c").arg(*create_script);
      auto ran = process::run_cli(std::move(command), cancellation, std::nullopt, process::CliOutput::Capture);
      if (!ran) return std::unexpected(ran.error());
    }
    if (create_error) return fail(*create_error);
    return {};
  }
  launch_protocol::Hello greeting() const override {
    launch_protocol::Hello hello;
    hello.container_id = "c0ffee";
    return hello;
  }
  tarvick::process::Command transport_command() const override {
    tarvick::process::Command command("/bin/sh");
    command.arg("-c").arg(script_);
    return command;
  }
  Result<void> retire() override {
    calls_->add("retire");
    if (on_retire) on_retire();
    return retire_result;
  }
  void release() override { calls_->add("release"); }

 private:
  std::shared_ptr<Calls> calls_;
  std::string script_;
};

launch_protocol::Bootstrap bootstrap() {
  launch_protocol::Bootstrap b;
  b.workspace = "/work";
  return b;
}

/// The signals that end an owner: a stop, an interrupt, and the hang-up of
/// a closed terminal or a lost SSH connection.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

/// One owner loop over pipes: the test holds the server's ends.
class OwnerLoop : public ::testing::Test {
 protected:
  // The ending signals are ignored until a loop installs its handler, so a
  // signal the loop fails to handle leaves a loop that does not end, which
  // fails the test, instead of ending the test binary.
  void SetUp() override {
    previous_ = std::signal(SIGPIPE, SIG_IGN);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ending_previous_[i] = std::signal(kEndingSignals[i], SIG_IGN);
    }
  }
  void TearDown() override {
    std::signal(SIGPIPE, previous_);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) std::signal(kEndingSignals[i], ending_previous_[i]);
  }

  std::filesystem::path dir() const { return std::filesystem::path(scratch_.path()); }

  /// Starts the loop on a thread of its own, and a reader of its stream.
  /// A lagging reader leaves the stream, a 4 KiB pipe, alone until the
  /// retirement starts (the reader lags behind the output until then), and
  /// for `pause` after that.
  void start(std::unique_ptr<FakeBackend> backend, bool lagging_reader = false, std::chrono::milliseconds pause = 0ms) {
    input_ = std::make_shared<Pipe>();
    output_ = std::make_shared<Pipe>();
    collected_ = std::make_shared<Collected>();
    auto gate = gate_ = std::make_shared<Gate>();
    if (lagging_reader) {
      ASSERT_EQ(::fcntl(output_->write_end.get(), F_SETPIPE_SZ, 4096), 4096);
      backend->on_retire = [gate] { gate->open(); };
    } else {
      gate->open();
    }
    reader_ = std::thread([out = output_, collected = collected_, gate, pause] {
      gate->wait();
      std::this_thread::sleep_for(pause);
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(out->read_end.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        {
          std::lock_guard lock(collected->mutex);
          collected->bytes.append(buffer, static_cast<std::size_t>(n));
        }
        collected->grew.notify_all();
      }
    });
    std::shared_ptr<FakeBackend> held(std::move(backend));
    loop_.emplace([held, in = input_, out = output_] {
      return run_owner_loop(*held, bootstrap(), OwnerStreams{in->read_end.get(), out->write_end.get()});
    });
  }

  /// Waits (10 s at most) until the stream holds `frames` whole frames.
  /// Waits until the stream holds `frames` whole frames; a frame still
  /// arriving is not a broken stream yet.
  void wait_for_frames(std::size_t frames) {
    std::unique_lock lock(collected_->mutex);
    const bool held = collected_->grew.wait_for(lock, 10s, [&] {
      return testing_support::split_typed_frames(collected_->bytes).frames.size() >= frames;
    });
    if (!held) FAIL() << "the owner's stream did not hold " << frames << " frames within 10 s";
  }

  void close_input() { input_->write_end.reset(); }
  void input_write(std::string_view bytes) { input_->write(bytes); }

  /// The loop's result and everything it wrote.
  std::pair<Result<void>, std::vector<Frame>> finish() {
    auto result = loop_->finish(30s, "the owner loop");
    gate_->open();  // a loop that never retired leaves nothing to lag behind
    output_->write_end.reset();
    input_->write_end.reset();
    reader_.join();
    if (!result) return {fail("the loop did not end"), {}};
    return {*result, frames_of(collected_->bytes)};
  }

  testing_support::ScratchDirectory scratch_;

 private:
  struct Collected {
    std::mutex mutex;
    std::condition_variable grew;
    std::string bytes;
  };
  void (*previous_)(int) = SIG_DFL;
  void (*ending_previous_[std::size(kEndingSignals)])(int) = {};
  std::shared_ptr<Pipe> input_;
  std::shared_ptr<Pipe> output_;
  std::shared_ptr<Collected> collected_;
  std::shared_ptr<Gate> gate_;
  std::thread reader_;
  std::optional<BoundedTask<Result<void>>> loop_;
};

constexpr int kGreeting = 1;
constexpr int kData = 2;
constexpr int kRetirement = 3;

TEST(JoinErrors, ContentOfTheReport) {
  struct Case {
    std::optional<std::string> first;
    Result<void> retirement;
    bool confirmed;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::nullopt, {}, true, std::nullopt},
      {"transport failed", {}, true, "transport failed"},
      {std::nullopt, fail("retirement failed"), false, "retirement failed"},
      {"transport failed", fail("retirement failed"), false, "transport failed; retirement failed"},
  };
  for (const Case& c : cases) {
    const launch_protocol::Retired report = join_errors(c.first, c.retirement);
    EXPECT_EQ(report.confirmed, c.confirmed);
    EXPECT_EQ(report.error, c.error);
  }
}

TEST_F(OwnerLoop, NormalSessionGreetsWithTheIdentityPassesTheOutputAndRetires) {
  auto calls = std::make_shared<Calls>();
  const std::string big(65536, 'z');
  write_file(dir() / "frames", inner_hello() + inner_data("abc") + inner_data(big) + inner_data("") +
                                   inner_data("tail") + inner_retired());
  auto frame = launch_protocol::encode_bootstrap_frame(bootstrap());
  ASSERT_TRUE(frame);
  // The launcher stand-in keeps the bootstrap and the server's first input,
  // then answers with its stream.
  const std::string script = "head -c " + std::to_string(frame->size()) + " > " + quoted(dir() / "bootstrap") +
                             "; head -c 5 > " + quoted(dir() / "input") + "; cat " + quoted(dir() / "frames");
  start(std::make_unique<FakeBackend>(calls, script));
  input_write("hello");
  auto [result, frames] = finish();

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(read_file(dir() / "bootstrap"), *frame);
  EXPECT_EQ(read_file(dir() / "input"), "hello");
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().type, kGreeting);
  EXPECT_EQ(frames.front().payload, R"({"version":4,"build":"0.0.4","container_id":"c0ffee"})");
  std::string output;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].type, kData);
    EXPECT_LE(frames[i].payload.size(), 65536u);
    output += frames[i].payload;
  }
  EXPECT_EQ(output, "abc" + big + "tail");
  EXPECT_EQ(frames.back().type, kRetirement);
  EXPECT_EQ(frames.back().payload, R"({"confirmed":true,"error":null})");
  EXPECT_EQ(calls->get(), (std::vector<std::string>{"create", "retire", "release"}));
}

// The runner's repository ledger reaches the server as the launcher framed
// it: after the owner's greeting, ahead of the output, whole.
TEST_F(OwnerLoop, TheRunnersRepositoryLedgerIsPassedOnAheadOfTheOutput) {
  auto calls = std::make_shared<Calls>();
  const std::string big(65536 + 3, 'l');
  const auto ledger_frame = [](std::string_view text) {
    return frame_bytes(launch_protocol::FrameType::RepositoryLedger, text);
  };
  write_file(dir() / "frames", inner_hello() + ledger_frame(big.substr(0, 65536)) + ledger_frame(big.substr(65536)) +
                                   ledger_frame("") + inner_data("out") + inner_retired());
  start(std::make_unique<FakeBackend>(calls, "cat " + quoted(dir() / "frames")));
  auto [result, frames] = finish();
  ASSERT_TRUE(result) << result.error().message();
  std::vector<int> types;
  std::string ledger;
  for (const Frame& frame : frames) {
    types.push_back(frame.type);
    if (frame.type == 4) ledger += frame.payload;
  }
  EXPECT_EQ(types, (std::vector<int>{kGreeting, 4, 4, 4, kData, kRetirement})) << frames.back().payload;
  EXPECT_EQ(ledger, big);
}

TEST_F(OwnerLoop, PlainTextBeforeAnyFrameIsRefusedAndTheTargetStillRetired) {
  auto calls = std::make_shared<Calls>();
  start(std::make_unique<FakeBackend>(calls, "echo 'docker: Error response from daemon: no such container'"));
  auto [result, frames] = finish();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(frames.size(), 1u) << "the owner greeted although the stream was not a launch stream";
  EXPECT_EQ(frames[0].type, kRetirement);
  EXPECT_EQ(frames[0].payload,
            R"({"confirmed":true,"error":"unexpected stdout in Docker launch protocol: docker: Error response )"
            R"(from daemon: no such container\n"})");
  EXPECT_EQ(calls->get(), (std::vector<std::string>{"create", "retire", "release"}));
}

// The server closing the owner's input and each ending signal to the owner
// end a running session alike: the transport's process group is killed, the
// target retired, and the report carries the cut stream's error.
TEST_F(OwnerLoop, InputClosedOrSignalKillsTheTransportGroupAndRetires) {
  struct Stop {
    const char* name;
    int signal_number;  // 0: the server closes the input
  };
  const Stop stops[] = {{"input closed", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    auto calls = std::make_shared<Calls>();
    std::filesystem::remove(dir() / "transport");
    std::filesystem::remove(dir() / "grandchild");
    write_file(dir() / "hello", inner_hello() + inner_data("ready"));
    const std::string script = "echo $$ > " + quoted(dir() / "transport") + "; sleep 300 & echo $! > " +
                               quoted(dir() / "grandchild") + "; cat " + quoted(dir() / "hello") + "; wait";
    start(std::make_unique<FakeBackend>(calls, script));
    wait_for_frames(2);
    const pid_t transport = wait_for_pid(dir() / "transport");
    const pid_t grandchild = wait_for_pid(dir() / "grandchild");
    if (stop.signal_number == 0) {
      close_input();
    } else {
      ::kill(::getpid(), stop.signal_number);
      ::kill(::getpid(), stop.signal_number);  // a second signal changes nothing
    }
    auto [result, frames] = finish();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, kGreeting);
    EXPECT_EQ(frames[1].payload, "ready");
    EXPECT_EQ(frames[2].type, kRetirement);
    EXPECT_EQ(frames[2].payload,
              R"({"confirmed":true,"error":"Docker launch stream ended before confirmed retirement: failed to )"
              R"(fill whole buffer"})");
    EXPECT_TRUE(ended_within_deadline(transport));
    EXPECT_TRUE(ended_within_deadline(grandchild)) << "the transport's process group was not killed";
    EXPECT_EQ(calls->get(), (std::vector<std::string>{"create", "retire", "release"}));
  }
}

// The server lags behind heavy output, so the owner's stream is full when a
// signal or the closed input ends the session: the run's cancellation cuts
// the re-framer's 65,536-byte data frame. The report must still be read
// whole after it, not as the rest of the cut frame's payload, also when the
// server stays behind for seconds more: the cut frame's end and the report
// get the kind's retirement wait.
TEST_F(OwnerLoop, RetirementReportNeverFollowsACutFrame) {
  enum class Stop { InputClosed, Signal };
  struct Case {
    Stop stop;
    std::chrono::milliseconds reader_pause;
  };
  CallerStillThere caller;
  std::string output(launch_protocol::kMaxTypedFrame, '\0');
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<char>('a' + i % 26);
  write_file(dir() / "frames", inner_hello() + inner_data(output));
  for (const Case& c : {Case{Stop::InputClosed, 0ms}, Case{Stop::Signal, 0ms}, Case{Stop::InputClosed, 3000ms}}) {
    const Stop stop = c.stop;
    SCOPED_TRACE(std::string(stop == Stop::Signal ? "signal" : "input closed") + ", reader paused " +
                 std::to_string(c.reader_pause.count()) + " ms");
    auto calls = std::make_shared<Calls>();
    std::filesystem::remove(dir() / "written");
    // Everything the launcher stand-in wrote is with the re-framer or in
    // its pipe once it says so.
    const std::string script =
        "cat " + quoted(dir() / "frames") + "; echo $$ > " + quoted(dir() / "written") + "; exec sleep 300";
    start(std::make_unique<FakeBackend>(calls, script), true, c.reader_pause);
    ASSERT_GT(wait_for_pid(dir() / "written"), 0);
    if (stop == Stop::InputClosed) {
      close_input();
    } else {
      ::kill(::getpid(), SIGTERM);
    }
    auto [result, frames] = finish();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, kGreeting);
    EXPECT_EQ(frames[1].type, kData);
    EXPECT_TRUE(frames[1].payload == output) << "the cut frame was not completed with the runtime's output";
    EXPECT_EQ(frames[2].type, kRetirement);
    EXPECT_EQ(frames[2].payload, R"({"confirmed":true,"error":"target connection closed or transfer cancelled"})");
    EXPECT_EQ(calls->get(), (std::vector<std::string>{"create", "retire", "release"}));
  }
}

TEST_F(OwnerLoop, FailedOrCancelledCreationStillRetires) {
  struct Case {
    const char* name;
    std::optional<std::string> create_script;
    std::optional<std::string> create_error;
    Result<void> retire_result;
    bool close_input;
    std::string unread;  // written to the input just before it closes, never read
    std::string report;
    std::optional<std::string> exit_error;
  };
  const Case cases[] = {
      {"failed, retirement confirmed",
       std::nullopt,
       "Docker command failed with exit status: 1: boom",
       {},
       false,
       "",
       R"({"confirmed":true,"error":"Docker command failed with exit status: 1: boom"})",
       std::nullopt},
      {"failed, retirement unconfirmed", std::nullopt, "Docker command failed with exit status: 1: boom",
       fail("Docker container 'n' (creation ID unavailable) retirement is unconfirmed: empty"), false, "",
       R"({"confirmed":false,"error":"Docker command failed with exit status: 1: boom; Docker container 'n' )"
       R"((creation ID unavailable) retirement is unconfirmed: empty"})",
       "Docker command failed with exit status: 1: boom; Docker container 'n' (creation ID unavailable) "
       "retirement is unconfirmed: empty"},
      {"cancelled by the closed input",
       "exec sleep 300",
       std::nullopt,
       {},
       true,
       "",
       R"({"confirmed":true,"error":"Docker setup cancelled"})",
       std::nullopt},
      // The server ended while relay commands for the runtime were queued:
      // they must not keep the creation going.
      {"cancelled by the input closed with bytes unread",
       "exec sleep 300",
       std::nullopt,
       {},
       true,
       "queued relay command\n",
       R"({"confirmed":true,"error":"Docker setup cancelled"})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<Calls>();
    auto backend = std::make_unique<FakeBackend>(calls, "echo the transport must not run");
    backend->create_script = c.create_script;
    backend->create_error = c.create_error;
    backend->retire_result = c.retire_result;
    start(std::move(backend));
    if (c.close_input) {
      std::this_thread::sleep_for(200ms);
      if (!c.unread.empty()) input_write(c.unread);
      close_input();
    }
    auto [result, frames] = finish();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, kRetirement);
    EXPECT_EQ(frames[0].payload, c.report);
    if (c.exit_error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.exit_error);
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
    EXPECT_EQ(calls->get(), (std::vector<std::string>{"create", "retire", "release"}));
  }
}

TEST_F(OwnerLoop, TransportThatCannotStartOrFailsIsReported) {
  struct Case {
    const char* name;
    std::string script;
    std::string report;
  };
  write_file(dir() / "retired",
             inner_hello() + inner_data("x") +
                 frame_bytes(launch_protocol::FrameType::Retirement, R"({"confirmed":true,"error":"worker failed"})"));
  const Case cases[] = {
      {"nothing written, failure status", "exit 7",
       R"({"confirmed":true,"error":"Docker launch stream ended before confirmed retirement: failed to fill whole )"
       R"(buffer"})"},
      {"the launcher's own error", "cat " + quoted(dir() / "retired"), R"({"confirmed":true,"error":"worker failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<Calls>();
    start(std::make_unique<FakeBackend>(calls, c.script));
    auto [result, frames] = finish();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, kRetirement);
    EXPECT_EQ(frames.back().payload, c.report);
  }
}

}  // namespace
}  // namespace tarvick::target_owner
