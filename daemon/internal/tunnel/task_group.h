#pragma once
// The threads of a connection's tasks. They are joined by the next
// operation that ends the connection, never by a task itself.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvald::tunnel {

class TaskGroup {
 public:
  ~TaskGroup() { joinAll(); }

  /// Runs `task` on a thread of its own.
  void spawn(std::function<void()> task) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(task));
  }

  /// Waits for every task started so far.
  void joinAll() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(threads_);
    }
    for (std::thread& t : done) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace korvald::tunnel
