#pragma once
/// A mutex that remembers when a thread ended abnormally while holding it:
/// a lock guard left by an exception marks the mutex poisoned, and later
/// users can refuse to trust the state it guards.

#include <exception>
#include <mutex>

namespace tarvick {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& m) : mutex_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    /// Tries once without waiting; `owns_lock` says whether it was taken.
    Guard(PoisonableMutex& m, std::try_to_lock_t)
        : mutex_(m), lock_(m.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) mutex_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    /// Whether an earlier holder ended abnormally.
    bool poisoned() const { return mutex_.poisoned_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    PoisonableMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

/// Thrown for a broken internal invariant: it ends the thread that meets it,
/// and the owner that joins the thread reports the failure.
class InvariantViolation : public std::exception {
 public:
  explicit InvariantViolation(const char* what) : what_(what) {}
  const char* what() const noexcept override { return what_; }

 private:
  const char* what_;
};

}  // namespace tarvick
