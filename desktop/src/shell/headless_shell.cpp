/*
 * Starts the program on a headless backend with its event loop on its own thread, and lets a
 * caller send page calls and end the loop. `start` builds the app around a new backend, runs the
 * loop on a thread that hands run's result to a promise, and returns once the backend is idle.
 * `exit` asks the app to end and waits on that promise's future, keeping the result so a second
 * exit or the destructor does not wait again.
 */
#include "headless_shell.h"

#include "lifecycle.h"

namespace quillon::shell {

platform::Result<std::unique_ptr<HeadlessShell>> HeadlessShell::start(const StartOptions& options,
                                                                       framework::AppContext context) {
  auto builder = make_builder(options);
  if (!builder) return builder.error();
  // The constructor is private, so plain new is used instead of make_unique.
  std::unique_ptr<HeadlessShell> shell(new HeadlessShell());
  shell->backend_ = std::make_shared<framework::HeadlessBackend>();
  auto app = builder->build(std::move(context), shell->backend_);
  if (!app) return platform::Error::wrap("error while building Aurelix", app.error());
  shell->app_.emplace(*app);
  std::promise<platform::Result<int>> result;
  shell->result_ = result.get_future();
  bool hooks = options.desktop_hooks;
  shell->loop_ = std::thread([app = *app, hooks, result = std::move(result)]() mutable {
    result.set_value(hooks ? app.run(on_run_event) : app.run());
  });
  shell->backend_->wait_idle();
  return shell;
}

HeadlessShell::~HeadlessShell() {
  if (!loop_.joinable()) return;
  // Ends the loop if nobody did. The join is needed because destroying a joinable std::thread
  // calls std::terminate.
  if (!ended_) (void)exit(0);
  loop_.join();
}

framework::Answer HeadlessShell::call(const std::string& command, nlohmann::json args, const std::string& label,
                                      const std::string& origin) {
  auto call = backend_->invoke(label, origin, command, std::move(args));
  // Blocks on the answer with no time limit.
  return call.answer.get();
}

platform::Result<int> HeadlessShell::exit(int code) {
  if (ended_) return *ended_;
  app_->exit(code);
  // A std::future can be read only once, so the result is kept in ended_ for later calls.
  ended_.emplace(result_.get());
  return *ended_;
}

}  // namespace quillon::shell
