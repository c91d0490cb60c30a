// The launcher's byte path on its own, beside a bare pipe to the same
// program: what framing and forwarding cost, without R in the way.
//
//   launcher_frames_bench [MiB, default 1024] [round trips, default 5000]
//
// output:    MiB from `head -c` through the launcher's output framer (data
//            frames on its standard output), beside `head -c` writing to a
//            pipe directly: MB/s
// input:     MiB written to the launcher's standard input and forwarded to
//            `head -c N >/dev/null`, beside writing to that program's pipe
//            directly: MB/s
// roundtrip: 64 bytes to `cat` through the launcher and back as a data
//            frame, beside `cat` on two bare pipes: p50 and p99
//
// The launcher part runs in a forked child whose standard input and output
// are this program's pipes, as in a target.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process/command.hpp"
#include "launcher/runtime_spawn.hpp"

namespace {

using namespace tarvick;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct Running {
  pid_t pid = -1;
  int input = -1;   // the program's standard input
  int output = -1;  // the program's standard output
};

process::Command shell(const std::string& script) {
  process::Command command("/bin/sh");
  command.arg("-c").arg(script);
  return command;
}

/// The launcher's runtime loop in a child, `script` as its runtime.
Running start_launcher(const std::string& script) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe2");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // As the program does: a write to a closed pipe fails with EPIPE instead.
    ::signal(SIGPIPE, SIG_IGN);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // This program's ends would keep the launcher's input from ever ending.
    ::close(in[1]);
    ::close(out[0]);
    bool confirmed = true;
    launch_protocol::UnfinishedFrame unfinished;
    auto run =
        launcher::spawn_runtime(shell(script), true, false, std::nullopt, confirmed, unfinished, "SSH");
    ::_exit(run ? 0 : 1);
  }
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

/// The same program on bare pipes.
Running start_bare(const std::string& script) {
  process::Command command = shell(script);
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  auto child = process::spawn(command);
  if (!child) die("spawn");
  return {child->pid, child->stdin_pipe.release(), child->stdout_pipe.release()};
}

void finish(Running& running) {
  if (running.input >= 0) ::close(running.input);
  if (running.output >= 0) ::close(running.output);
  int status = 0;
  ::waitpid(running.pid, &status, 0);
}

/// Reads everything; with `framed`, checks the frame headers on the way and
/// counts payload bytes only.
std::uint64_t drain(int fd, bool framed) {
  std::vector<char> buffer(1 << 20);
  std::uint64_t payload = 0;
  std::uint64_t header_left = 5;
  std::uint64_t frame_left = 0;
  unsigned char header[5];
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return payload;
    if (!framed) {
      payload += static_cast<std::uint64_t>(n);
      continue;
    }
    for (ssize_t at = 0; at < n;) {
      if (frame_left == 0) {
        header[5 - header_left] = static_cast<unsigned char>(buffer[static_cast<std::size_t>(at++)]);
        if (--header_left == 0) {
          frame_left = (std::uint64_t{header[1]} << 24) | (std::uint64_t{header[2]} << 16) |
                       (std::uint64_t{header[3]} << 8) | header[4];
          header_left = 5;
          if (header[0] != 2 || frame_left > 65536) {
            std::fprintf(stderr, "bad frame\n");
            std::exit(1);
          }
        }
        continue;
      }
      const auto take = std::min<std::uint64_t>(frame_left, static_cast<std::uint64_t>(n - at));
      payload += take;
      frame_left -= take;
      at += static_cast<ssize_t>(take);
    }
  }
}

double output_rate(bool framed, std::uint64_t bytes) {
  const std::string script = "exec head -c " + std::to_string(bytes) + " /dev/zero";
  const auto started = Clock::now();
  Running running = framed ? start_launcher(script) : start_bare(script);
  const std::uint64_t got = drain(running.output, framed);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  finish(running);
  if (got != bytes) {
    std::fprintf(stderr, "output: got %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return static_cast<double>(bytes) / seconds / 1e6;
}

double input_rate(bool framed, std::uint64_t bytes) {
  const std::string script = "exec head -c " + std::to_string(bytes) + " >/dev/null";
  const auto started = Clock::now();
  Running running = framed ? start_launcher(script) : start_bare(script);
  std::vector<char> chunk(1 << 16, 'i');
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto n = std::min<std::uint64_t>(chunk.size(), bytes - sent);
    const ssize_t written = ::write(running.input, chunk.data(), n);
    if (written <= 0) die("write");
    sent += static_cast<std::uint64_t>(written);
  }
  // The runtime exits once it has read everything; the launcher then ends.
  (void)drain(running.output, framed);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  finish(running);
  return static_cast<double>(bytes) / seconds / 1e6;
}

std::pair<double, double> roundtrip(bool framed, int count) {
  Running running = framed ? start_launcher("exec cat") : start_bare("exec cat");
  const std::string message(64, 'r');
  std::vector<double> micros;
  std::vector<char> buffer(4096);
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    if (::write(running.input, message.data(), message.size()) != static_cast<ssize_t>(message.size())) die("write");
    std::size_t want = message.size() + (framed ? 5 : 0);
    while (want > 0) {
      const ssize_t n = ::read(running.output, buffer.data(), want);
      if (n <= 0) die("read");
      want -= static_cast<std::size_t>(n);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  finish(running);
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::uint64_t bytes = mib << 20;
  for (int round = 1; round <= 3; ++round) {
    const double out_bare = output_rate(false, bytes);
    const double out_framed = output_rate(true, bytes);
    const double in_bare = input_rate(false, bytes);
    const double in_framed = input_rate(true, bytes);
    const auto [p50_bare, p99_bare] = roundtrip(false, trips);
    const auto [p50_framed, p99_framed] = roundtrip(true, trips);
    std::printf(
        "round %d: output %.0f MB/s (bare %.0f)  input %.0f MB/s (bare %.0f)  round trip p50 %.1f us p99 %.1f us "
        "(bare %.1f / %.1f)\n",
        round, out_framed, out_bare, in_framed, in_bare, p50_framed, p99_framed, p50_bare, p99_bare);
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average %.1f\n", load[0]);
  return 0;
}
