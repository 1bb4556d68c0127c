// The saved sign-in through the real program: the shell's test host (the
// program as quillon-desktop builds it, with the real pages and permission
// set) in a window under an own Xvfb, inside a network namespace of the
// test's own, against a private keyring. What the page stores outlives a
// restart of the program and signs the user in again; sign-out removes it;
// the traffic window may not touch it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keyring_session.h"
#include "secret_store.h"
// Last: Xlib's macros would break the headers above.
#include "shell_session.h"

namespace quillon::plugins::secrets {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::ChildProgram;
using shell::testing::XvfbDisplay;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stores the token through the bridge, as the page's sign-in does, and
// leaves the saved state of a signed-in user, which holds no token.
constexpr const char* kStore =
    "(async function(){var q=window.__QUILLON__;if(!q||document.readyState!=='complete')return;var r={};"
    "async function t(k,c,a){try{r[k]={ok:await q.invoke(c,a)};}catch(e){r[k]={error:String(e)};}}"
    "await t('token','plugin:secrets|set',{key:'quillon_auth_token',value:'tok-display-1'});"
    "await t('foreign','plugin:secrets|set',{key:'quillon_state',value:'x'});"
    "localStorage.setItem('quillon_state',JSON.stringify({token:null,"
    "user:{id:7,nickname:'Ann',email:'ann@example.com'},selectedServer:null,settings:{}}));"
    "q.invoke('test_report',{name:'stored',result:r});})()";

// Reports once the page has taken the saved sign-in up again.
constexpr const char* kRestored =
    "(async function(){var q=window.__QUILLON__;var app=document.getElementById('app');"
    "if(!q||!app||app.style.display!=='flex')return;"
    "q.invoke('test_report',{name:'restored',user:document.getElementById('sidebar-username').textContent,"
    "saved:JSON.parse(localStorage.getItem('quillon_state')||'null')});})()";

// Signs out with the page's own operation and reports once the protected
// entry is gone.
constexpr const char* kSignOut =
    "(async function(){var q=window.__QUILLON__;if(!q)return;"
    "if(document.getElementById('app').style.display==='flex')window.handleLogout();"
    "var token=await q.invoke('plugin:secrets|get',{key:'quillon_auth_token'});if(token!==null)return;"
    "q.invoke('test_report',{name:'signed-out',login:document.getElementById('login-screen').style.display,"
    "saved:localStorage.getItem('quillon_state')});})()";

constexpr const char* kFromTraffic =
    "(async function(){var q=window.__QUILLON__;if(!q)return;var r;"
    "try{r={ok:await q.invoke('plugin:secrets|get',{key:'quillon_auth_token'})};}catch(e){r={error:String(e)};}"
    "q.invoke('test_report',{name:'traffic',result:r});})()";

class SecretsInTheProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!XvfbDisplay::available()) return;
    namespace_ready_ = shell::testing::enter_own_network_namespace(namespace_problem_);
    if (namespace_ready_) display_ = new XvfbDisplay();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (access(SHELL_TEST_HOST_PATH, X_OK) != 0) GTEST_SKIP() << "the shell's test host is not built";
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (!namespace_ready_) GTEST_SKIP() << "needs its own network namespace (root): " << namespace_problem_;
    ASSERT_TRUE(display_ && display_->display()) << "Xvfb did not start";
    root_ = fs::temp_directory_path() / ("quillon-secrets-display-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // The same home on every start, so that the page's local storage, like
  // the keyring, outlives a restart.
  std::unique_ptr<ChildProgram> start_host() {
    auto path = [&](const char* name) { return (root_ / name).string(); };
    return std::make_unique<ChildProgram>(
        std::vector<std::string>{SHELL_TEST_HOST_PATH},
        std::vector<std::string>{"DISPLAY=" + display_->name(), "HOME=" + path("home"), "LOCALAPPDATA=" + path("local"),
                                 "XDG_DATA_HOME=" + path("data"), "XDG_CACHE_HOME=" + path("cache"),
                                 "XDG_RUNTIME_DIR=" + root_.string(), "WINDOWS_TOOLS_DIR=" STAND_IN_DIR,
                                 "STAND_IN_LOG=" + path("tools.log"), "WINDOWS_REGISTRY_DIR=" + path("registry"),
                                 "INTERNET_SETTINGS_LOG=" + path("internet.log"),
                                 // Nothing listens there in this namespace: the exit clean-up ends at once.
                                 "KORVALD_PORT=1"},
        path("host.err"));
  }

  static Json ask(ChildProgram& host, const std::string& label, const std::string& name, const std::string& script) {
    auto deadline = shell::testing::Clock::now() + 60s;
    while (shell::testing::Clock::now() < deadline) {
      host.send("eval " + label + " " + script);
      auto line = host.wait_for("REPORT ", 2s);
      if (!line) continue;
      auto report = Json::parse(line->substr(7), nullptr, false);
      if (report.is_object() && report.value("name", "") == name) return report;
    }
    return Json();
  }

  void stop(ChildProgram& host) {
    host.send("exit 0");
    EXPECT_EQ(host.wait_exit(60s), 0) << read_text(root_ / "host.err");
  }

  static XvfbDisplay* display_;
  static bool namespace_ready_;
  static std::string namespace_problem_;
  fs::path root_;
};

