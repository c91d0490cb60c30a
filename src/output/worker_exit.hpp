#pragma once
/// How a worker process ended: the status it exited with or the signal that
/// ended it. The relay's `worker_exited` and `worker_signaled` events become
/// this record on the event dispatcher thread; it travels with the worker's
/// outcome to the replies, whose exit notices print it with
/// `worker_exit_text`.

#include <cstdint>
#include <string>
#include <variant>

namespace tarvick::output {

struct WorkerExit {
  struct Exited {
    std::int32_t code;
  };
  struct Signaled {
    std::int32_t signal;
  };
  WorkerExit(Exited exited) : how(exited) {}
  WorkerExit(Signaled signaled) : how(signaled) {}
  std::variant<Exited, Signaled> how;
};

/// "worker exited with status {code}" or "worker terminated by signal
/// {signal}".
std::string worker_exit_text(const WorkerExit& exit);

}  // namespace tarvick::output
