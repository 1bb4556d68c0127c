/*
 * Tests the shell's start-up, its desktop hooks and its exit. A failed build or window creation
 * must end the process with code 101 and a message, and each plugin must answer its own
 * operations. With desktop hooks, closing a window hides it instead of destroying it, and exit
 * disconnects through the service, runs the network tools and removes the proxy_active sentinel.
 * Some tests point KORVALD_PORT at a SilentListener to show that a hung service delays only the
 * calls that need it, and only until their deadlines.
 */
#include "lifecycle.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "runtime.h"
#include "service_client.h"
#include "shell_test_env.h"
#include "status_mappers.h"
#include "startup.h"

namespace quillon::shell {
namespace {

namespace fs = std::filesystem;

using testing::ShellTest;
using Json = nlohmann::json;

// pthread_getattr_np reads the new thread's actual stack size. It must be at least 8 MiB and below
// 9 MiB, which leaves room for the system to round the requested size up.
TEST(ShellStartUp, TheContextThreadHasAnEightMebibyteStack) {
  size_t stack = 0;
  bool other_thread = false;
  auto self = pthread_self();
  auto ran = run_on_thread_with_stack(kContextThreadStack, [&] {
    // Shows the lambda ran on a thread other than the caller's.
    other_thread = !pthread_equal(self, pthread_self());
    pthread_attr_t attributes;
    // An ASSERT here returns only from the lambda, not from the test.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_LT(stack, 9u * 1024 * 1024);
}

// A named plugin that does nothing, to make the build fail on a repeat.
class NamedPlugin : public framework::Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // Declines every invocation; only its name matters.
  bool handle(const std::string&, framework::Invocation&) override { return false; }

 private:
  std::string name_;
};

class ShellStartUpFailure : public ShellTest {};

// EXPECT_EXIT runs the block in a child process. The error text shows a plugin named shell is
// already registered by the builder, so a second one makes the build fail and run_app exit with
// 101.
TEST_F(ShellStartUpFailure, ABuildThatFailsEndsTheProgram) {
  EXPECT_EXIT(
      {
        auto builder = make_builder();
        builder->plugin(std::make_unique<NamedPlugin>("shell"));
        run_app(std::move(*builder), std::make_shared<framework::HeadlessBackend>());
      },
      ::testing::ExitedWithCode(101), "error while building Aurelix: plugin `shell` added twice");
}

// fail_next_window makes the headless backend refuse the next window, so creating main during
// setup fails and run_app exits with 101 and the wrapped error.
TEST_F(ShellStartUpFailure, AMainWindowThatCannotBeCreatedEndsTheProgram) {
  EXPECT_EXIT(
      {
        auto backend = std::make_shared<framework::HeadlessBackend>();
        backend->fail_next_window("no display");
        auto builder = make_builder();
        run_app(std::move(*builder), backend);
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: create window main: no display");
}

class ShellPluginsAtStartUp : public ShellTest {};

// Each plugin is reached through its own prefix: store reports an unknown resource id, and shell
// open applies its address rule.
TEST_F(ShellPluginsAtStartUp, EveryPluginAnswersItsOwnOperations) {
  auto& shell = start();
  auto granted = shell.call("plugin:notification|is_permission_granted");
  ASSERT_TRUE(granted.ok()) << granted.error().message();
  EXPECT_EQ(*granted, true);
  EXPECT_EQ(error_of("plugin:store|get", {{"rid", 99}, {"key", "k"}}),
            "invalid args `rid` for command `get`: no open store with this id");
  EXPECT_EQ(error_of("plugin:shell|open", {{"path", "file:///etc/passwd"}}),
            "address not allowed for opening: file:///etc/passwd");
  // Reached, whatever the registry or keyring of this machine answers.
  for (const char* call : {"plugin:autostart|is_enabled", "plugin:secrets|get"}) {
    auto answer = shell.call(call, {{"key", "quillon_vpn_auth"}});
    if (!answer.ok()) {
      EXPECT_EQ(answer.error().message().find("not found"), std::string::npos) << call << ": " << answer.error().message();
    }
  }
}

class ShellLifecycle : public ShellTest {
 protected:
  // The file that marks a proxy as active; exit clean-up must delete it.
  fs::path sentinel() const { return root_ / "home" / ".quillon" / "proxy_active"; }
};

// desktop_hooks=true creates the tray with its icon, the always-on-top traffic widget and a
// visible main window.
TEST_F(ShellLifecycle, SetUpBuildsTheTrayAndTheWidget) {
  auto& shell = start(/*desktop_hooks=*/true);
  auto tray = shell.backend().tray("main");
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->has_icon);
  auto widget = shell.backend().window("traffic");
  ASSERT_TRUE(widget);
  EXPECT_TRUE(widget->settings.always_on_top);
  auto main = shell.backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
}

TEST_F(ShellLifecycle, ClosingHidesTheMainWindowAndLeavesTheWidget) {
  auto& shell = start(/*desktop_hooks=*/true);
  // A false return means the close was vetoed: the window still exists but is hidden.
  EXPECT_FALSE(shell.backend().request_close("main"));
  ASSERT_TRUE(shell.backend().window("main"));
  EXPECT_FALSE(shell.backend().window("main")->visible);
  // A page's own close goes through the same hook.
  ASSERT_TRUE(shell.call("plugin:window|show").ok());
  ASSERT_TRUE(shell.call("plugin:window|close").ok());
  // Waits for the backend to finish handling the close before reading visibility.
  shell.backend().wait_idle();
  EXPECT_FALSE(shell.backend().window("main")->visible);

  // Recorded beforehand, because closing the widget must leave its visibility as it was, whatever
  // that was.
  bool widget_visible = shell.backend().window("traffic")->visible;
  EXPECT_FALSE(shell.backend().request_close("traffic"));
  ASSERT_TRUE(shell.backend().window("traffic"));
  EXPECT_EQ(shell.backend().window("traffic")->visible, widget_visible);
}

// With a responding service, exit sends exactly one DisconnectTunnel without force and prints the
// start and end markers on stderr in that order. It also runs the network tools and deletes the
// sentinel.
TEST_F(ShellLifecycle, ExitDisconnectsThroughTheServiceThenCleansUp) {
  quillon::testing::FakeKorvald service;
  auto& shell = start(/*desktop_hooks=*/true);
  fs::create_directories(sentinel().parent_path());
  std::ofstream(sentinel()) << "1";
  // Discards the calls made during start so that only exit's calls are counted.
  service.clear_calls();
  ::testing::internal::CaptureStderr();
  auto code = shell.exit(0);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0);

  int disconnects = 0;
  for (const auto& call : service.calls()) {
    if (call["method"] != "DisconnectTunnel") continue;
    ++disconnects;
    // A request with no force field counts as not forced.
    EXPECT_FALSE(call["request"].value("force", false));
  }
  EXPECT_EQ(disconnects, 1);
  auto begin = err.find("[VPN-CORE] App exiting \u2014 cleaning up proxy...\n");
  auto end = err.find("[VPN-CORE] Cleanup complete\n");
  ASSERT_NE(begin, std::string::npos) << err;
  ASSERT_NE(end, std::string::npos) << err;
  EXPECT_LT(begin, end);
  // The local sanitising ran its tools, and the sentinel is gone.
  EXPECT_NE(read_tools_log().find("\"ipconfig\""), std::string::npos) << read_tools_log();
  EXPECT_FALSE(fs::exists(sentinel()));
}

// A service that takes connections and never answers: the page's pollers
// pile up status calls, yet commands that do not need the service answer at
// once, every waiting call ends at its deadline with its failure text, and
// exit still ends within the disconnect's bound.
TEST_F(ShellLifecycle, AHungServiceHoldsUpNothingAndExitStaysWithinItsBound) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Status calls to this listener last until commands::kStatusDeadline.
  quillon::testing::SilentListener hung;
  setenv("KORVALD_PORT", std::to_string(hung.port()).c_str(), 1);
  auto& shell = start(/*desktop_hooks=*/true);

  // 200 status calls alternate between vpn_status and ovpn_status, and all are queued before any
  // is awaited.
  constexpr int kWaiting = 200;
  const auto started = Clock::now();
  std::vector<framework::HeadlessBackend::Call> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(shell.backend().invoke("main", std::string(framework::kAppOrigin),
                                             i % 2 == 0 ? "vpn_status" : "ovpn_status"));
  }
  // These commands do not need the service, so each must answer within a second despite the 200
  // waiting calls.
  for (const char* name : {"vpn_list_servers", "ovpn_list_profiles", "ovpn_clear_sudo_password"}) {
    auto asked = Clock::now();
    auto answer = shell.call(name);
    EXPECT_TRUE(answer.ok()) << name << ": " << answer.error().message();
    EXPECT_LT(Clock::now() - asked, 1s) << name;
  }