XvfbDisplay* SecretsInTheProgram::display_ = nullptr;
bool SecretsInTheProgram::namespace_ready_ = false;
std::string SecretsInTheProgram::namespace_problem_;

TEST_F(SecretsInTheProgram, TheSavedSignInOutlivesARestartAndGoesAtSignOut) {
  QUILLON_KEYRING_SESSION_OR_SKIP(keyring);
  auto store = make_secret_service_store("com.quillon.desktop");
  ASSERT_TRUE(store->remove("quillon_auth_token").ok());

  {
    auto host = start_host();
    ASSERT_TRUE(host->wait_for("READY", 60s)) << read_text(root_ / "host.err");
    auto stored = ask(*host, "main", "stored", kStore);
    ASSERT_TRUE(stored.is_object()) << "the page never reported; host log:\n" << read_text(root_ / "host.err");
    EXPECT_EQ(stored["result"]["token"], Json({{"ok", nullptr}})) << stored.dump();
    EXPECT_EQ(stored["result"]["foreign"]["error"],
              "invalid args `key` for command `set`: not a secret this program keeps");
    auto traffic = ask(*host, "traffic", "traffic", kFromTraffic);
    ASSERT_TRUE(traffic.is_object());
    EXPECT_EQ(traffic["result"]["error"], "plugin:secrets|get not allowed on window `traffic` at origin quillon://app")
        << traffic.dump();
    stop(*host);
  }
  // In the user's keyring, not in a file of the program's own.
  EXPECT_EQ(store->read("quillon_auth_token")->value_or("<absent>"), "tok-display-1");

  auto host = start_host();
  ASSERT_TRUE(host->wait_for("READY", 60s)) << read_text(root_ / "host.err");
  auto restored = ask(*host, "main", "restored", kRestored);
  ASSERT_TRUE(restored.is_object()) << "the saved sign-in was not taken up; host log:\n"
                                    << read_text(root_ / "host.err");
  EXPECT_EQ(restored["user"], "Ann");
  EXPECT_EQ(restored["saved"]["token"], nullptr);

  auto signed_out = ask(*host, "main", "signed-out", kSignOut);
  ASSERT_TRUE(signed_out.is_object());
  EXPECT_EQ(signed_out["login"], "flex");
  EXPECT_EQ(signed_out["saved"], nullptr);
  stop(*host);
  EXPECT_FALSE(store->read("quillon_auth_token")->has_value());
}

}  // namespace
}  // namespace quillon::plugins::secrets
