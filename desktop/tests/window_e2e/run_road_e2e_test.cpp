// The road a new user takes: scripts/run.sh itself (what `make run` starts)
// under an own Xvfb, inside a network namespace of the test's own, with the
// test host in place of quillon-desktop so that the window can be driven.
// The run's local backend, its VPN server on the real sing-box and korvald
// with the engine beside it; signing in with the account the run prints,
// Connect, the printed example command moving the figures, Disconnect, and
// Quit from the tray, after which none of the run's processes is left.
// Then what a user meets next: korvald ended while connected shown as lost
// and started again, a restart that keeps the sign-in (the run's Secret
// Service) and connects by itself, the operator account of the run opening the
// operator and support consoles, and Launch at Startup showing what the
// run's registry holds.
#include <signal.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "window_e2e_support.h"

namespace quillon::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::alive;
using testing::ChildProgram;
using testing::descendants;
using testing::read_text;
using testing::step;
using testing::XvfbDisplay;
using namespace std::chrono_literals;

// The example download of the run: 8 MiB.
constexpr double kDownloadBytes = 8.0 * 1024 * 1024;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class RunRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_for_window_test(); !missing.empty()) GTEST_SKIP() << missing;
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    if (access((std::string(BUILD_ROOT) + "/engines/bin/sing-box").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the real sing-box is not built (scripts/install-singbox.sh)";
    }
    std::smatch m;
    const std::string backend = QUILLON_RUN_BACKEND;
    if (!std::regex_match(backend, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) {
      GTEST_SKIP() << "the run's pages are built for " << backend << ", not a local backend";
    }
    demo_port_ = m[1];
    std::string why;
    ASSERT_TRUE(testing::enter_own_network_namespace(why)) << why;
    display_ = std::make_unique<XvfbDisplay>();
    ASSERT_TRUE(display_->display()) << "Xvfb did not start";
    root_ = fs::temp_directory_path() / ("quillon-run-road-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    run_.reset();
    display_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  Json ask(const std::string& name, const std::string& script, std::chrono::seconds limit, bool repeat = false) {
    return testing::ask_page(*run_, name, script, limit, repeat);
  }

  /// Starts scripts/run.sh as `make run` does, on the test's display and in
  /// the test's folder, with the test host as the desktop program.
  void start_run() {
    run_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/bin/sh", RUN_SCRIPT, BUILD_ROOT, "-log-level", "debug"},
        std::vector<std::string>{"DISPLAY=" + display_->name(), "RUN_DIR=" + root_.string(), "QUILLON_DESKTOP=" RUN_HOST_PATH,
                                 "DEMO_PORT=" + demo_port_, "BACKEND=", "ProgramData=" + (root_ / "ProgramData").string(),
                                 "TMPDIR=" + root_.string()},
        (root_ / "run.err").string());
  }

  /// Waits until the main page has loaded and found the local backend.
  void wait_for_page() {
    Json page;
    for (int i = 0; i < 30 && !(page.is_object() && page["api"].is_string()); ++i) {
      page = ask("page", testing::kPageProbe, 10s, true);
      if (!(page.is_object() && page["api"].is_string())) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(page.is_object()) << logs();
    EXPECT_EQ(page["api"], "http://127.0.0.1:" + demo_port_ + "/api/v1") << page.dump();
  }

  /// Signs in with the login form; the settings page's e-mail once shown.
  Json sign_in(const std::string& email, const std::string& password) {
    return ask("signed-in",
               step("signed-in",
                    "await until(()=>document.getElementById('login-email'));"
                    "fill('login-email','" + email + "');fill('login-password','" + password + "');"
                    "document.getElementById('login-btn').click();" +
                    testing::kUntilSignedIn +
                    "await until(()=>document.getElementById('settings-email').textContent==='" + email + "');"
                    "report('signed-in',{user:document.getElementById('settings-email').textContent});"),
               60s);
  }

  struct Account {
    std::string email, password;
  };

  /// Starts the run and, once the page has found the local backend, signs
  /// in with the account the run prints on the line that starts with
  /// `prefix`.
  void start_and_sign_in(const std::string& prefix, Account& account) {
    start_run();
    auto line = run_->wait_for(prefix, 60s);
    ASSERT_TRUE(line) << logs();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(e-mail (\S+) and password (\S+))"))) << *line;
    account = {m[1], m[2]};
    ASSERT_TRUE(run_->wait_for("READY", 90s)) << logs();
    // The pages find the local backend by their own probe: nothing is stored.
    wait_for_page();
    if (HasFatalFailure()) return;
    auto signed_in = sign_in(account.email, account.password);
    ASSERT_TRUE(signed_in.is_object() && !signed_in.contains("error")) << signed_in.dump() << logs();
    EXPECT_EQ(signed_in["user"], account.email);
  }

  /// The first line the run has printed that starts with `prefix`.
  std::optional<std::string> printed(const std::string& prefix) {
    for (const auto& line : run_->lines()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  /// Picks the run's server and connects with the dashboard's orb.
  Json connect(const std::string& name) {
    return ask(name,
               step(name,
                    "document.querySelector('.nav-item[data-page=\"servers\"]').click();"
                    "await until(()=>document.querySelector('.server-card'),15000);"
                    "document.querySelector('.server-card').click();"
                    "document.querySelector('.nav-item[data-page=\"dashboard\"]').click();"
                    "document.getElementById('vpn-orb').click();"
                    "await until(async()=>(await state()).vpnState==='connected',60000);"
                    "report('" + name + "',{orb:document.getElementById('vpn-orb').className,"
                    "title:document.getElementById('titlebar-status-text').textContent});"),
               120s);
  }

  /// The mode class of the traffic widget ("widget vpn" or "widget net"),
  /// which the traffic updater sets in the same pass as the tray tooltip,
  /// once it equals `wanted`; the last one seen otherwise.
  std::string widget_mode(const std::string& wanted, std::chrono::seconds limit) {
    std::string seen;
    auto deadline = testing::Clock::now() + limit;
    while (testing::Clock::now() < deadline && seen != wanted) {
      run_->send("eval traffic (function(){window.__QUILLON__.invoke('test_report',{name:'widget',"
                 "mode:document.getElementById('w').className});})()");
      if (auto line = run_->wait_for("REPORT ", 2s)) {
        auto report = Json::parse(line->substr(7), nullptr, false);
        if (report.is_object() && report.value("name", "") == "widget") seen = report.value("mode", "");
      }
      if (seen != wanted) std::this_thread::sleep_for(500ms);
    }
    return seen;
  }

  /// Quits from the tray and waits until the run has ended.
  void quit_run() {
    run_->send("tray quit");
    auto code = run_->wait_exit(60s);
    ASSERT_TRUE(code) << "the run did not end after Quit" << logs();
    EXPECT_EQ(*code, 0) << logs();
  }

  /// The process below the run that runs `program`; -1 when none does.
  pid_t running(const fs::path& program) {
    for (pid_t pid : descendants(run_->pid())) {
      if (program_of(pid) == program.string()) return pid;
    }
    return -1;
  }

  /// Whether korvald, started a second time, accepts calls within `limit`:
  /// its log then holds the listening entry twice.
  bool listening_again(std::chrono::seconds limit) {
    auto deadline = testing::Clock::now() + limit;
    while (testing::Clock::now() < deadline) {
      const std::string log = read_text(root_ / "ProgramData" / "korvald" / "daemon.log");
      size_t seen = 0;
      for (size_t at = log.find(kListening); at != std::string::npos; at = log.find(kListening, at + 1)) ++seen;
      if (seen >= 2) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static constexpr const char* kListening = "\"gRPC server listening";

  /// The environment run.sh gives korvald.
  std::vector<std::string> service_env() {
    return {"ProgramData=" + (root_ / "ProgramData").string(), "WINDOWS_TOOLS_DIR=" + std::string(BUILD_ROOT) + "/stand-ins",
            "STAND_IN_LOG=" + (root_ / "logs" / "windows-tools.log").string(),
            "WINDOWS_REGISTRY_DIR=" + (root_ / "registry").string(), "TMPDIR=" + root_.string(),
            "KORVALD_ENGINE_REACH_RECORD=" + (root_ / "logs" / "engine-reach.log").string()};
  }

  std::string logs() {
    std::string seen;
    if (run_) {
      for (const auto& line : run_->lines()) seen += line.substr(0, 300) + "\n";
    }
    auto tail = [](const std::string& text) { return text.size() > 3000 ? text.substr(text.size() - 3000) : text; };
    std::string traffic;
    std::istringstream service_log(read_text(root_ / "ProgramData" / "korvald" / "daemon.log"));
    for (std::string line; std::getline(service_log, line);) {
      if (line.find("traffic") != std::string::npos || line.find("stats") != std::string::npos) traffic += line.substr(0, 400) + "\n";
    }
    return "run said:\n" + seen + "service on traffic:\n" + traffic + "run.sh:\n" + read_text(root_ / "run.err") + "\nbackend:\n" +
           tail(read_text(root_ / "logs" / "backend.log")) + "\nkorvald:\n" +
           tail(read_text(root_ / "ProgramData" / "korvald" / "daemon.log")) + "\ndesktop:\n" +
           tail(read_text(root_ / "logs" / "desktop.log"));
  }

  std::string demo_port_;
  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<ChildProgram> run_;
  fs::path root_;
};

TEST_F(RunRoad, SignInConnectTrafficDisconnectAndQuitFromTheTray) {
  // What the run prints before the window opens: the account and the command.
  Account account;
  start_and_sign_in("  sign in with e-mail ", account);
  if (HasFatalFailure()) return;
  auto example = printed("  curl -x ");
  ASSERT_TRUE(example) << logs();

  auto connected = connect("connected");
  ASSERT_TRUE(connected.is_object() && !connected.contains("error")) << connected.dump() << logs();
  EXPECT_EQ(connected["orb"], "vpn-orb connected");

  // korvald runs the engine installed beside it: the real one.
  EXPECT_GT(running(root_ / "install" / "sing-box"), 0) << "no engine from the install folder runs";

  // The example command, as printed, through the proxy of the tunnel. The
  // service counts what the engine reports from its first sample on, a
  // moment after the connect: the command runs until a download shows.
  auto argv = words(*example);
  ASSERT_GE(argv.size(), 3u);
  argv[0] = "/usr/bin/curl";
  argv.push_back("-s");
  Json moved;
  for (int round = 1; round <= 5 && !(moved.is_object() && !moved.contains("error")); ++round) {
    ChildProgram curl(argv, {}, (root_ / "curl.err").string());
    auto curl_exit = curl.wait_exit(60s);
    ASSERT_TRUE(curl_exit && *curl_exit == 0) << *example << "\n" << read_text(root_ / "curl.err") << logs();
    const std::string name = "moved-" + std::to_string(round);
    moved = ask(name,
                step(name, "await until(async()=>(await state()).traffic.totalReceived>=" +
                               std::to_string(kDownloadBytes) +
                               ",8000);var t=(await state()).traffic;"
                               "report('" + name + "',{received:t.totalReceived,"
                               "shown:document.getElementById('vpn-total-traffic').textContent});"),
                30s);
  }
  ASSERT_TRUE(moved.is_object() && !moved.contains("error")) << moved.dump() << logs();
  EXPECT_GE(moved["received"].get<double>(), kDownloadBytes);
  EXPECT_NE(moved["shown"], "") << moved.dump();

  auto disconnected = ask("disconnected",
                          step("disconnected",
                               "document.getElementById('vpn-orb').click();"
                               "await until(async()=>(await state()).vpnState==='disconnected',60000);"
                               "report('disconnected',{orb:document.getElementById('vpn-orb').className});"),
                          90s);
  ASSERT_TRUE(disconnected.is_object() && !disconnected.contains("error")) << disconnected.dump() << logs();
  EXPECT_NE(disconnected["orb"], "vpn-orb connected");

  // Quit from the tray ends the run and everything it started.
  std::vector<pid_t> started = descendants(run_->pid());
  EXPECT_GE(started.size(), 4u) << "backend, VPN server, korvald and the program";
  quit_run();
  if (HasFatalFailure()) return;
  std::vector<pid_t> left;
  for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms)) {
    left.clear();
    for (pid_t pid : started) {
      if (alive(pid)) left.push_back(pid);
    }
    if (left.empty()) break;
  }
  EXPECT_TRUE(left.empty()) << left.size() << " of the run's processes are left, the first " << program_of(left.front());
}

// The texts of the toasts on screen, as a page expression.
constexpr const char* kToastTexts =
    "[...document.querySelectorAll('#toast-container .toast-message')].map(e=>e.textContent)";
// The toast of a service that status reads no longer reach.
constexpr const char* kServiceUnreachable = "The VPN service is not running or cannot be reached.";

TEST_F(RunRoad, TheServiceEndedIsShownAndComingBackAndARestartKeepTheSignInAndAutoConnectConnects) {
  Account account;
  start_and_sign_in("  sign in with e-mail ", account);
  if (HasFatalFailure()) return;
  const std::string& email = account.email;

  // Auto Connect on; Launch at Startup, off in the fresh registry of the
  // run, switched on there.
  auto switches = ask("switches",
                      step("switches",
                           "document.querySelector('.nav-item[data-page=\"settings\"]').click();"
                           "var box=document.getElementById('setting-autoconnect');if(!box.checked)box.click();"
                           "await until(async()=>(await state()).settings.autoConnect===true,5000);"
                           "var start=document.getElementById('setting-autostart');"
                           "await new Promise(r=>setTimeout(r,500));var before=start.checked;start.click();"
                           "await until(()=>start.checked,10000);await new Promise(r=>setTimeout(r,500));"
                           "report('switches',{before:before,after:start.checked});"),
                      30s);
  ASSERT_TRUE(switches.is_object() && !switches.contains("error")) << switches.dump() << logs();
  EXPECT_EQ(switches["before"], false);
  EXPECT_EQ(switches["after"], true);
  EXPECT_NE(read_text(root_ / "registry" / "registry.json").find(RUN_HOST_PATH), std::string::npos);
  auto connected = connect("connected");
  ASSERT_TRUE(connected.is_object() && !connected.contains("error")) << connected.dump() << logs();
  EXPECT_EQ(widget_mode("widget vpn", 15s), "widget vpn");

  // korvald ends while connected (its engine with it).
  const pid_t service = running(root_ / "install" / "korvald");
  ASSERT_GT(service, 0) << "korvald is not below the run";
  ASSERT_EQ(kill(service, SIGKILL), 0);
  for (int i = 0; i < 50 && alive(service); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(alive(service));

  // The first status read that nothing takes, at the 3 s poll (a little
  // more for the read under way): the dashboard, the title bar and the widget (and
  // with it the tray tooltip, written in the same pass) say disconnected,
  // the clock stops, and a toast says the service is not reachable.
  auto lost = ask("lost",
                  step("lost",
                       "var t0=Date.now();"
                       "await until(()=>" + std::string(kToastTexts) + ".includes('" + kServiceUnreachable + "'),20000);"
                       "var after=Date.now()-t0,s=await state(),clock=document.getElementById('vpn-duration').textContent;"
                       "await new Promise(r=>setTimeout(r,2000));"
                       "report('lost',{after:after,state:s.vpnState,orb:document.getElementById('vpn-orb').className,"
                       "title:document.getElementById('titlebar-status-text').textContent,clock:clock,"
                       "later:document.getElementById('vpn-duration').textContent});"),
                  40s);
  ASSERT_TRUE(lost.is_object() && !lost.contains("error")) << lost.dump() << logs();
  EXPECT_LE(lost["after"].get<double>(), 12000.0) << lost.dump();
  EXPECT_EQ(lost["state"], "disconnected");
  EXPECT_NE(lost["orb"], "vpn-orb connected");
  EXPECT_EQ(lost["title"], "Disconnected");
  EXPECT_EQ(lost["clock"], lost["later"]) << "the clock still runs";
  EXPECT_EQ(widget_mode("widget net", 10s), "widget net");

  // korvald started again, as the service control manager would: the page
  // reads the real state, disconnected, and connects through it.
  auto again = std::make_unique<ChildProgram>(
      std::vector<std::string>{(root_ / "install" / "korvald").string(), "-interactive"}, service_env(),
      (root_ / "korvald-again.log").string());
  // The page connects once the service is back: a click before it accepts
  // calls only reports the service as not running.
  ASSERT_TRUE(listening_again(30s)) << logs() << read_text(root_ / "korvald-again.log");
  auto back = ask("back",
                  step("back",
                       "await until(async()=>(await state()).vpnState==='disconnected',30000);"
                       "var orb=document.getElementById('vpn-orb').className;"
                       "orb!=='vpn-orb connected'||(()=>{throw new Error('the orb still says connected')})();"
                       "document.getElementById('vpn-orb').click();"
                       "await until(async()=>(await state()).vpnState==='connected',60000);"
                       "report('back',{orb:orb,title:document.getElementById('titlebar-status-text').textContent});"),
                  120s);
  ASSERT_TRUE(back.is_object() && !back.contains("error")) << back.dump() << logs() << read_text(root_ / "korvald-again.log");
  quit_run();
  if (HasFatalFailure()) return;
  again.reset();

  // The desktop program started again: the saved sign-in comes back from the
  // run's Secret Service, with nothing typed, and Auto Connect connects.
  start_run();
  ASSERT_TRUE(run_->wait_for("READY", 90s)) << logs();
  wait_for_page();
  if (HasFatalFailure()) return;
  auto restored = ask("restored",
                      step("restored",
                           testing::kUntilSignedIn +
                           "await until(()=>document.getElementById('settings-email').textContent==='" + email + "',15000);"
                           "var typed=document.getElementById('login-password').value;"
                           "await until(async()=>(await state()).vpnState==='connected',60000);"
                           "report('restored',{user:document.getElementById('settings-email').textContent,typed:typed,"
                           "orb:document.getElementById('vpn-orb').className});"),
                      120s);
  ASSERT_TRUE(restored.is_object() && !restored.contains("error")) << restored.dump() << logs();
  EXPECT_EQ(restored["user"], email);
  EXPECT_EQ(restored["typed"], "");
  EXPECT_EQ(restored["orb"], "vpn-orb connected");
  quit_run();
}

TEST_F(RunRoad, TheOperatorAccountOpensTheConsolesAndLaunchAtStartupShowsTheRegistry) {
  // The run's registry already holds the program's Run value, as after an
  // earlier switch.
  const std::string run_key = R"(HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";
  fs::create_directories(root_ / "registry");
  ChildProgram seed({std::string(BUILD_ROOT) + "/stand-ins/reg", "add", run_key, "/v", "Aurelix", "/t", "REG_SZ", "/d",
                     "earlier", "/f"},
                    {"WINDOWS_REGISTRY_DIR=" + (root_ / "registry").string(), "STAND_IN_LOG=/dev/null"});
  auto seeded = seed.wait_exit(10s);
  ASSERT_TRUE(seeded && *seeded == 0);
  auto registry_holds = [&] { return read_text(root_ / "registry" / "registry.json").find("\"Aurelix\"") != std::string::npos; };
  ASSERT_TRUE(registry_holds());

  Account account;
  start_and_sign_in("  or, as an operator ", account);
  if (HasFatalFailure()) return;

  // Launch at Startup shows the registry's value; switched off, the value
  // is gone and the switch says so.
  auto shown = ask("autostart-shown",
                   step("autostart-shown",
                        "document.querySelector('.nav-item[data-page=\"settings\"]').click();"
                        "var box=document.getElementById('setting-autostart');"
                        "await until(()=>box.checked,10000);box.click();"
                        "await until(()=>!box.checked,10000);await new Promise(r=>setTimeout(r,500));"
                        "report('autostart-shown',{checked:box.checked});"),
                   30s);
  ASSERT_TRUE(shown.is_object() && !shown.contains("error")) << shown.dump() << logs();
  EXPECT_FALSE(registry_holds()) << read_text(root_ / "registry" / "registry.json");
  auto switched_on = ask("autostart-on",
                         step("autostart-on",
                              "var box=document.getElementById('setting-autostart');box.click();"
                              "await until(()=>box.checked,10000);await new Promise(r=>setTimeout(r,500));"
                              "report('autostart-on',{checked:box.checked,toasts:" + std::string(kToastTexts) + "});"),
                         30s);
  ASSERT_TRUE(switched_on.is_object() && !switched_on.contains("error")) << switched_on.dump() << logs();
  EXPECT_EQ(switched_on["checked"], true);
  for (const auto& text : switched_on["toasts"]) EXPECT_EQ(text.get<std::string>().rfind("Launch at Startup:", 0), std::string::npos) << text;
  const std::string registry = read_text(root_ / "registry" / "registry.json");
  EXPECT_NE(registry.find(RUN_HOST_PATH), std::string::npos) << registry;

  // The operator dashboard with the fixture's figures, a management page
  // with its users, and the support console with its conversations.
  auto consoles = ask("consoles",
                      step("consoles",
                           "var nav=document.getElementById('nav-admin');"
                           "await until(()=>nav.style.display!=='none',10000);nav.click();"
                           "await until(()=>document.getElementById('admin-stat-users').textContent==='152',15000);"
                           "await until(()=>document.querySelectorAll('#admin-pending-payments > *').length>0,15000);"
                           "var users=document.getElementById('admin-stat-users').textContent;"
                           "document.querySelector('.admin-stat-card[data-admin-page=\"admin-users\"]').click();"
                           "await until(()=>document.getElementById('admin-user-list').textContent.includes('lan@example.com'),15000);"
                           "document.querySelector('.nav-item[data-page=\"support\"]').click();"
                           "await until(()=>document.querySelectorAll('#admin-support-convs .support-conv-item').length>=5,15000);"
                           "report('consoles',{users:users,"
                           "pending:document.getElementById('admin-pending-count').textContent,"
                           "console:getComputedStyle(document.getElementById('support-admin-container')).display,"
                           "conversations:document.querySelectorAll('#admin-support-convs .support-conv-item').length});"),
                      60s);
  ASSERT_TRUE(consoles.is_object() && !consoles.contains("error")) << consoles.dump() << logs();
  EXPECT_EQ(consoles["users"], "152");
  EXPECT_EQ(consoles["pending"], "4");
  EXPECT_NE(consoles["console"], "none");
  EXPECT_EQ(consoles["conversations"], 5);
  quit_run();
}

}  // namespace
}  // namespace quillon::shell
