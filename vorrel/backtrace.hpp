#pragma once
/// A stack trace of the calling native thread, taken when an error value is
/// made, so that a failure deep inside R can be traced to the native caller.

#include <string>
#include <vector>

namespace tarvick::vorrel::error {

class NativeBacktrace {
 public:
  enum class State { Unsupported, Disabled, Captured };

  /// Captures the current stack when capturing is switched on for the process
  /// (environment variable TARVICK_BACKTRACE set to "1" or "full", read once),
  /// else a disabled backtrace.
  static NativeBacktrace capture();
  static NativeBacktrace disabled() { return NativeBacktrace(State::Disabled, {}); }
  static NativeBacktrace unsupported() { return NativeBacktrace(State::Unsupported, {}); }

  State state() const { return state_; }
  /// "unsupported backtrace", "disabled backtrace", or the frames one per line.
  std::string text() const;

 private:
  NativeBacktrace(State state, std::vector<std::string> frames)
      : state_(state), frames_(std::move(frames)) {}
  State state_;
  std::vector<std::string> frames_;
};

}  // namespace tarvick::vorrel::error
