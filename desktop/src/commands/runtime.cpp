/*
 * Implements a thread pool that starts a new thread only when queued jobs outnumber idle threads,
 * and lets each thread retire after idle_limit_ without work. A retiring thread cannot join
 * itself, so it moves its handle into retired_, and the next submit or the destructor joins it.
 * mu_ guards all shared state, and cv_ wakes idle threads for new jobs or for shutdown.
 */
#include "runtime.h"

#include <algorithm>

namespace quillon::commands {

ThreadPool::ThreadPool(size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_limit_(idle_limit) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::list<std::thread> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running.swap(threads_);
  }
  // The threads are joined outside the lock because each running thread needs mu_ to see stopping_
  // and leave.
  for (auto& t : running) t.join();
  join_retired();
}

void ThreadPool::submit(std::function<void()> job) {
  join_retired();
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      // Each thread gets its own list position, which stays valid while other entries are erased,
      // so it can later remove itself.
      auto self = threads_.emplace(threads_.end());
      *self = std::thread([this, self] { run(self); });
    }
  }
  cv_.notify_one();
}

bool ThreadPool::owns_current_thread() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == me; });
}

void ThreadPool::join_retired() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) t.join();
}

void ThreadPool::run(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, idle_limit_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (stopping_) return;  // the destructor joins this thread
      if (!woken) {
        // Idle too long: hand this thread's handle to whoever joins next.
        retired_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

Runtime::Runtime(Options options) : workers_(options.max_workers), blocking_(options.max_blocking) {}

Runtime& Runtime::shared() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace quillon::commands
