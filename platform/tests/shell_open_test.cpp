#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell_open.h"
#include "test_support.h"

namespace platform {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// The recorder writes its line as it starts; the opener does not wait for it.
std::string wait_for_line(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string text = testing::read_text(path);
    if (text.find('\n') != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(ShellOpen, HandsTheItemToExplorerAsOneArgument) {
  TempFolder dir;
  ScopedEnv tools("WINDOWS_TOOLS_DIR", STAND_IN_DIR);
  ScopedEnv log("STAND_IN_LOG", dir / "tools.log");
  const std::string address = "https://example.test/a b?x=1&y=\"2\"|calc^ %PATH% $(id)";
  ASSERT_TRUE(shell::open(address));
  auto line = nlohmann::json::parse(wait_for_line(dir / "tools.log"));
  EXPECT_EQ(line, nlohmann::json({{"tool", "explorer"}, {"argv", {address}}}));
}

TEST(ShellOpen, FailsOnlyWhenTheHandlerCannotStart) {
  ScopedEnv tools("WINDOWS_TOOLS_DIR", std::nullopt);
  auto opened = shell::open("https://example.test/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "tool not available: explorer");
}

}  // namespace
}  // namespace platform
