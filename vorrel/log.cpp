/*
 * Filters log records by level and hands those that pass to one process-wide sink.
 */
#include "vorrel/log.hpp"

#include <atomic>
#include <mutex>

namespace tarvick::vorrel::log {
namespace {

std::atomic<int> max_level{static_cast<int>(Level::Off)};
std::mutex sink_mutex;
Sink& sink() {
  static Sink installed;
  return installed;
}

}  // namespace

void set_destination(Sink new_sink, Level level) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(new_sink);
  max_level.store(static_cast<int>(level));
}

bool enabled(Level level) {
  // A larger number is more verbose: with Warning (2) set, Error (1) passes and Info (3) does not.
  return level != Level::Off && static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, const std::function<std::string()>& message) {
  if (!enabled(level)) return;
  // Formatted before locking, so `message` may itself log; the sink runs under the non-recursive
  // mutex and must not.
  std::string text = message();
  std::lock_guard lock(sink_mutex);
  if (sink()) sink()(level, target, text);
}

void write(Level level, std::string_view target, std::string_view message) {
  write(level, target, [message] { return std::string(message); });
}

}  // namespace tarvick::vorrel::log
