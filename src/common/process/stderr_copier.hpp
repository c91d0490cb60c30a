#pragma once
/// The standard error of a program the server starts for a target (a
/// worker's launcher, the `ssh` of the SSH preparation session). The sandbox
/// runner, bubblewrap and the relay below a launcher, or `ssh` and the remote
/// shell, say why they failed only there, so the stream goes through the
/// server: a thread of its own copies every byte on to the server's standard
/// error, as the program's own writes went before, and keeps the last few
/// KiB, so that a failure text can give the reason as well.
///
/// The copier keeps reading whatever comes, so a program that writes much
/// or without end is never held up by it. It stops at the end of the stream,
/// or once the program has exited and what the pipe then held was copied:
/// a descendant that keeps the pipe open cannot keep it, or a wait for it,
/// going; a late write of such a descendant fails instead of blocking.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/task.hpp"

namespace tarvick::process {

/// Bytes kept of the end of the program's standard error.
inline constexpr std::size_t kLauncherStderrKept = 4096;
/// At most this much of it goes into a failure text: within the smallest
/// budget a reply gives one notice, so the reason is never cut there.
inline constexpr std::size_t kLauncherStderrReason = 1024;
/// How long a failure waits for the rest of the program's standard error. A
/// launcher ends right after its relay in the usual course, and with it the
/// stream.
inline constexpr std::chrono::seconds kLauncherStderrWait{2};

/// The end of a byte stream, at most `capacity` bytes.
class StreamTail {
 public:
  explicit StreamTail(std::size_t capacity) : capacity_(capacity) {}

  void append(std::string_view bytes);

  /// The last lines that hold more than white space, oldest first, each
  /// without its trailing white space, joined by line feeds: as many as fit
  /// in `limit` bytes, at least the last one, cut at its beginning when it
  /// alone is longer. The text is UTF-8 (invalid bytes replaced); a line
  /// whose beginning was dropped begins with "…". Empty when there is none.
  std::string last_lines(std::size_t limit) const;

 private:
  std::size_t capacity_;
  std::string bytes_;
  /// Bytes were dropped in front, maybe in the middle of a line.
  bool cut_ = false;
};

/// What the copier shares with the thread that explains a failure (a
/// worker's event dispatcher, the SSH preparation's start).
class LauncherStderr {
 public:
  /// The copier's bytes, as it reads them.
  void append(std::string_view bytes);
  /// The copier has stopped; wakes a waiter.
  void finish();
  /// Waits until the copier has stopped or `deadline` passed, then gives the
  /// last lines kept (`StreamTail::last_lines` within
  /// `kLauncherStderrReason`).
  std::string reason_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  StreamTail tail_{kLauncherStderrKept};
  bool finished_ = false;
};

/// Starts the copier of the program's standard error: reads `pipe`, writes
/// every byte to `sink` (failures there are ignored: the reading goes on)
/// and to `state`, and stops as described above. `exit_notice` becomes
/// readable once the program has exited.
Task<> start_launcher_stderr_copier(UniqueFd pipe, UniqueFd exit_notice, int sink,
                                    std::shared_ptr<LauncherStderr> state);

}  // namespace tarvick::process
