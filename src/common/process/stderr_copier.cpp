// A started program's standard error: copied on, its end kept for a failure text.

#include "common/process/stderr_copier.hpp"

#include <cerrno>
#include <vector>

#include "common/process/wakeable_pipe_reader.hpp"
#include "common/utf8.hpp"

namespace tarvick::process {

namespace {

constexpr std::string_view kCutMark = "\u2026";

/// `text` without the white space at its end.
std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

void StreamTail::append(std::string_view bytes) {
  if (bytes.size() > capacity_) {
    std::size_t skipped = bytes.size() - capacity_;
    cut_ = bytes[skipped - 1] != '\n';
    bytes_.assign(bytes.substr(skipped));
    return;
  }
  bytes_.append(bytes);
  if (bytes_.size() <= capacity_) return;
  std::size_t dropped = bytes_.size() - capacity_;
  cut_ = bytes_[dropped - 1] != '\n';
  bytes_.erase(0, dropped);
}

std::string StreamTail::last_lines(std::size_t limit) const {
  std::string_view kept = bytes_;
  std::vector<std::string> lines;  // the newest first
  std::size_t used = 0;
  std::size_t end = kept.size();
  for (;;) {
    std::size_t newline = end == 0 ? std::string_view::npos : kept.rfind('\n', end - 1);
    std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view raw = kept.substr(begin, end - begin);
    bool partial = begin == 0 && cut_;
    // A character the cut went through is dropped whole.
    while (partial && !raw.empty() && (static_cast<unsigned char>(raw.front()) & 0xC0) == 0x80) raw.remove_prefix(1);
    std::string decoded;
    utf8::decode_lossy(raw, decoded);
    std::string_view text = trim_end(decoded);
    if (!text.empty()) {
      std::string line = partial ? std::string(kCutMark) + std::string(text) : std::string(text);
      if (lines.empty() && line.size() > limit) {
        // The last line alone is too long: its end is kept.
        if (limit < kCutMark.size()) return {};
        std::size_t from = utf8::ceil_char_boundary(line, line.size() - (limit - kCutMark.size()));
        lines.push_back(std::string(kCutMark) + line.substr(from));
        break;
      }
      std::size_t needed = line.size() + (lines.empty() ? 0 : 1);
      if (used + needed > limit) break;
      used += needed;
      lines.push_back(std::move(line));
    }
    if (begin == 0) break;
    end = begin - 1;
  }
  std::string joined;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(*it);
  }
  return joined;
}

void LauncherStderr::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  tail_.append(bytes);
}

void LauncherStderr::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_changed_.notify_all();
}

std::string LauncherStderr::reason_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  finished_changed_.wait_until(lock, deadline, [&] { return finished_; });
  return tail_.last_lines(kLauncherStderrReason);
}

Task<> start_launcher_stderr_copier(UniqueFd pipe, UniqueFd exit_notice, int sink,
                                    std::shared_ptr<LauncherStderr> state) {
  return Task<>::spawn([pipe = std::move(pipe), exit_notice = std::move(exit_notice), sink,
                        state = std::move(state)]() mutable {
    // Whichever way the body ends, a waiter is told.
    struct Finish {
      LauncherStderr& state;
      ~Finish() { state.finish(); }
    } finish{*state};
    // Declared after `finish`: the read end is closed before a waiter is
    // told, so a late writer fails instead of blocking.
    WakeablePipeReader reader(std::move(pipe), exit_notice.get());
    std::vector<char> buffer(16384);
    for (;;) {
      IoResult<std::size_t> n = reader.read(buffer.data(), buffer.size());
      if (!n && n.error().os_code() == EINTR) continue;
      if (!n || *n == 0) break;
      std::string_view chunk(buffer.data(), *n);
      // A sink that fails is not retried: the reading goes on.
      (void)write_fully(sink, chunk);
      state->append(chunk);
    }
  });
}

}  // namespace tarvick::process
