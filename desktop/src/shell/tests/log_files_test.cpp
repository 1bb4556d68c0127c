/*
 * Tests the log files. The folder comes from LOCALAPPDATA and the identifier. LogFiles::start
 * sends named spdlog loggers and raw stderr to one file until the returned object is destroyed.
 * The file is rotated at kLogFileBytes, keeping five files. Each test uses its own folder in the
 * temporary directory, removed before and after.
 */
#include "log_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app_context.h"

namespace quillon::shell {
namespace {

namespace fs = std::filesystem;

// Reads the whole file, giving empty text if it is missing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ShellLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id so separate runs get separate folders; removed first in case a run left
    // it behind.
    folder_ = fs::temp_directory_path() / ("quillon-log-files-" + std::to_string(getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(ShellLogFiles, TheFolderIsTheOneOpenLogsOpens) {
  // LOCALAPPDATA is set and then restored, or unset if it was absent before, so the result does
  // not depend on the machine.
  const char* before = std::getenv("LOCALAPPDATA");
  const std::string kept = before ? before : "";
  setenv("LOCALAPPDATA", "/users/ann/AppData/Local", 1);
  auto folder = logs_folder(kIdentifier);
  if (before) setenv("LOCALAPPDATA", kept.c_str(), 1);
  else unsetenv("LOCALAPPDATA");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, "/users/ann/AppData/Local/" + std::string(kIdentifier) + "/logs");
}

TEST_F(ShellLogFiles, RecordsOfTheProgramsLoggersAndStandardErrorLandThere) {
  {
    auto files = LogFiles::start(folder_.string());
    ASSERT_TRUE(files) << files.error().message();
    // A part that asks for its logger by name gets the one with the file.
    ASSERT_TRUE(spdlog::get("quillon_desktop::tray"));
    spdlog::get("quillon_desktop::tray")->info("tray record");
    spdlog::get("quillon_desktop::commands::singbox")->warn("engine record");
    std::fprintf(stderr, "[VPN-CORE] a console line\nand a last one without its line feed");
  }
  const std::string text = read_all(folder_ / kLogFileName);
  for (const char* line : {"tray record", "engine record", "[VPN-CORE] a console line", "and a last one without its line feed"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " is not in the log:\n" << text;
  }
  // Ended, the loggers no longer write there.
  spdlog::get("quillon_desktop::tray")->info("after the end");
  EXPECT_EQ(read_all(folder_ / kLogFileName).find("after the end"), std::string::npos);
}

TEST_F(ShellLogFiles, TheFileIsRotatedAtOneMebibyteAndFiveFilesAtMostAreKept) {
  {
    auto files = LogFiles::start(folder_.string());
    ASSERT_TRUE(files) << files.error().message();
    const std::string filler(200, 'x');
    // About 7 MiB of records: more than five files' worth.
    for (int i = 0; i < 36000; ++i) spdlog::get("quillon_desktop::tray")->info("{} {}", i, filler);
    spdlog::get("quillon_desktop::tray")->info("the last record");
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.insert(entry.path().filename());
    EXPECT_LE(fs::file_size(entry.path()), kLogFileBytes) << entry.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"quillon-desktop.log", "quillon-desktop.1.log", "quillon-desktop.2.log",
                                          "quillon-desktop.3.log", "quillon-desktop.4.log"}));
  EXPECT_NE(read_all(folder_ / kLogFileName).find("the last record"), std::string::npos);
}

}  // namespace
}  // namespace quillon::shell
