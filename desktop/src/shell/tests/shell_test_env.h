/*
 * Gives each test a fresh folder named after the process and the test, and points the process
 * environment at it before the test starts the program on the headless backend. SetUp must run
 * before start(), which builds the context and the shell. The fixture owns the shell, and TearDown
 * destroys it before deleting the folder. error_of and read_tools_log read back what a test's
 * calls did.
 */
#pragma once
// A throw-away machine for one test: home, data folders, registry and the
// recording stand-ins of the Windows tools, and no service listening unless
// the test starts the fake one.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "headless_shell.h"
#include "testdata/fake_service.h"

namespace quillon::shell::testing {

namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep consecutive tests and parallel test binaries
    // apart; remove_all drops leftovers of an earlier run with the same name.
    root_ = fs::temp_directory_path() /
            ("quillon-shell-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // setenv with overwrite 1 replaces the whole process's values, so each test sees only its own
    // folders.
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    setenv("WINDOWS_TOOLS_DIR", STAND_IN_DIR, 1);
    setenv("STAND_IN_LOG", tools_log().c_str(), 1);
    setenv("INTERNET_SETTINGS_LOG", (root_ / "internet.log").c_str(), 1);
    setenv("WINDOWS_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    setenv("PLATFORM_EXECUTABLE_PATH", (root_ / "app" / "quillon-desktop.exe").c_str(), 1);
    setenv("KORVALD_PORT", std::to_string(quillon::testing::closed_port()).c_str(), 1);
  }
  void TearDown() override {
    // The shell goes first, so it no longer uses its folders when they are removed.
    shell_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  /// The program on the headless backend, with the real context.
  HeadlessShell& start(bool desktop_hooks = false) {
    auto context = make_app_context();
    EXPECT_TRUE(context.ok()) << (context.ok() ? "" : context.error().message());
    StartOptions options;
    options.desktop_hooks = desktop_hooks;
    auto shell = HeadlessShell::start(options, std::move(*context));
    EXPECT_TRUE(shell.ok()) << (shell.ok() ? "" : shell.error().message());
    // This replaces any earlier shell; the returned reference stays valid until the next start or
    // TearDown.
    shell_ = std::move(*shell);
    return *shell_;
  }

  /// The error text of a call that must fail.
  std::string error_of(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                       const std::string& label = "main",
                       const std::string& origin = std::string(framework::kAppOrigin)) {
    auto answer = shell_->call(command, std::move(args), label, origin);
    EXPECT_FALSE(answer.ok()) << command << " answered " << (answer.ok() ? answer->dump() : "");
    // The result is empty when the call succeeded; that failure is already recorded above.
    return answer.ok() ? "" : answer.error().message();
  }

  std::string tools_log() const { return (root_ / "tools.log").string(); }
  std::string read_tools_log() const {
    std::ifstream in(tools_log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  std::unique_ptr<HeadlessShell> shell_;
};

}  // namespace quillon::shell::testing
