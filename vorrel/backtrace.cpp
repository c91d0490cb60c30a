/*
 * Turns the native call stack into numbered text lines, or into a fixed phrase when capturing is
 * off or no frames could be read.
 */
#include "vorrel/backtrace.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <string_view>

namespace tarvick::vorrel::error {
namespace {

// The static is initialised on the first call, so later changes to the variable have no effect on
// the running process.
bool capture_enabled() {
  static const bool kEnabled = [] {
    const char* value = std::getenv("TARVICK_BACKTRACE");
    if (value == nullptr) return false;
    std::string_view v(value);
    return v == "1" || v == "full";
  }();
  return kEnabled;
}

}  // namespace

NativeBacktrace NativeBacktrace::capture() {
  if (!capture_enabled()) return disabled();
  void* addresses[128];
  const int count = ::backtrace(addresses, 128);
  if (count <= 0) return unsupported();
  std::vector<std::string> frames;
  // The symbol array is one malloc block that holds its strings too, so they are copied before the
  // single free. If it is null, the state is still Captured and text() is empty.
  if (char** symbols = ::backtrace_symbols(addresses, count)) {
    for (int i = 0; i < count; ++i) frames.emplace_back(symbols[i]);
    std::free(symbols);
  }
  return NativeBacktrace(State::Captured, std::move(frames));
}

std::string NativeBacktrace::text() const {
  switch (state_) {
    case State::Unsupported:
      return "unsupported backtrace";
    case State::Disabled:
      return "disabled backtrace";
    case State::Captured:
      break;
  }
  std::string out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (i != 0) out += '\n';
    out += std::to_string(i) + ": " + frames_[i];
  }
  return out;
}

}  // namespace tarvick::vorrel::error
