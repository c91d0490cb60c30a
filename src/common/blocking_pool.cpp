#include "common/blocking_pool.hpp"

#include <sys/prctl.h>

#include <system_error>

#include "common/io_error.hpp"

namespace tarvick {

namespace detail {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

Result<void> BlockingPool::start() {
  std::unique_lock lock(mutex_);
  if (!threads_.empty()) return {};
  try {
    threads_.emplace_back([this] { run_thread(); });
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
  ++idle_;
  return {};
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool BlockingPool::start_thread(std::unique_lock<std::mutex>&) {
  try {
    threads_.emplace_back([this] { run_thread(); });
  } catch (const std::system_error&) {
    return false;
  }
  // The new thread counts as idle until it takes a job, so that a burst of
  // submissions does not start one thread per job.
  ++idle_;
  return true;
}

void BlockingPool::enqueue(Job job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // While the pool ends, the threads still running take the job.
  if (!stopping_ && idle_ < jobs_.size() && threads_.size() < max_threads_) {
    // When no thread can be started, the job waits for a running one.
    start_thread(lock);
  }
  lock.unlock();
  wake_.notify_one();
}

void BlockingPool::run_thread() {
  // A job's timed waits end on time: a `send` waits out a cell's completion
  // grace of a millisecond, to which the default slack of 50 us would add.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, nothing left to run
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    std::move_only_function<void()> publish = job();
    job = nullptr;
    lock.lock();
    ++idle_;
    lock.unlock();
    publish();
    publish = nullptr;
    lock.lock();
  }
}

}  // namespace tarvick
