// Throughput of the relay event path: writing and reading `console_output`
// events that carry 8 KiB of console text, the form every byte of output a
// user sees takes between relay and server.
//
//   relay_event_codec_bench [seconds per measurement, default 1]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/messages.hpp"

namespace {

using namespace tarvick::protocol;
using Clock = std::chrono::steady_clock;

/// Console text as R prints it: lines of mixed width, a few quotes, tabs and
/// non-ASCII characters, 8 KiB in all.
std::string console_text() {
  std::string text;
  int row = 0;
  while (text.size() < 8192) {
    text += "[" + std::to_string(++row) + "] \"value\"\t3.14159 2.71828 \xc3\xa9t\xc3\xa9 1.41421 1.73205\n";
  }
  text.resize(8192);
  // Do not end inside a multi-byte character.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

template <class Fn>
double megabytes_per_second(double seconds, std::size_t bytes_per_call, Fn fn) {
  std::size_t calls = 0;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    for (int i = 0; i < 64; ++i) fn();
    calls += 64;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(calls * bytes_per_call) / elapsed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string text = console_text();
  const RelayEvent event(ConsoleOutput{text});
  const std::string line = write_message(event);

  std::size_t sink = 0;
  double write_rate = megabytes_per_second(seconds, text.size(), [&] { sink += write_message(event).size(); });
  double read_rate = megabytes_per_second(seconds, text.size(), [&] {
    auto back = read_relay_event(line);
    if (!back) std::abort();
    sink += back->get_if<ConsoleOutput>()->data.size();
  });

  std::printf("relay event with %zu bytes of console text (%zu bytes on the wire)\n", text.size(), line.size());
  std::printf("write: %.0f MB/s of console text\n", write_rate);
  std::printf("read:  %.0f MB/s of console text\n", read_rate);
  return sink == 0 ? 1 : 0;
}
