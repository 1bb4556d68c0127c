// The desktop program in a real window under an own Xvfb, inside a network
// namespace of the test's own: the real korvald with stand-in tools and a
// stand-in engine, the pages' fixture backend on loopback. Sign in, pick a
// server, Connect, moving totals, Disconnect; then the same through the
// tray's page calls. The backend sees each session registered and closed
// with its byte totals, and no engine outlives its tunnel.
#include <gtest/gtest.h>

#include "window_e2e_support.h"

namespace quillon::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ChildProgram;
using testing::descendants;
using testing::read_text;
using testing::step;
using testing::XvfbDisplay;
using namespace std::chrono_literals;

const std::string kSignIn = step(
    "signed-in",
    "await until(()=>document.getElementById('login-email'));"
    "progress('login form');fill('login-email','ann@example.com');fill('login-password','pw');"
    "document.getElementById('login-btn').click();" +
    testing::kUntilSignedIn +
    "report('signed-in',{user:document.getElementById('login-email').value});");

const std::string kPickServer = step(
    "picked",
    "document.querySelector('.nav-item[data-page=\"servers\"]').click();"
    "await until(()=>document.querySelector('.server-card[data-server-id=\"de-1\"]'),10000);"
    "progress('server list');document.querySelector('.server-card[data-server-id=\"de-1\"]').click();"
    "report('picked',{server:(await state()).selectedServer.id});");

// Brings the tunnel up with `start`, waits for two different non-zero
// totals, takes it down with `stop`; reports what the page showed.
std::string round_trip(const std::string& name, const std::string& start, const std::string& stop) {
  return step(name,
              start +
                  ";await until(async()=>(await state()).vpnState==='connected',60000);"
                  "var orb=document.getElementById('vpn-orb').className;"
                  "await until(async()=>(await state()).traffic.totalSent>0);"
                  "var first=(await state()).traffic.totalSent;"
                  "await until(async()=>(await state()).traffic.totalSent>first,20000);"
                  "var moved=(await state()).traffic;"
                  "var shown=document.getElementById('vpn-total-traffic').textContent;" +
                  stop +
                  ";await until(async()=>(await state()).vpnState==='disconnected',60000);"
                  "report('" + name +
                  "',{orb:orb,first:first,moved:moved,shown:shown,"
                  "after:(await state()).vpnState,orbAfter:document.getElementById('vpn-orb').className});");
}

class WindowConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_for_window_test(); !missing.empty()) GTEST_SKIP() << missing;
    if (access(korvald_.c_str(), X_OK) != 0) GTEST_SKIP() << "korvald is not built";
    std::string why;
    ASSERT_TRUE(testing::enter_own_network_namespace(why)) << why;
    display_ = std::make_unique<XvfbDisplay>();
    ASSERT_TRUE(display_->display()) << "Xvfb did not start";
    root_ = fs::temp_directory_path() / ("quillon-window-e2e-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // The machine's registry: the service backs up the user's proxy values
    // from it before every connection.
    fs::create_directories(root_ / "registry");
    fs::create_directories(root_ / "ProgramData" / "korvald");
    // korvald takes an engine only from beside itself or from its own folder.
    const fs::path engine = root_ / "ProgramData" / "korvald" / "sing-box";
    fs::copy_file(engine_, engine);
    std::ofstream(root_ / "ProgramData" / "korvald" / "config.yaml") << "singbox_binary: " << engine.string() << "\n";
  }
  void TearDown() override {
    host_.reset();
    service_.reset();
    backend_.reset();
    display_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  std::string path(const char* name) const { return (root_ / name).string(); }

  Json ask_page(const std::string& name, const std::string& script, std::chrono::seconds limit = 60s,
                bool repeat = true) {
    return testing::ask_page(*host_, name, script, limit, repeat);
  }

  /// The fixture backend's requests of `path` so far.
  std::vector<Json> backend_requests(const std::string& api_path) {
    backend_->send("log");
    auto line = backend_->wait_for("LOG ", 10s);
    std::vector<Json> out;
    if (!line) return out;
    for (auto& request : Json::parse(line->substr(4))) {
      if (request["path"] == "/api/v1" + api_path) out.push_back(request);
    }
    return out;
  }

  std::string logs() {
    std::string seen;
    if (host_) {
      for (const auto& line : host_->lines()) seen += line.substr(0, 300) + "\n";
    }
    return "host said:\n" + seen + "host:\n" + read_text(path("host.err")) + "\nkorvald:\n" + read_text(path("korvald.err")) +
           tail(read_text(root_ / "ProgramData" / "korvald" / "daemon.log"));
  }
  static std::string tail(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }

  const std::string korvald_ = std::string(BUILD_ROOT) + "/bin/korvald";
  const std::string engine_ = std::string(STAND_IN_DIR) + "/sing-box";
  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<ChildProgram> backend_, service_, host_;
  fs::path root_;
};

