// Benchmark of a cell's raw log as the session recorder creates it:
//
//   transcript_cell_log_bench [MiB] [directory]
//
// records one call in a new project directory (under the given directory,
// /tmp by default), creates the call's cell log, installs it on an output
// tape and pushes worker text (1024 MiB by default) through the tape in
// 64 KiB chunks, as the event dispatcher does. Prints the throughput and the
// resident memory, then checks the log's size and content against what was
// pushed (by hash) and removes the project directory.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "output_stream.hpp"
#include "transcript/recorder.hpp"
#include "output/worker_output.hpp"

namespace {

using namespace tarvick;
using namespace tarvick::output;
using Clock = std::chrono::steady_clock;
using tarvick::bench::kChunkSize;
using tarvick::bench::status_kib;

/// FNV-1a, 64 bits: enough to tell a changed or misplaced byte.
struct Hash {
  std::uint64_t value = 1469598103934665603ull;
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) value = (value ^ c) * 1099511628211ull;
  }
};

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  std::string parent = argc > 2 ? argv[2] : "/tmp";
  // Up to the retention limit, so that the whole stream is in the log.
  if (mib <= 0 || mib > 1024) {
    std::fprintf(stderr, "usage: transcript_cell_log_bench [MiB, at most 1024] [directory]\n");
    return 2;
  }
  std::string pattern = parent + "/tarvick-cell-log-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string project = pattern;

  tarvick::bench::Chunks source(tarvick::bench::make_stream("lines"));
  auto next_chunk = [&] { return source.next(); };
  const long chunks = mib * 1024 * 1024 / static_cast<long>(kChunkSize);

  auto recorder = transcript::TranscriptRecorder::create(project, false, std::nullopt);
  json::Object params;
  params.push_back(json::Member{json::String::owned("name"), json::Value::string("send")});
  transcript::Call call = recorder->record_tool_call(json::Value(std::uint64_t{1}), {}, json::Value(std::move(params)));
  auto log = recorder->create_cell_log(call.id().value_or(1));
  if (!log || !*log) {
    std::fprintf(stderr, "cell log not created: %s\n", log ? "recording is off" : log.error().message().c_str());
    return 1;
  }
  const std::string path = *recorder->session_directory() + "/outputs/call-000001.log";
  auto output = new_worker_output();
  (void)open_cell_output(*output, std::move(**log), false);

  const long start_kib = status_kib("VmRSS:");
  long highest_rss = start_kib;
  auto began = Clock::now();
  for (long i = 0; i < chunks; ++i) {
    append_worker_text(*output, Stream::Stdout, next_chunk());
    if ((i & 1023) == 0) highest_rss = std::max(highest_rss, status_kib("VmRSS:"));
  }
  (void)seal_cell_output(*output);
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  highest_rss = std::max(highest_rss, status_kib("VmRSS:"));

  // What was pushed, hashed again from the same chunk sequence.
  Hash sent;
  source.restart();
  for (long i = 0; i < chunks; ++i) sent.add(next_chunk());
  Hash kept;
  std::uintmax_t size = std::filesystem::file_size(path);
  {
    std::ifstream in(path, std::ios::binary);
    std::string buffer(1 << 20, '\0');
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      kept.add(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
  }

  double bytes = static_cast<double>(chunks) * static_cast<double>(kChunkSize);
  bool exact = size == static_cast<std::uintmax_t>(bytes) && kept.value == sent.value;
  std::printf("cell log: %.0f MiB in %ld chunks of %zu bytes to %s\n", bytes / (1024 * 1024), chunks, kChunkSize,
              path.c_str());
  std::printf("push: %.2f s, %.0f MB/s\n", seconds, bytes / seconds / 1e6);
  std::printf("log: %ju bytes, hash %016jx, pushed hash %016jx: %s\n", size, static_cast<std::uintmax_t>(kept.value),
              static_cast<std::uintmax_t>(sent.value), exact ? "exact" : "DIFFERENT");
  std::printf("resident: %ld KiB at start, highest %ld KiB while pushing (+%ld KiB), peak of process %ld KiB\n",
              start_kib, highest_rss, highest_rss - start_kib, status_kib("VmHWM:"));
  std::filesystem::remove_all(project);
  return exact ? 0 : 1;
}
