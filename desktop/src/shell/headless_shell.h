#pragma once
// The program's start-up on the headless backend, with the event loop on a
// thread of its own: what the command harness and the tests drive.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/headless.h"
#include "framework/origin.h"
#include "startup.h"

namespace quillon::shell {

class HeadlessShell {
 public:
  /// Builds the program as make_builder(options) does around `context` and
  /// starts its loop (with the run-event hook when options ask for the
  /// desktop hooks).
  static platform::Result<std::unique_ptr<HeadlessShell>> start(const StartOptions& options,
                                                                framework::AppContext context);
  /// Ends the loop (exit code 0) unless it has ended.
  ~HeadlessShell();
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  framework::App& app() { return *app_; }
  framework::HeadlessBackend& backend() { return *backend_; }

  /// A page's call from window `label` at `origin`; waits for its answer
  /// however long it takes.
  framework::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                         const std::string& label = "main",
                         const std::string& origin = std::string(framework::kAppOrigin));

  /// Asks the loop to end with `code` (as the tray's Quit does) and waits
  /// until it has ended, exit event included; the loop's result.
  platform::Result<int> exit(int code);

 private:
  HeadlessShell() = default;

  std::shared_ptr<framework::HeadlessBackend> backend_;
  std::optional<framework::App> app_;
  std::thread loop_;
  std::future<platform::Result<int>> result_;
  std::optional<platform::Result<int>> ended_;
};

}  // namespace quillon::shell