TEST_F(WindowConnect, ConnectDisconnectInTheWindowAndThroughTheTray) {
  backend_ = std::make_unique<ChildProgram>(std::vector<std::string>{"/usr/bin/node", FIXTURE_SERVER_SCRIPT},
                                            std::vector<std::string>{}, path("backend.err"));
  auto port_line = backend_->wait_for("PORT ", 30s);
  ASSERT_TRUE(port_line) << read_text(path("backend.err"));
  const std::string api_base = "http://127.0.0.1:" + port_line->substr(5) + "/api/v1";

  // The service on its default loopback port, free in this namespace.
  const std::string engine_env = "STAND_IN_ENGINE={\"pid_file\":\"" + path("engine.pid") + "\",\"interval_ms\":200}";
  service_ = std::make_unique<ChildProgram>(
      std::vector<std::string>{korvald_, "-interactive", "-log-level", "debug"},
      std::vector<std::string>{"ProgramData=" + path("ProgramData"), "WINDOWS_TOOLS_DIR=" STAND_IN_DIR,
                               "STAND_IN_LOG=" + path("service-tools.log"), "WINDOWS_REGISTRY_DIR=" + path("registry"),
                               "TMPDIR=" + root_.string(), engine_env},
      path("korvald.err"));
  auto listening = [&] {
    return read_text(root_ / "ProgramData" / "korvald" / "daemon.log").find("gRPC server listening") !=
           std::string::npos;
  };
  for (int i = 0; i < 200 && !listening() && service_->running(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(listening()) << logs();

  host_ = std::make_unique<ChildProgram>(
      std::vector<std::string>{SHELL_TEST_HOST_PATH},
      std::vector<std::string>{
          "DISPLAY=" + display_->name(), "HOME=" + path("home"), "LOCALAPPDATA=" + path("local"),
          "XDG_DATA_HOME=" + path("data"), "XDG_CACHE_HOME=" + path("cache"), "XDG_RUNTIME_DIR=" + root_.string(),
          "WINDOWS_TOOLS_DIR=" STAND_IN_DIR, "STAND_IN_LOG=" + path("tools.log"),
          "WINDOWS_REGISTRY_DIR=" + path("registry"), "INTERNET_SETTINGS_LOG=" + path("internet.log"),
          "KORVALD_PORT=50051"},
      path("host.err"));
  ASSERT_TRUE(host_->wait_for("READY", 60s)) << logs();
  ASSERT_TRUE(ask_page("page", testing::kPageProbe).is_object()) << logs();

  // The embedded pages were built for the real backend: the stored address
  // is used from the first moment of a load, so store the fixture's and load
  // again.
  host_->send("eval main " + testing::kLeaving + "localStorage.setItem('quillon_api_base','" + api_base +
              "');location.reload()");
  auto stored = [](const Json& report) {
    return report.is_object() && report["api"].is_string() ? report["api"].get<std::string>() : "";
  };
  Json page;
  for (int i = 0; i < 30 && stored(page) != api_base; ++i) page = ask_page("page", testing::kPageProbe);
  ASSERT_EQ(stored(page), api_base) << page.dump() << logs();

  auto signed_in = ask_page("signed-in", kSignIn, 60s, false);
  ASSERT_EQ(signed_in.is_object() ? signed_in["user"] : Json(), "ann@example.com") << signed_in.dump() << logs();
  auto picked = ask_page("picked", kPickServer, 60s);
  ASSERT_EQ(picked.is_object() ? picked["server"] : Json(), "de-1") << picked.dump() << logs();

  struct Case {
    const char* name;
    const char* start;
    const char* stop;
  };
  const Case cases[] = {
      {"window", "document.getElementById('vpn-orb').click()", "document.getElementById('vpn-orb').click()"},
      {"tray", "toggleVPN()", "disconnectVPN()"},
  };
  size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trip = ask_page(c.name, round_trip(c.name, c.start, c.stop), 150s, false);
    ASSERT_TRUE(trip.is_object() && !trip.contains("error")) << trip.dump() << logs();
    EXPECT_EQ(trip["orb"], "vpn-orb connected") << trip.dump();
    EXPECT_GT(trip["moved"]["totalSent"].get<double>(), trip["first"].get<double>()) << trip.dump();
    EXPECT_EQ(trip["after"], "disconnected");
    EXPECT_NE(trip["orbAfter"], "vpn-orb connected");

    ++sessions;
    auto registered = backend_requests("/vpn/connect");
    std::vector<Json> closed;
    for (int i = 0; i < 50 && closed.size() < sessions; ++i, std::this_thread::sleep_for(100ms)) {
      closed = backend_requests("/vpn/disconnect");
    }
    ASSERT_EQ(registered.size(), sessions);
    ASSERT_EQ(closed.size(), sessions);
    auto registration = Json::parse(registered.back()["body"].get<std::string>());
    EXPECT_EQ(registration["server_id"], "de-1");
    auto closing = Json::parse(closed.back()["body"].get<std::string>());
    EXPECT_EQ(closing["session_id"], "fixture-session-" + std::to_string(sessions)) << closing.dump();
    EXPECT_GT(closing.value("bytes_uploaded", 0.0), 0.0) << closing.dump();
    EXPECT_GT(closing.value("bytes_downloaded", 0.0), 0.0) << closing.dump();

    std::vector<pid_t> engines = descendants(service_->pid());
    for (int i = 0; i < 50 && !engines.empty(); ++i, std::this_thread::sleep_for(100ms)) engines = descendants(service_->pid());
    EXPECT_TRUE(engines.empty()) << "an engine is left after the disconnect";
  }
  EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace quillon::shell
