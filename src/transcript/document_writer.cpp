/*
 * Runs queued changes one by one on a single thread, which shares its queue with the closures
 * `runner` gives out.
 */
#include "transcript/document_writer.hpp"

#include <pthread.h>
#include <sched.h>

#include <utility>

namespace tarvick::transcript {

DocumentWriter::DocumentWriter() : queue_(std::make_shared<Queue>()), thread_([this] { run(); }) {}

DocumentWriter::~DocumentWriter() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  thread_.join();
}

quarto::RunDocumentWork DocumentWriter::runner() const {
  // Holding the queue by shared pointer lets the closure outlive the writer.
  return [queue = queue_](std::function<void()> change) {
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->stopping) {
        queue->changes.push_back(std::move(change));
        queue->changed.notify_one();
        return;
      }
    }
    change();
  };
}

void DocumentWriter::run() {
  // Without the policy the changes run all the same, only sooner.
  sched_param normal{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &normal);
  std::unique_lock lock(queue_->mutex);
  for (;;) {
    queue_->changed.wait(lock, [&] { return queue_->stopping || !queue_->changes.empty(); });
    // Reached with an empty queue only when stopping, so what was queued is done first.
    if (queue_->changes.empty()) return;
    std::function<void()> change = std::move(queue_->changes.front());
    queue_->changes.pop_front();
    // Unlocked while the change runs, so other threads can queue more meanwhile.
    lock.unlock();
    change();
    lock.lock();
  }
}

}  // namespace tarvick::transcript
