// Reading JSON lines made of many short escaped strings, the shape of a
// command that carries many requirement texts: throughput, and the memory
// one read takes beside the line (every allocation is counted, and the
// largest amount live at once is kept).
//
//   json_read_bench [seconds per measurement, default 1]

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "common/json/reader.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(void* p) {
  std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) live_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

std::string escaped_line(std::size_t strings) {
  std::string text = "{\"kind\":\"prepare_python\",\"texts\":[";
  for (std::size_t i = 0; i < strings; ++i) text += i == 0 ? R"("a\nb")" : R"(,"a\nb")";
  text += "]}";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::size_t sink = 0;
  for (std::size_t strings : {200u, 20000u, 150000u, 2000000u}) {
    const std::string line = escaped_line(strings);
    std::size_t reads = 0;
    std::size_t base = live_bytes.load();
    peak_bytes = base;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration<double>(seconds);
    do {
      auto value = tarvick::json::parse(line);
      if (!value) std::abort();
      sink += value->as_object().size();
      ++reads;
    } while (Clock::now() < deadline);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = static_cast<double>(reads * line.size()) / elapsed / 1e6;
    double memory = static_cast<double>(peak_bytes.load() - base) / static_cast<double>(line.size());
    std::printf("%8zu escaped strings, line %9zu bytes: %6.0f MB/s, peak memory of one read %.1f times the line\n",
                strings, line.size(), rate, memory);
  }
  return sink == 0 ? 1 : 0;
}
