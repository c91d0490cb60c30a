#pragma once
/// Starting the owner's threads: a thread that cannot be started leaves the
/// owner no sound way on.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "common/task.hpp"
#include "common/internal_failure.hpp"

namespace tarvick::target_owner {

template <class Body>
std::thread expect_thread_spawned(Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    internal_failure("failed to spawn thread");
  }
}

/// A task whose result its owner joins for (Task), started as above.
template <class R, class Body>
Task<R> expect_task_spawned(Body body) {
  try {
    return Task<R>::spawn(std::move(body));
  } catch (const std::system_error&) {
    internal_failure("failed to spawn thread");
  }
}

}  // namespace tarvick::target_owner
