// Benchmarks of the worker relay, run against the staged `tarvick`:
//
//   relay_bench throughput [MiB]   worker stdout through the relay to a reader
//                                  of events: MB/s and the relay's CPU time;
//                                  then the reader pauses, and the relay's
//                                  memory and CPU use while it waits are shown
//   relay_bench roundtrip [count]  evaluate -> console_output through the
//                                  relay and an echo worker, p50 and p99,
//                                  beside the round trip of a bare pipe, and
//                                  how often the relay's threads went to
//                                  sleep per round trip (each sleep is a
//                                  wake-up later, the part of the latency
//                                  that load on the machine inflates most)
//
// The same program plays the echo worker ("echo-worker") and the bare pipe's
// far end ("echo-pipe").

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process/command.hpp"
#include "common/process/wakeable_pipe_reader.hpp"
#include "protocol/relay_stream.hpp"

namespace {

using namespace tarvick;
using Clock = std::chrono::steady_clock;

std::string staged_tarvick() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/../stage/bin/tarvick";
}

std::string self_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

/// Resident memory of a process in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long value;
      status >> value;
      return value;
    }
  }
  return -1;
}

/// Times the threads of a process gave up the processor to wait, so far.
long voluntary_switches(pid_t pid) {
  long total = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    std::string key;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:") {
        long value;
        status >> value;
        total += value;
      }
    }
  }
  return total;
}

/// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t after = text.rfind(')');
  std::vector<std::string> fields;
  std::size_t at = after + 2;
  while (at < text.size()) {
    std::size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // utime and stime are fields 14 and 15 of the file, 12 and 13 after the name.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

process::Child start_relay(const std::vector<std::string>& worker) {
  process::Command command(staged_tarvick());
  command.arg("worker-relay");
  for (const std::string& w : worker) command.arg(w);
  command.stdin_mode = command.stdout_mode = process::Stdio::Pipe;
  auto child = process::spawn(command);
  if (!child) die("cannot start the relay: " + child.error().message());
  return std::move(*child);
}

int throughput(long mib) {
  std::string produce = "yes 'The quick brown fox jumps over the lazy dog; 3.14159 2.71828 1.41421' | head -c " +
                        std::to_string(mib << 20);
  process::Child relay = start_relay({"sh", "-c", produce});
  int never[2];
  if (pipe(never) != 0) die("pipe");
  protocol::EventStream events(
      std::make_unique<process::WakeablePipeReader>(std::move(relay.stdout_pipe), never[0]));

  auto read_some = [&](std::size_t bytes_wanted, std::size_t& data_bytes) {
    while (data_bytes < bytes_wanted) {
      auto frame = protocol::read_event_frame(events);
      if (!frame) die(frame.error().message());
      if (!*frame) return false;
      if (auto* out = (*frame)->get_if<protocol::Stdout>()) data_bytes += out->data.size();
    }
    return true;
  };

  // First a pause: the reader stops while the worker keeps writing.
  std::size_t data = 0;
  read_some(1 << 20, data);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu_before = cpu_seconds(relay.pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double paused_cpu = cpu_seconds(relay.pid) - cpu_before;
  long paused_rss = rss_kib(relay.pid);

  auto start = Clock::now();
  double cpu_start = cpu_seconds(relay.pid);
  std::size_t measured_from = data;
  read_some(static_cast<std::size_t>(mib) << 20, data);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double relay_cpu = cpu_seconds(relay.pid) - cpu_start;
  std::size_t moved = data - measured_from;
  relay.stdin_pipe.reset();
  std::size_t rest = 0;
  read_some(SIZE_MAX, rest);
  int status;
  waitpid(relay.pid, &status, 0);

  std::printf("worker stdout through the relay: %.0f MB/s (%.1f MiB in %.2f s), relay CPU %.2f s (%.0f%% of one core)\n",
              static_cast<double>(moved) / elapsed / 1e6, static_cast<double>(moved) / (1 << 20), elapsed, relay_cpu,
              100 * relay_cpu / elapsed);
  std::printf("reader paused: relay resident memory %.1f MiB, relay CPU %.3f s over 2 s\n",
              static_cast<double>(paused_rss) / 1024, paused_cpu);
  return 0;
}

/// Echo worker: answers every sideband line with a console_output.
int echo_worker() {
  int in = std::atoi(std::getenv("TARVICK_SIDEBAND_READ_FD"));
  int out = std::atoi(std::getenv("TARVICK_SIDEBAND_WRITE_FD"));
  FILE* input = fdopen(in, "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  const std::string reply = "{\"kind\":\"console_output\",\"data\":\"[1] 2\\n\"}\n";
  while (getline(&line, &capacity, input) > 0) {
    if (std::string_view(line).find("\"shutdown\"") != std::string_view::npos) break;
    if (write(out, reply.data(), reply.size()) < 0) break;
  }
  return 0;
}

/// Bare pipe's far end: every line read is written back.
int echo_pipe() {
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, stdin)) > 0) {
    if (write(1, line, static_cast<std::size_t>(n)) < 0) break;
  }
  return 0;
}

struct Percentiles {
  double p50, p99;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

int roundtrip(int count) {
  const std::string evaluate = "{\"kind\":\"evaluate\",\"language\":\"r\",\"source\":\"1 + 1\"}\n";
  std::vector<double> through_relay, bare;

  process::Child relay = start_relay({self_path(), "echo-worker"});
  int never[2];
  if (pipe(never) != 0) die("pipe");
  protocol::EventStream events(
      std::make_unique<process::WakeablePipeReader>(std::move(relay.stdout_pipe), never[0]));
  // The command goes out as the server writes it.
  const protocol::RelayCommand command(protocol::Evaluate{protocol::Language::R, "1 + 1"});
  long switches_before = 0;
  for (int i = 0; i < count; ++i) {
    if (i == 1) switches_before = voluntary_switches(relay.pid);  // start-up done
    auto start = Clock::now();
    if (!protocol::write_command_frame(relay.stdin_pipe.get(), command)) die("write");
    for (;;) {
      auto frame = protocol::read_event_frame(events);
      if (!frame || !*frame) die("relay ended");
      if ((*frame)->holds<protocol::ConsoleOutput>()) break;
    }
    through_relay.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  double sleeps = static_cast<double>(voluntary_switches(relay.pid) - switches_before) / (count - 1);
  relay.stdin_pipe.reset();
  while (true) {
    auto frame = protocol::read_event_frame(events);
    if (!frame || !*frame) break;
  }
  waitpid(relay.pid, nullptr, 0);

  process::Command peer(self_path());
  peer.arg("echo-pipe");
  peer.stdin_mode = peer.stdout_mode = process::Stdio::Pipe;
  auto child = process::spawn(peer);
  if (!child) die(child.error().message());
  FILE* back = fdopen(child->stdout_pipe.release(), "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (write(child->stdin_pipe.get(), evaluate.data(), evaluate.size()) < 0) die("write");
    if (getline(&line, &capacity, back) <= 0) die("echo ended");
    bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  child->stdin_pipe.reset();
  waitpid(child->pid, nullptr, 0);

  Percentiles r = percentiles(through_relay), b = percentiles(bare);
  std::printf("round trip through the relay: p50 %.1f us, p99 %.1f us (%d calls); relay threads slept %.2f times "
              "a round trip\n",
              r.p50, r.p99, count, sleeps);
  std::printf("round trip of a bare pipe:    p50 %.1f us, p99 %.1f us; relay p50 is %.1fx\n", b.p50, b.p99,
              r.p50 / b.p50);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput") return throughput(argc > 2 ? std::atol(argv[2]) : 512);
  if (mode == "roundtrip") return roundtrip(argc > 2 ? std::atoi(argv[2]) : 5000);
  if (mode == "echo-worker") return echo_worker();
  if (mode == "echo-pipe") return echo_pipe();
  std::fprintf(stderr, "usage: relay_bench throughput [MiB] | roundtrip [count]\n");
  return 2;
}
