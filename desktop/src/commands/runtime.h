#pragma once
// The desktop program's task runtime: worker threads for command tasks and
// a separate pool for blocking file work. Both grow on demand, so a task
// that waits on the service does not hold back the rest; threads left idle
// for a while end.
#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/result.h"

namespace quillon::commands {

/// No limit on a pool's threads.
inline constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

/// A pool of threads started lazily up to `max_threads`; a thread idle for
/// `idle_limit` ends (it is started again when work comes).
class ThreadPool {
 public:
  explicit ThreadPool(size_t max_threads, std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  /// Lets queued work finish, then joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Queues `job`.
  void submit(std::function<void()> job);
  /// Whether the calling thread is one of this pool's.
  bool owns_current_thread() const;
  /// The threads running now, busy or idle.
  size_t thread_count_for_testing() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
  }

 private:
  void run(std::list<std::thread>::iterator self);
  void join_retired();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  /// Command tasks may all wait on the service at once, so their workers
  /// have no limit; each service call ends at its deadline.
  struct Options {
    size_t max_workers = kUnlimited;
    size_t max_blocking = 64;
  };
  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);

  /// The application's one runtime. It is never destroyed, so the program's
  /// exit never waits for a task that still waits on the service.
  static Runtime& shared();

  /// The task workers running now, busy or idle.
  size_t worker_count_for_testing() const { return workers_.thread_count_for_testing(); }

  /// Starts `f` as a task on a worker thread.
  template <class F>
  auto spawn(F f) -> std::future<std::invoke_result_t<F>> {
    return submit_to(workers_, std::move(f));
  }

  /// Starts `f` as a job on the blocking-work threads.
  template <class F>
  auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F>> {
    return submit_to(blocking_, std::move(f));
  }

  /// Runs `f` to completion on a worker and waits for it from a plain
  /// thread. On a worker thread itself `f` runs in place, so a worker never
  /// waits for a task that may need its own thread.
  template <class F>
  auto block_on(F f) -> std::invoke_result_t<F> {
    if (workers_.owns_current_thread()) return f();
    return spawn(std::move(f)).get();
  }

 private:
  template <class F>
  static auto submit_to(ThreadPool& pool, F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    pool.submit([task] { (*task)(); });
    return future;
  }

  ThreadPool workers_;
  ThreadPool blocking_;
};

/// Waits for a blocking job; an exception that ended the job becomes the
/// error "blocking task failed: WHAT".
template <class T>
platform::Result<T> join_blocking(std::future<platform::Result<T>> job) {
  try {
    return job.get();
  } catch (const std::exception& e) {
    return platform::Error(std::string("blocking task failed: ") + e.what());
  } catch (...) {
    return platform::Error("blocking task failed: unknown exception");
  }
}

}  // namespace quillon::commands
