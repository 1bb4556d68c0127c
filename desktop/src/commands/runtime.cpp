#include "runtime.h"

#include <algorithm>

namespace quillon::commands {

ThreadPool::ThreadPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { run(); });
      ids_.push_back(threads_.back().get_id());
    }
  }
  cv_.notify_one();
}

bool ThreadPool::owns_current_thread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void ThreadPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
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
