#pragma once
// Runs an application on the headless backend with its loop on a thread of
// its own, as the shell's tests need it.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/headless.h"

namespace quillon::framework::testing {

inline AppContext main_window_context() {
  AppContext context;
  context.product_name = "Test";
  context.identifier = "com.quillon.test";
  WindowSettings main;
  main.label = "main";
  main.title = "Main";
  context.windows.push_back(main);
  return context;
}

class RunningApp {
 public:
  /// Builds and starts the loop; fails the test when building fails.
  RunningApp(Builder& builder, AppContext context, std::function<void(App&, RunEvent&)> on_run_event = {})
      : backend_(std::make_shared<HeadlessBackend>()) {
    auto built = builder.build(std::move(context), backend_);
    if (!built) {
      ADD_FAILURE() << built.error().message();
      return;
    }
    app_.emplace(*built);
    loop_ = std::thread([this, hook = std::move(on_run_event)]() mutable {
      result_.set_value(app_->run(std::move(hook)));
    });
    backend_->wait_idle();
  }

  ~RunningApp() {
    if (!loop_.joinable()) return;
    if (!finished_) {
      app_->exit(0);
      (void)wait_for_exit();
    }
    loop_.join();
  }

  App& app() { return *app_; }
  HeadlessBackend& backend() { return *backend_; }

  /// The loop's result, once it has ended (waits at most 5 s).
  std::optional<platform::Result<int>> wait_for_exit() {
    if (finished_) return cached_;
    auto future = result_.get_future();
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    finished_ = true;
    cached_.emplace(future.get());
    return cached_;
  }

 private:
  std::shared_ptr<HeadlessBackend> backend_;
  std::optional<App> app_;
  std::promise<platform::Result<int>> result_;
  std::thread loop_;
  bool finished_ = false;
  std::optional<platform::Result<int>> cached_;
};

/// Waits at most 5 s for a call's answer.
inline std::optional<Answer> answer_of(HeadlessBackend::Call& call) {
  if (call.answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return call.answer.get();
}

}  // namespace quillon::framework::testing
