/*
 * Tests tools::resolve and tools::run on a non-Windows host, where Windows tool names are looked
 * up only in the folder WINDOWS_TOOLS_DIR names. Tests fill that folder with small shell scripts.
 * Lookup must fail when the variable is unset or empty, never fall back to PATH, and accept a
 * ".exe" suffix in any case. Names shaped like paths and entries that are not executable files
 * must be refused. Running a tool must deliver arguments and environment exactly and report output
 * and exit code, and tools::spec must resolve the same way without running anything.
 */
#include "platform/windows_tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempFolder;

// A tools folder with one working "route" that prints its arguments.
struct ToolsFolder {
  TempFolder dir;
  ToolsFolder() {
    // Each argument is printed followed by "|", so argument boundaries and empty arguments show in
    // the output.
    platform::testing::write_text(dir / "route", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    // Without the execute bit resolve refuses the file, as the not-executable case below shows.
    chmod((dir / "route").c_str(), 0755);
  }
};

TEST(WindowsTools, FailClosedWithoutTheToolsFolder) {
  // A real route must be reachable through PATH, or the test could not show that no fallback
  // happens.
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/route") || std::filesystem::exists("/sbin/route"))
      << "the machine's own route is what must not be found";
  ScopedEnv path("PATH", "/usr/sbin:/sbin:/usr/bin:/bin");
  // The body runs twice: once with the variable unset and once with it set to the empty string.
  for (const std::optional<std::string>& dir : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ScopedEnv tools("WINDOWS_TOOLS_DIR", dir);
    auto r = platform::tools::resolve("route");
    ASSERT_FALSE(r) << r.value();
    EXPECT_EQ(r.error().message(), "tool not available: route");
    // run refuses as well, naming the tool exactly as it was given, ".exe" included.
    auto run = platform::tools::run("route.exe", {"print"});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "tool not available: route.exe");
  }
}

TEST(WindowsTools, NeverFallBackToPath) {
  TempFolder empty;
  // The folder exists but holds nothing, so only PATH could supply a route.
  ScopedEnv tools("WINDOWS_TOOLS_DIR", empty.path());
  ScopedEnv path("PATH", "/usr/sbin:/sbin:/usr/bin:/bin");
  auto r = platform::tools::resolve("route");
  ASSERT_FALSE(r) << r.value();
  EXPECT_EQ(r.error().message(), "tool not available: route");
}

TEST(WindowsTools, ResolvePlainAndExeNamesInTheToolsFolder) {
  ToolsFolder tools;
  ScopedEnv env("WINDOWS_TOOLS_DIR", tools.dir.path());
  // Every spelling resolves to the single file "route"; the suffix is dropped whatever its case.
  for (const char* name : {"route", "route.exe", "ROUTE.EXE", "Route.Exe"}) {
    auto r = platform::tools::resolve(name);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(*r, tools.dir / "route") << name;
  }
}

TEST(WindowsTools, RefuseNamesThatAreNotPlainToolNames) {
  ToolsFolder tools;
  std::filesystem::create_directory(tools.dir / "sub");
  std::filesystem::copy_file(tools.dir / "route", tools.dir / "sub/route");
  // The tools folder is "sub", so "../route" would reach the copy in its parent; "c:route" is a
  // drive-relative name.
  ScopedEnv env("WINDOWS_TOOLS_DIR", tools.dir / "sub");
  for (const char* name : {"../route", "..", ".exe", "", "sub/route", "sub\\route", "/bin/true", "c:route"}) {
    auto r = platform::tools::resolve(name);
    ASSERT_FALSE(r) << name << " resolved to " << r.value();
    EXPECT_EQ(r.error().message(), std::string("tool not available: ") + name);
  }
}

TEST(WindowsTools, RefuseWhatIsNotAnExecutableFile) {
  ToolsFolder tools;
  platform::testing::write_text(tools.dir / "netsh", "#!/bin/sh\n");  // not executable
  std::filesystem::create_directory(tools.dir / "reg");
  // netsh is not executable, reg is a folder and ipconfig is absent; only the symlinked hostname
  // resolves.
  std::filesystem::create_symlink("/bin/true", tools.dir / "hostname");  // a link to a program is fine
  ScopedEnv env("WINDOWS_TOOLS_DIR", tools.dir.path());
  EXPECT_FALSE(platform::tools::resolve("netsh"));
  EXPECT_FALSE(platform::tools::resolve("reg"));
  EXPECT_FALSE(platform::tools::resolve("ipconfig"));
  EXPECT_TRUE(platform::tools::resolve("hostname"));
}

TEST(WindowsTools, RunPassesTheArgumentVectorAndEnvironment) {
  ToolsFolder tools;
  platform::testing::write_text(tools.dir / "netsh", "#!/bin/sh\necho \"$TOOL_TEST_VALUE\"\nexit 4\n");
  chmod((tools.dir / "netsh").c_str(), 0755);
  ScopedEnv env("WINDOWS_TOOLS_DIR", tools.dir.path());

  auto route = platform::tools::run("route", {"add", "10.0.0.0 mask", ""});
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_EQ(route->out, "add|10.0.0.0 mask||");
  EXPECT_EQ(route->exit_code, 0);

  platform::tools::RunOptions opts;
  // The entry reaches the script's environment, and its exit status 4 comes back as exit_code.
  opts.env = {{"TOOL_TEST_VALUE", "given"}};
  opts.hide_window = true;
  auto netsh = platform::tools::run("netsh.exe", {}, opts);
  ASSERT_TRUE(netsh) << netsh.error().message();
  EXPECT_EQ(netsh->out, "given\n");
  EXPECT_EQ(netsh->exit_code, 4);

  // spec resolves the same path but only returns program, arguments and hide_window.
  auto spec = platform::tools::spec("route", {"print"}, opts);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->program, tools.dir / "route");
  EXPECT_EQ(spec->args, std::vector<std::string>{"print"});
  EXPECT_TRUE(spec->hide_window);
}

}  // namespace