  // Each call is watched until it ends: seen ended before its deadline (every
  // one started after `started`) is an early end. A busy machine only makes
  // the test see an end later, never earlier.
  std::vector<bool> ended(waiting.size(), false);
  // Polls every 10 ms until every call has ended or the deadline plus 10 s has passed. A call seen
  // ending more than 100 ms before the deadline fails the check.
  for (size_t left = waiting.size(); left > 0 && Clock::now() < started + commands::kStatusDeadline + 10s;) {
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (ended[i] || waiting[i].answer.wait_for(0s) != std::future_status::ready) continue;
      ended[i] = true;
      --left;
      EXPECT_GE(Clock::now(), started + commands::kStatusDeadline - 100ms) << "a status call ended before its deadline";
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::string failure = "gRPC GetStatus failed: status: DeadlineExceeded, message: \"Deadline Exceeded\", "
                              "details: [], metadata: MetadataMap { headers: {} }";
  // wait_until gives all calls one shared bound instead of a fresh wait each, and all must fail
  // with the same deadline text.
  for (auto& call : waiting) {
    ASSERT_EQ(call.answer.wait_until(started + commands::kStatusDeadline + 10s), std::future_status::ready);
    auto answer = call.answer.get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), failure);
  }
  // Status reads share a connection, so the calls reached the service over
  // at least one, not one each.
  EXPECT_GE(hung.accepted(), 1u);

