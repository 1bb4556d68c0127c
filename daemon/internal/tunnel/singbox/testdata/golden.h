#pragma once
// Shared by the configuration tests: the golden files under testdata/ and
// how each case is turned into the bytes the engine is given.
//
//   testdata/generated/NAME.params.json  parameters of a connection
//   testdata/generated/NAME.json         the generator's output
//   testdata/generated/NAME.file.json    the file written for it
//   testdata/patched/NAME.input.json     a caller's complete configuration
//   testdata/patched/NAME.json           the file written for it
//
// UPDATE_GOLDEN=1 rewrites the expected files instead of comparing them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "tunnel/server_config.h"
#include "tunnel/singbox/singbox_config.h"
#include "tunnel/singbox/singbox_controller.h"

namespace korvald::tunnel::singbox::testing {

/// Controller port and secret written into every golden file.
inline constexpr int kPort = 39090;
inline constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

inline std::string dir(const std::string& sub) { return std::string(SOURCE_ROOT) + "/daemon/internal/tunnel/singbox/testdata/" + sub; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Names of the cases in `sub`: the files ending in `suffix`, sorted.
inline std::vector<std::string> cases(const std::string& sub, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir(sub))) {
    std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.push_back(name.substr(0, name.size() - suffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Compares `actual` byte for byte with the golden file, or rewrites it.
inline void expectGolden(const std::string& path, const std::string& actual) {
  const char* update = std::getenv("UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " missing; run with UPDATE_GOLDEN=1 and review it";
  EXPECT_EQ(readFile(path), actual) << "golden file " << path;
}

/// The policy the golden files are made with.
inline EnginePolicy policy() {
  return {{"quillon://app", "http://localhost:5173"},
          "/ProgramData/korvald",
          {"192.0.2.10", "2001:db8::10"},
          "/ProgramData/korvald/engine-cache-0.db"};
}

inline ServerConfig params(const std::string& name) {
  auto j = nlohmann::json::parse(readFile(dir("generated/") + name + ".params.json"));
  ServerConfig c;
  c.Protocol = j.value("protocol", "");
  c.ServerAddress = j.value("server_address", "");
  c.ServerPort = j.value("server_port", int64_t{0});
  c.PublicKey = j.value("public_key", "");
  c.PrivateKey = j.value("private_key", "");
  c.PresharedKey = j.value("preshared_key", "");
  c.AssignedIP = j.value("assigned_ip", "");
  c.DNS = j.value("dns", std::vector<std::string>{});
  c.MTU = j.value("mtu", int64_t{0});
  c.Keepalive = j.value("keepalive", int64_t{0});
  c.UUID = j.value("uuid", "");
  c.Flow = j.value("flow", "");
  c.RealityPublicKey = j.value("reality_public_key", "");
  c.ShortID = j.value("short_id", "");
  c.ServerName = j.value("server_name", "");
  c.Password = j.value("password", "");
  c.UpMbps = j.value("up_mbps", int64_t{0});
  c.DownMbps = j.value("down_mbps", int64_t{0});
  return c;
}

/// The generator's output for a generated case.
inline std::string generated(const std::string& name) {
  auto r = generateSingboxConfig(params(name));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : "";
}

/// The file the service writes for `config` (after any patching).
inline std::string fileFor(const logging::Logger& log, const std::string& config) {
  auto r = injectController(log, config, kPort, kSecret, policy());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : "";
}

/// The file the service writes for a patched case.
inline std::string patchedFile(const logging::Logger& log, const std::string& name) {
  return fileFor(log, patchDNSToUDP(log, readFile(dir("patched/") + name + ".input.json")));
}

/// A logger that keeps its entries in `entries`.
inline logging::Logger memoryLogger(std::shared_ptr<std::vector<logging::MemorySink::Entry>> entries) {
  logging::Logger log;
  log.set_sink(std::make_unique<logging::MemorySink>(std::move(entries)));
  log.set_level(logging::Level::Debug);
  return log.with_component("tunnel");
}

}  // namespace korvald::tunnel::singbox::testing
