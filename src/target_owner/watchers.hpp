#pragma once
/// The two watchers that cancel an owner loop from outside: the signal
/// watcher (SIGTERM, SIGINT, SIGHUP) and the input watcher (the server closed
/// the owner's standard input). Each runs on a thread of its own and reacts
/// only by cancelling the loop's handle; cancellation is one-way, so a
/// second signal changes nothing. Stopping a watcher closes the pipe or
/// socket it waits on and joins it.

#include <memory>
#include <thread>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/process/backend_command.hpp"

namespace tarvick::target_owner {

/// The handler installed for SIGTERM, SIGINT and SIGHUP: writes one byte to
/// the signal pipe while an owner loop runs, nothing otherwise. It touches
/// nothing else, so it is async-signal-safe.
void on_signal(int signal_number);

class SignalWatcher {
 public:
  /// Creates the signal pipe, publishes its write end to the handler,
  /// installs the handler and starts the watcher. Fails with the system's
  /// error text (nothing left installed for the loop then).
  static Result<std::unique_ptr<SignalWatcher>> start(const process::CancellationPipe& cancellation);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  /// Stops and joins the watcher; the handler does nothing from then on.
  ~SignalWatcher();

 private:
  SignalWatcher() = default;
  UniqueFd signal_write_;
  UniqueFd stop_write_;
  std::thread thread_;
};

class InputWatcher {
 public:
  /// Watches `input_fd` for the hang-up of its peer (never reading it) and
  /// cancels the handle when it comes, also with bytes still unread (relay
  /// commands queued for a runtime that must not start now), or when the
  /// wait fails.
  static Result<std::unique_ptr<InputWatcher>> start(const process::CancellationPipe& cancellation, int input_fd);
  InputWatcher(const InputWatcher&) = delete;
  InputWatcher& operator=(const InputWatcher&) = delete;
  /// Closes the loop's end of the socket pair and joins the watcher.
  ~InputWatcher();

 private:
  InputWatcher() = default;
  UniqueFd loop_end_;
  std::thread thread_;
};

}  // namespace tarvick::target_owner
