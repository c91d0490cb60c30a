// Benchmark of the worker output tape:
//
//   output_tape_bench [MiB] [lines|long-line|multibyte]
//
// pushes worker output (1024 MiB by default) through one tape in 64 KiB
// byte chunks, as the event dispatcher does, then takes and renders the
// reply. Prints the throughput and the resident memory at the start, while
// the output flows, and at its peak: what the tape holds must not grow with
// the output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "output_stream.hpp"
#include "output/preview.hpp"
#include "output/worker_output.hpp"

namespace {

using namespace tarvick::output;
using Clock = std::chrono::steady_clock;
using tarvick::bench::kChunkSize;
using tarvick::bench::make_stream;
using tarvick::bench::status_kib;

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  std::string kind = argc > 2 ? argv[2] : "lines";
  if (mib <= 0 || (kind != "lines" && kind != "long-line" && kind != "multibyte")) {
    std::fprintf(stderr, "usage: output_tape_bench [MiB] [lines|long-line|multibyte]\n");
    return 2;
  }
  tarvick::bench::Chunks source(make_stream(kind));
  auto next_chunk = [&] { return source.next(); };
  const long chunks = mib * 1024 * 1024 / static_cast<long>(kChunkSize);
  auto output = new_worker_output();

  // Warm up so the allocator's steady state is the baseline.
  for (int i = 0; i < 16; ++i) append_worker_bytes(*output, Stream::Stdout, next_chunk());
  (void)take_output(*output);
  const long start_kib = status_kib("VmRSS:");

  long highest_rss = start_kib;
  auto began = Clock::now();
  for (long i = 0; i < chunks; ++i) {
    // Now and then the other stream, as warnings interleave with output.
    append_worker_bytes(*output, i % 64 == 63 ? Stream::Stderr : Stream::Stdout, next_chunk());
    if ((i & 1023) == 0) highest_rss = std::max(highest_rss, status_kib("VmRSS:"));
  }
  double push_seconds = std::chrono::duration<double>(Clock::now() - began).count();

  auto render_began = Clock::now();
  Response reply = flush_and_take_output(*output);
  std::vector<ContentItem> items = preview::render_bounded(reply.preview);
  double render_ms = std::chrono::duration<double, std::milli>(Clock::now() - render_began).count();
  std::size_t text = 0;
  for (const ContentItem& item : items) {
    if (auto* t = std::get_if<TextContent>(&item)) text += t->text.size();
  }
  highest_rss = std::max(highest_rss, status_kib("VmRSS:"));

  double bytes = static_cast<double>(chunks) * static_cast<double>(kChunkSize);
  std::printf("output: %s, %.0f MiB in %ld chunks of %zu bytes\n", kind.c_str(), bytes / (1024 * 1024), chunks,
              kChunkSize);
  std::printf("push: %.2f s, %.0f MB/s\n", push_seconds, bytes / push_seconds / 1e6);
  std::printf("take and render: %.3f ms, %zu bytes of text\n", render_ms, text);
  std::printf("resident: %ld KiB at start, highest %ld KiB while pushing (+%ld KiB), peak of process %ld KiB\n",
              start_kib, highest_rss, highest_rss - start_kib, status_kib("VmHWM:"));
  return text <= 8192 ? 0 : 1;
}
