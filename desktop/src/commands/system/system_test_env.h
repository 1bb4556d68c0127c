#pragma once
// Test helper: a scratch machine for the system commands. The Windows
// tools are the recording stand-ins (their runs read back from
// STAND_IN_LOG, their answers set with STAND_IN_RULES), the registry is a
// store in a temporary folder, and the known folders point into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillon::commands::system::testing {

namespace fs = std::filesystem;
using nlohmann::json;

class SystemEnv {
 public:
  SystemEnv() {
    char pattern[] = "/tmp/system-commands-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "registry");
    fs::create_directories(root_ / "local");
    set("WINDOWS_TOOLS_DIR", STAND_IN_DIR);
    set("STAND_IN_LOG", (root_ / "tools.log").string());
    set("STAND_IN_RULES", "");
    set("WINDOWS_REGISTRY_DIR", (root_ / "registry").string());
    set("LOCALAPPDATA", (root_ / "local").string());
    set("INTERNET_SETTINGS_LOG", (root_ / "internet.log").string());
    set("PLATFORM_EXECUTABLE_PATH", "/opt/Aurelix App/quillon-desktop.exe");
  }
  ~SystemEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  SystemEnv(const SystemEnv&) = delete;
  SystemEnv& operator=(const SystemEnv&) = delete;

  /// Sets an environment variable until the object goes.
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    unsetenv(name.c_str());
  }

  const fs::path& root() const { return root_; }

  /// Makes the stand-ins answer by these rules (STAND_IN_RULES format);
  /// `files` are written beside the rules first.
  void rules(const json& rules, const std::vector<std::pair<std::string, std::string>>& files = {}) {
    for (const auto& [name, text] : files) std::ofstream(root_ / name, std::ios::binary) << text;
    std::ofstream(root_ / "rules.json") << rules.dump();
    set("STAND_IN_RULES", (root_ / "rules.json").string());
  }

  /// The tool runs recorded so far, as {"tool", "argv"}.
  std::vector<json> runs() const {
    std::vector<json> out;
    std::ifstream in(root_ / "tools.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  /// Waits up to 5 s for `count` runs (for programs started and left).
  std::vector<json> wait_for_runs(size_t count) const {
    for (int i = 0; i < 500 && runs().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return runs();
  }

  static json run(const std::string& tool, const std::vector<std::string>& argv) {
    return {{"tool", tool}, {"argv", argv}};
  }

 private:
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quillon::commands::system::testing
