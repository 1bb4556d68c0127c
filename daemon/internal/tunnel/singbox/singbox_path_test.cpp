#include "tunnel/singbox/singbox_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvald::tunnel::singbox {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<logging::MemorySink::Entry>;

class SingboxPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("singbox-path-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "own");
    fs::create_directories(root_ / "bin");
    ::setenv("PLATFORM_EXECUTABLE_PATH", (root_ / "own" / "korvald").c_str(), 1);
    ::setenv("PATH", ("relative:" + (root_ / "bin").string()).c_str(), 1);
    log_.set_sink(std::make_unique<logging::MemorySink>(entries_));
  }
  void TearDown() override {
    ::chdir("/");
    fs::remove_all(root_);
  }

  std::string file(const std::string& rel, bool executable) {
    fs::path p = root_ / rel;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p.string();
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  std::string find(const std::string& configured, const std::string& client) {
    ServerConfig params;
    params.SingboxBinary = client;
    return getSingboxPath(log_, configured, &params);
  }

  fs::path root_;
  std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
  logging::Logger log_;
};

TEST_F(SingboxPath, ClientPathFirstWhenExecutable) {
  std::string client = file("sing-box-client", true);
  std::string configured = file("sing-box-configured", true);
  EXPECT_EQ(find(configured, client), client);
  EXPECT_TRUE(entries_->empty());
}

TEST_F(SingboxPath, UnusableClientPathWarnsAndFallsBack) {
  std::string configured = file("sing-box-configured", true);
  file("own/korvald", true);
  fs::create_hard_link(root_ / "own" / "korvald", root_ / "sing-box-linked");
  for (std::string client : {(root_ / "missing").string(), dir("a-folder"), file("not-executable", false),
                             file("korvald-copy", true), (root_ / "sing-box-linked").string()}) {
    entries_->clear();
    EXPECT_EQ(find(configured, client), configured) << client;
    ASSERT_EQ(entries_->size(), 1u);
    EXPECT_EQ(entries_->at(0).message, "Client-supplied sing-box path not found, using fallback");
    EXPECT_EQ(entries_->at(0).fields.front().key, "path");
    EXPECT_EQ(entries_->at(0).fields.front().value, client);
  }
}

// An engine named by the configuration must be named like one and must not
// be the service itself; the neighbour named like an engine is taken.
TEST_F(SingboxPath, ConfiguredPathMustBeAnEngine) {
  std::string own = file("own/korvald", true);
  fs::create_hard_link(own, root_ / "bin" / "sing-box-own");
  struct Case {
    std::string configured;
    std::string reason;
  };
  const std::string engine = file("sing-box-configured", true);
  for (const Case& c : std::vector<Case>{{own, "not named like an engine"},
                                         {(root_ / "bin" / "sing-box-own").string(), "the service's own executable"},
                                         {file("openvpn", true), "not named like an engine"},
                                         {engine, ""}}) {
    entries_->clear();
    std::string got = getSingboxPath(log_, c.configured, nullptr);
    if (c.reason.empty()) {
      EXPECT_EQ(got, engine);
      EXPECT_TRUE(entries_->empty());
      continue;
    }
    EXPECT_NE(got, c.configured);
    ASSERT_EQ(entries_->size(), 1u) << c.configured;
    EXPECT_EQ(entries_->at(0).message, "refused configured sing-box path, using the service's own search");
    EXPECT_EQ(entries_->at(0).fields.back().value, c.reason);
  }
}

TEST_F(SingboxPath, OwnFolderSkipsTheServiceItself) {
  file("own/korvald", true);
  fs::create_hard_link(root_ / "own" / "korvald", root_ / "own" / "sing-box-a");
  std::string engine = file("own/sing-box-b", true);
  EXPECT_EQ(getSingboxPath(log_, "", nullptr), engine);
}

TEST_F(SingboxPath, OwnFolderTakesFirstExecutableByName) {
  file("own/sing-box-config.json", false);  // sorts first but is data
  dir("own/sing-box-tools");
  file("own/sing-box.exe", true);
  std::string upper = file("own/SINGBOX-CORE.EXE", true);  // upper case sorts before lower case
  file("bin/sing-box", true);
  EXPECT_EQ(find(file("configured-data", false), ""), upper);
  EXPECT_TRUE(entries_->empty());
}

TEST_F(SingboxPath, OwnFolderSkipsDataFileBesideService) {
  file("own/sing-box-config.json", false);
  std::string exe = file("own/sing-box.exe", true);
  EXPECT_EQ(getSingboxPath(log_, "", nullptr), exe);
}

TEST_F(SingboxPath, SearchPathThenBareName) {
  file("own/sing-box-config.json", false);
  dir("relative");
  file("relative/sing-box", true);  // a relative search-path entry is never searched
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  std::string onPath = file("bin/sing-box", true);
  EXPECT_EQ(getSingboxPath(log_, "", nullptr), onPath);
  fs::remove(onPath);
  for (const char* known : {"/usr/local/bin/sing-box", "/usr/bin/sing-box", "/opt/homebrew/bin/sing-box"}) {
    if (::access(known, X_OK) == 0) GTEST_SKIP() << known << " is installed on this machine";
  }
  EXPECT_EQ(getSingboxPath(log_, "", nullptr), "sing-box");
}

}  // namespace
}  // namespace korvald::tunnel::singbox
