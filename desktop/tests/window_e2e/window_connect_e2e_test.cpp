// The desktop program in a real window under an own Xvfb, inside a network
// namespace of the test's own: the real korvald with stand-in tools and a
// stand-in engine, the pages' fixture backend on loopback. Sign in, pick a
// server, Connect, moving totals, Disconnect; then the same through the
// tray's page calls. The backend sees each session registered and closed
// with its byte totals, and no engine outlives its tunnel.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <variant>

#include "platform/registry.h"
#include "testdata/fake_service.h"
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

  /// The pages' fixture backend; its API base.
  std::string start_backend() {
    backend_ = std::make_unique<ChildProgram>(std::vector<std::string>{"/usr/bin/node", FIXTURE_SERVER_SCRIPT},
                                              std::vector<std::string>{}, path("backend.err"));
    auto port_line = backend_->wait_for("PORT ", 30s);
    if (!port_line) return "";
    return "http://127.0.0.1:" + port_line->substr(5) + "/api/v1";
  }

  /// The service on its default loopback port, free in this namespace. The
  /// stand-in engine's tunnel carries: it answers the service's tunnel
  /// check with a delay of 48 ms.
  bool start_service() {
    std::ofstream(path("delay")) << "48\n";
    const std::string engine_env = "STAND_IN_ENGINE={\"pid_file\":\"" + path("engine.pid") +
                                   "\",\"interval_ms\":200,\"delay_file\":\"" + path("delay") + "\"}";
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
    return listening();
  }

  /// The desktop program; true once its main page has loaded.
  bool start_host() {
    host_ = std::make_unique<ChildProgram>(std::vector<std::string>{SHELL_TEST_HOST_PATH},
                                           testing::host_environment(root_, display_->name(), "50051"), path("host.err"));
    return host_->wait_for("READY", 60s) && ask_page("page", testing::kPageProbe).is_object();
  }

  /// The embedded pages were built for the real backend: the stored address
  /// is used from the first moment of a load, so store the fixture's and load
  /// again. The stored address outlives a restart of the program.
  bool point_pages_at(const std::string& api_base) {
    host_->send("eval main " + testing::kLeaving + "localStorage.setItem('quillon_api_base','" + api_base +
                "');location.reload()");
    auto stored = [](const Json& report) {
      return report.is_object() && report["api"].is_string() ? report["api"].get<std::string>() : "";
    };
    Json page;
    for (int i = 0; i < 30 && stored(page) != api_base; ++i) page = ask_page("page", testing::kPageProbe);
    return stored(page) == api_base;
  }

  /// Backend, service and program up, signed in, server de-1 picked; the
  /// backend's API base (empty after a failure).
  std::string sign_in_with_server() {
    const std::string api_base = start_backend();
    EXPECT_FALSE(api_base.empty()) << read_text(path("backend.err"));
    if (api_base.empty()) return "";
    if (!start_service()) {
      ADD_FAILURE() << logs();
      return "";
    }
    if (!start_host() || !point_pages_at(api_base)) {
      ADD_FAILURE() << logs();
      return "";
    }
    sign_in_and_pick();
    return api_base;
  }

  void sign_in() {
    auto signed_in = ask_page("signed-in", kSignIn, 60s, false);
    ASSERT_EQ(signed_in.is_object() ? signed_in["user"] : Json(), "ann@example.com") << signed_in.dump() << logs();
  }

  void sign_in_and_pick() {
    sign_in();
    if (HasFatalFailure()) return;
    auto picked = ask_page("picked", kPickServer, 60s);
    ASSERT_EQ(picked.is_object() ? picked["server"] : Json(), "de-1") << picked.dump() << logs();
  }

  /// Evaluates `script` once without waiting; its report is read later
  /// with report_named.
  void start_script(const std::string& script) { host_->send("eval main " + script); }

  /// The report named `name`, or null after `limit`; other reports are
  /// passed over.
  Json report_named(const std::string& name, std::chrono::seconds limit) {
    return report_where([&](const Json& report) { return report.value("name", "") == name; }, limit);
  }

  /// Whether the script started as step `name` has begun (its progress
  /// report came) within a bound for a hang.
  bool began(const std::string& name) {
    return report_where([&](const Json& report) {
             return report.value("name", "") == "progress" && report.value("at", "") == name;
           }, 120s).is_object();
  }

  template <class Wanted>
  Json report_where(Wanted wanted, std::chrono::seconds limit) {
    auto deadline = testing::Clock::now() + limit;
    while (testing::Clock::now() < deadline) {
      auto line = host_->wait_for("REPORT ", 2s);
      if (!line) continue;
      auto report = Json::parse(line->substr(7), nullptr, false);
      if (report.is_object() && wanted(report)) return report;
    }
    return Json();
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

  /// The states the service's log says it went through, in order.
  std::vector<std::string> service_states() {
    std::vector<std::string> out;
    std::istringstream log(read_text(root_ / "ProgramData" / "korvald" / "daemon.log"));
    for (std::string line; std::getline(log, line);) {
      auto entry = Json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("message", "") == "state changed") out.push_back(entry.value("state", ""));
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
  sign_in_with_server();
  if (HasFailure()) return;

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

// Connects with the orb and waits until the page shows the tunnel up.
const std::string kConnect = step(
    "connected",
    "document.querySelector('.nav-item[data-page=\"dashboard\"]').click();"
    "document.getElementById('vpn-orb').click();"
    "await until(async()=>(await state()).vpnState==='connected',60000);"
    "var s=await state();report('connected',{at:s.connectedAt,server:s.selectedServer&&s.selectedServer.id});");

// Samples the page every 250 ms until `done` (a script expression over the
// sample `s`) holds: the states it went through, whether it said the service
// did not respond, and the first time it showed the connection lost (page
// clock, ms since the epoch). The limit is a bound for a hang.
std::string watch_page(const std::string& name, const std::string& done) {
  return step(name,
              "var seen={},silent=false,caption=false,lost=null,end=Date.now()+120000;"
              "for(;;){var s=await state();seen[s.vpnState]=1;if(s.serviceSilent)silent=true;"
              "if(document.getElementById('vpn-orb-state').textContent==='VPN service not responding')caption=true;"
              "if(lost===null&&s.vpnState==='disconnected')lost=Date.now();"
              "if(" + done + ")break;"
              "if(Date.now()>end)throw new Error('timed out: " + name + "');"
              "await new Promise(r=>setTimeout(r,250));}"
              "report('" + name +
              "',{seen:Object.keys(seen),silent:silent,caption:caption,lost:lost,"
              "end:s.vpnState,endSilent:s.serviceSilent,at:s.connectedAt});");
}

// Once the test set `window.__resumed`: the page's first answer after it
// (no longer silent) and, while it shows the tunnel connected, one more (the
// totals moved on), both taken in.
const std::string kAnsweredTwiceAfterResume =
    "window.__resumed&&!s.serviceSilent&&(s.vpnState!=='connected'||(window.__firstAnswer===undefined?"
    "(window.__firstAnswer=s.traffic.totalSent,false):s.traffic.totalSent!==window.__firstAnswer))";

int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The program killed and started again while connected shows the tunnel at
// once; a service stopped for 20 s is shown as not responding and never as
// disconnected; a service killed is lost at the first refused read.
TEST_F(WindowConnect, TheWindowShowsWhatTheServiceIsIn) {
  const std::string api_base = sign_in_with_server();
  if (HasFailure()) return;
  auto connected = ask_page("connected", kConnect, 90s, false);
  ASSERT_TRUE(connected.is_object() && !connected.contains("error")) << connected.dump() << logs();

  // The program ends without a word and starts again: the page reads the
  // service's state at its start, before anyone signs in.
  ::kill(host_->pid(), SIGKILL);
  ASSERT_TRUE(host_->wait_exit(10s));
  ASSERT_TRUE(start_host()) << logs();
  ASSERT_TRUE(point_pages_at(api_base)) << logs();
  const int64_t loaded = epoch_ms();
  auto restarted = ask_page(
      "restarted",
      step("restarted", "await until(async()=>(await state()).vpnState==='connected',15000);"
                        "var s=await state();report('restarted',{at:s.connectedAt,when:Date.now(),protocol:s.protocol,"
                        "orb:document.getElementById('vpn-orb').className});"),
      30s, false);
  ASSERT_TRUE(restarted.is_object() && !restarted.contains("error")) << restarted.dump() << logs();
  EXPECT_LE(restarted["when"].get<int64_t>() - loaded, 3000 + 1000) << "within one poll of the page's start";
  EXPECT_EQ(restarted["orb"], "vpn-orb connected");
  EXPECT_EQ(restarted["protocol"], "VLESS + Reality");
  // The service's own start of the connection, in whole seconds and taken
  // when the Connect began; the page's first one when the Connect answered,
  // once the engine was up.
  EXPECT_LE(std::abs(restarted["at"].get<int64_t>() - connected["at"].get<int64_t>()), 2000) << restarted.dump();
  // Signing in shows the same connection; picking a server would make a new one.
  sign_in();
  if (HasFatalFailure()) return;
  auto after_sign_in = ask_page("after", step("after", "await until(async()=>(await state()).selectedServer,20000);"
                                                       "var s=await state();report('after',{state:s.vpnState,at:s.connectedAt,"
                                                       "server:s.selectedServer&&s.selectedServer.id,"
                                                       "orb:document.getElementById('vpn-orb').className});"));
  EXPECT_EQ(after_sign_in["state"], "connected") << after_sign_in.dump();
  EXPECT_EQ(after_sign_in["server"], "de-1");
  EXPECT_EQ(after_sign_in["orb"], "vpn-orb connected");
  EXPECT_EQ(after_sign_in["at"], restarted["at"]);

  // The service stops answering for 20 s while the tunnel carries on; the
  // watch goes on until the page has heard from it twice again.
  start_script(watch_page("hung", kAnsweredTwiceAfterResume));
  ASSERT_TRUE(began("hung")) << logs();
  ASSERT_EQ(::kill(service_->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(20s);
  ASSERT_EQ(::kill(service_->pid(), SIGCONT), 0);
  start_script("window.__resumed=1");
  auto hung = report_named("hung", 180s);
  ASSERT_TRUE(hung.is_object() && !hung.contains("error")) << hung.dump() << logs();
  EXPECT_EQ(hung["seen"], Json::array({"connected"})) << "never Disconnected: " << hung.dump();
  EXPECT_TRUE(hung["silent"].get<bool>()) << hung.dump();
  EXPECT_TRUE(hung["caption"].get<bool>()) << hung.dump();
  EXPECT_EQ(hung["end"], "connected");
  EXPECT_FALSE(hung["endSilent"].get<bool>()) << "answering again: " << hung.dump();
  EXPECT_EQ(hung["at"], restarted["at"]) << "the connection's figures kept";

  // The service is killed: nothing listens, and the page says so at once.
  // It goes on for two of the page's polls after the loss: nothing brings
  // the connection back.
  start_script(watch_page("killed", "lost!==null&&Date.now()>lost+6000"));
  ASSERT_TRUE(began("killed")) << logs();
  const std::vector<pid_t> engines = descendants(service_->pid());
  const int64_t killed_at = epoch_ms();
  ASSERT_EQ(::kill(service_->pid(), SIGKILL), 0);
  for (pid_t engine : engines) ::kill(engine, SIGKILL);
  auto killed = report_named("killed", 180s);
  ASSERT_TRUE(killed.is_object() && !killed.contains("error")) << killed.dump() << logs();
  ASSERT_TRUE(killed["lost"].is_number()) << killed.dump();
  EXPECT_LE(killed["lost"].get<int64_t>() - killed_at, 3000 + 1000) << "within one poll interval and 1 s";
  EXPECT_EQ(killed["end"], "disconnected");
  // What the window showed is what the service was in: connected from the
  // Connect, through the stop, until it was killed.
  EXPECT_EQ(service_states(), (std::vector<std::string>{"connecting", "connected"}));
}

// A server that the service loses: the service says reconnecting, which the
// window shows as connecting with the duration running on, then connected
// again. The service here is the contract's stand-in, told what to report.
TEST_F(WindowConnect, AServerLostIsShownReconnectingThenConnected) {
  const std::string api_base = start_backend();
  ASSERT_FALSE(api_base.empty()) << read_text(path("backend.err"));
  const Json up = {{"state", "CONNECTION_STATE_CONNECTED"},
                   {"active_protocol", "PROTOCOL_VLESS_REALITY"},
                   {"connected_since", "2026-01-01T00:00:00Z"},
                   {"latency_ms", "48"},
                   {"traffic", {{"bytes_sent", "1000"}, {"bytes_received", "2000"}}}};
  Json lost = up;
  lost["state"] = "CONNECTION_STATE_RECONNECTING";
  lost.erase("latency_ms");
  quillon::testing::FakeKorvald service(std::nullopt, 50051);
  ASSERT_EQ(service.port(), 50051);
  service.set_scenario({{"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_DISCONNECTED"}}}}}});
  ASSERT_TRUE(start_host()) << logs();
  ASSERT_TRUE(point_pages_at(api_base)) << logs();
  sign_in_and_pick();
  if (HasFatalFailure()) return;
  service.set_scenario({{"GetStatus", {{"reply", up}}}});
  auto connected = ask_page("connected", kConnect, 90s, false);
  ASSERT_TRUE(connected.is_object() && !connected.contains("error")) << connected.dump() << logs();
  // Waits until the page is in state `wanted` with latency `latency` (a
  // script value), then reads the dashboard twice, 1.5 s apart.
  auto shows = [&](const std::string& name, const std::string& wanted, const std::string& latency) {
    return ask_page(name, step(name, "await until(async()=>{var s=await state();return s.vpnState==='" + wanted +
                                         "'&&s.latency===" + latency + ";},20000);var d1=document.getElementById('vpn-duration').textContent;"
                                         "await new Promise(r=>setTimeout(r,1500));var s=await state();"
                                         "report('" + name +
                                         "',{at:s.connectedAt,latency:s.latency,d1:d1,"
                                         "d2:document.getElementById('vpn-duration').textContent,"
                                         "caption:document.getElementById('vpn-orb-state').textContent,"
                                         "orb:document.getElementById('vpn-orb').className,"
                                         "shown:document.getElementById('vpn-latency').textContent});"),
                    60s, false);
  };
  auto first = shows("up", "connected", "48");
  EXPECT_EQ(first["shown"], "48 ms") << first.dump();

  service.set_scenario({{"GetStatus", {{"reply", lost}}}});
  auto reconnecting = shows("reconnecting", "connecting", "null");
  ASSERT_TRUE(reconnecting.is_object() && !reconnecting.contains("error")) << reconnecting.dump() << logs();
  EXPECT_EQ(reconnecting["orb"], "vpn-orb connecting");
  EXPECT_EQ(reconnecting["caption"], "Connecting...");
  EXPECT_EQ(reconnecting["at"], first["at"]);
  EXPECT_NE(reconnecting["d1"], reconnecting["d2"]) << "the duration keeps running: " << reconnecting.dump();
  EXPECT_EQ(reconnecting["shown"], "—");

  service.set_scenario({{"GetStatus", {{"reply", up}}}});
  auto again = shows("again", "connected", "48");
  ASSERT_TRUE(again.is_object() && !again.contains("error")) << again.dump() << logs();
  EXPECT_EQ(again["orb"], "vpn-orb connected");
  EXPECT_EQ(again["at"], first["at"]) << "the same connection";
  EXPECT_EQ(again["shown"], "48 ms");
  EXPECT_EQ(service.methods().size() > 0, true);
  int connects = 0;
  for (const auto& method : service.methods()) connects += method == "ConnectTunnel";
  EXPECT_EQ(connects, 1) << "the window made no connection of its own";
}

