#pragma once
// A mutex with a poisoned mark: when an exception escapes an operation while
// it holds the lock, the mark is set for good and every later lock() fails,
// since the guarded state may be half changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/result.h"

namespace quillon::commands {

/// The text of a lock whose mark is set.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonMutex {
 public:
  /// Holds the lock; sets the mark when destroyed during stack unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  /// Waits for the lock; fails with kPoisonedLockText when the mark is set.
  platform::Result<Guard> lock() {
    std::unique_lock<std::mutex> held(mu_);
    if (poisoned_) return platform::Error(kPoisonedLockText);
    return Guard(this, std::move(held));
  }

  /// Waits for the lock whatever the mark says (read-only users).
  std::unique_lock<std::mutex> lock_ignoring_poison() { return std::unique_lock<std::mutex>(mu_); }

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_ = false;
};

}  // namespace quillon::commands