  ::testing::internal::CaptureStderr();
  // Exit must finish within the connection open limit plus the disconnect deadline plus 2 s, even
  // though its disconnect also goes to the hung service.
  auto exit_asked = Clock::now();
  auto code = shell.exit(0);
  auto exit_took = Clock::now() - exit_asked;
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code.ok());
  EXPECT_LT(exit_took, commands::kOpenLimit + commands::kDisconnectDeadline + 2s);
  EXPECT_NE(err.find("[VPN-CORE] Cleanup complete"), std::string::npos) << err;
}

// The program's end keeps its exit code and its output while a task still
// waits inside a service call.
TEST(ShellEnd, TheProcessEndsWithItsCodeWhileATaskStillWaits) {
  // The child starts afresh: threads of earlier tests do not survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child, a status fetch is spawned, and the loop waits until the listener has accepted
  // its connection, so the task is blocked inside the call. end_process(7) must still exit with 7,
  // and the text on stderr must remain.
  EXPECT_EXIT(
      {
        quillon::testing::SilentListener hung;
        setenv("KORVALD_PORT", std::to_string(hung.port()).c_str(), 1);
        (void)commands::Runtime::shared().spawn([] { return commands::fetch_vpn_status(); });
        while (hung.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::fprintf(stderr, "last words");
        end_process(7);
      },
      ::testing::ExitedWithCode(7), "last words");
}

// With no service object created, exit still prints both markers, runs the tools and deletes the
// sentinel.
TEST_F(ShellLifecycle, ExitWithoutTheServiceStillCleansUp) {
  auto& shell = start(/*desktop_hooks=*/true);
  fs::create_directories(sentinel().parent_path());
  std::ofstream(sentinel()) << "1";
  ::testing::internal::CaptureStderr();
  auto code = shell.exit(0);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code.ok());
  EXPECT_NE(err.find("[VPN-CORE] App exiting \u2014 cleaning up proxy..."), std::string::npos) << err;
  EXPECT_NE(err.find("[VPN-CORE] Cleanup complete"), std::string::npos) << err;
  EXPECT_NE(read_tools_log().find("\"ipconfig\""), std::string::npos);
  EXPECT_FALSE(fs::exists(sentinel()));
}

// desktop_hooks=false gives the harness shell: no tray or widget, no veto on closing main, and an
// exit that calls no service method and runs no tool.
TEST_F(ShellLifecycle, TheHarnessRunsWithoutTrayWidgetOrExitCleanUp) {
  quillon::testing::FakeKorvald service;
  auto& shell = start(/*desktop_hooks=*/false);
  EXPECT_FALSE(shell.backend().tray("main"));
  EXPECT_FALSE(shell.backend().window("traffic"));
  EXPECT_TRUE(shell.backend().request_close("main"));
  ASSERT_TRUE(shell.exit(0).ok());
  EXPECT_TRUE(service.methods().empty());
  EXPECT_TRUE(read_tools_log().empty());
}

}  // namespace
}  // namespace quillon::shell