// Quit leaves the user's own proxy values exactly as they were, with no
// tunnel ever made and after a connected session; only a proxy that the
// sentinel file says this program switched on is switched off.
TEST_F(WindowConnect, QuitLeavesTheUsersProxyAlone) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  setenv("WINDOWS_REGISTRY_DIR", path("registry").c_str(), 1);
  auto users_proxy = [&] {
    ASSERT_TRUE(platform::registry::set_value(key, "ProxyEnable", uint32_t{1}).ok());
    ASSERT_TRUE(platform::registry::set_value(key, "ProxyServer", std::string("proxy.corp.example:8080")).ok());
  };
  auto proxy_values = [&] {
    Json out = Json::object();
    auto values = platform::registry::list_values(key);
    if (!values.ok()) return out;
    for (const auto& value : *values) {
      if (const auto* number = std::get_if<uint32_t>(&value.data)) out[value.name] = *number;
      if (const auto* text = std::get_if<std::string>(&value.data)) out[value.name] = *text;
    }
    return out;
  };
  auto quit = [&] {
    host_->send("tray quit");
    ASSERT_TRUE(host_->wait_exit(60s)) << logs();
  };
  users_proxy();
  if (HasFatalFailure()) return;
  const Json before = proxy_values();
  ASSERT_EQ(before["ProxyEnable"], 1);

  const std::string api_base = start_backend();
  ASSERT_FALSE(api_base.empty()) << read_text(path("backend.err"));
  ASSERT_TRUE(start_service()) << logs();
  ASSERT_TRUE(start_host()) << logs();
  quit();
  EXPECT_EQ(proxy_values(), before) << "no tunnel";

  ASSERT_TRUE(start_host()) << logs();
  ASSERT_TRUE(point_pages_at(api_base)) << logs();
  sign_in_and_pick();
  if (HasFatalFailure()) return;
  auto trip = ask_page("session", round_trip("session", "toggleVPN()", "disconnectVPN()"), 150s, false);
  ASSERT_TRUE(trip.is_object() && !trip.contains("error")) << trip.dump() << logs();
  quit();
  EXPECT_EQ(proxy_values(), before) << "after a connected session";

  // The sentinel of a run that switched a proxy on: switched off at exit.
  ASSERT_TRUE(start_host()) << logs();
  fs::create_directories(root_ / "home" / ".quillon");
  std::ofstream(root_ / "home" / ".quillon" / "proxy_active") << "x";
  quit();
  Json off = before;
  off["ProxyEnable"] = 0;
  EXPECT_EQ(proxy_values(), off) << "with the sentinel";
  EXPECT_FALSE(fs::exists(root_ / "home" / ".quillon" / "proxy_active"));
}

}  // namespace
}  // namespace quillon::shell
