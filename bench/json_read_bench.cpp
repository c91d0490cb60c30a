// Reading protocol lines made of many short escaped strings, a
// `prepare_python` command carrying many requirement texts as the relay
// reads it: throughput, and the memory one read takes beside the line (every
// allocation is counted, and the largest amount live at once is kept). Rates
// are per second of the reading thread's processor time. The page faults of
// one read are shown too: where the allocator hands out fresh memory for
// every read (lists above its mapping threshold), first touches of that
// memory can cost more than the reading itself on a virtual machine.
//
//   json_read_bench [seconds per measurement, default 1] [shape number...]
//
// Without shape numbers every shape is measured; with them only those (from
// 0, in the order printed), which is how one shape is profiled alone.

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "protocol/messages.hpp"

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

/// This thread's processor time, so that other work on the machine does not
/// count against the reader.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

/// `strings` copies of `text` (already in JSON form, quotes included).
std::string escaped_line(std::size_t strings, std::string_view text) {
  std::string line = "{\"kind\":\"prepare_python\",\"packages\":[";
  for (std::size_t i = 0; i < strings; ++i) {
    if (i > 0) line += ',';
    line += text;
  }
  line += "]}";
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::size_t sink = 0;
  std::string long_text = "\"";
  for (int i = 0; i < 50; ++i) long_text += "requirement>=1.0\\n";
  long_text += "\"";
  struct Shape {
    std::size_t strings;
    std::string text;
  } shapes[] = {{200, R"("a\nb")"}, {20000, R"("a\nb")"}, {150000, R"("a\nb")"}, {2000000, R"("a\nb")"},
                {20000, long_text}};
  std::vector<bool> chosen(std::size(shapes), argc <= 2);
  for (int i = 2; i < argc; ++i) {
    std::size_t index = static_cast<std::size_t>(std::atoi(argv[i]));
    if (index < chosen.size()) chosen[index] = true;
  }
  // First with the allocator as it is: a result above its mapping threshold
  // is mapped afresh for every read, so every read pays the first touch of
  // its pages. Then with the allocator told to keep freed memory, which
  // leaves the reader's own cost: whether reading is linear in the line.
  for (bool reused : {false, true}) {
    if (reused) {
      mallopt(M_MMAP_THRESHOLD, 1 << 30);
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    std::printf("%s\n", reused ? "memory kept by the allocator between reads:" : "memory as the allocator gives it:");
    for (std::size_t s = 0; s < std::size(shapes); ++s) {
      if (!chosen[s]) continue;
      const Shape& shape = shapes[s];
      const std::string line = escaped_line(shape.strings, shape.text);
      const std::size_t strings = shape.strings;
      std::size_t reads = 0;
      std::size_t base = live_bytes.load();
      peak_bytes = base;
      const long faults_before = minor_faults();
      const double start = cpu_seconds();
      do {
        auto command = tarvick::protocol::read_relay_command(line);
        if (!command) std::abort();
        sink += command->get_if<tarvick::protocol::PreparePython>()->packages.size();
        ++reads;
      } while (cpu_seconds() - start < seconds);
      double elapsed = cpu_seconds() - start;
      double rate = static_cast<double>(reads * line.size()) / elapsed / 1e6;
      double memory = static_cast<double>(peak_bytes.load() - base) / static_cast<double>(line.size());
      double faults = static_cast<double>(minor_faults() - faults_before) / static_cast<double>(reads);
      std::printf("  %8zu escaped strings of %4zu bytes, line %9zu bytes: %6.0f MB/s, peak memory of one read %.1f "
                  "times the line, %.0f page faults a read\n",
                  strings, shape.text.size(), line.size(), rate, memory, faults);
    }
  }
  return sink == 0 ? 1 : 0;
}
