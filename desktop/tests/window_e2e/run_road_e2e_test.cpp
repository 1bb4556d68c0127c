// The road a new user takes: scripts/run.sh itself (what `make run` starts)
// under an own Xvfb, inside a network namespace of the test's own, with the
// test host in place of quillon-desktop so that the window can be driven.
// The run's local backend, its VPN server on the real sing-box and korvald
// with the engine beside it; signing in with the account the run prints,
// Connect, the printed example command moving the figures, Disconnect, and
// Quit from the tray, after which none of the run's processes is left and
// the VPN server's namespace is gone. What the run adds to the network (that
// namespace with its veth pair, korvald's nftables table for its engine)
// lives in the test's namespace.
// Then what a user meets next: korvald ended while connected shown as lost
// and started again, a restart that keeps the sign-in (the run's Secret
// Service) and connects by itself, the operator account of the run opening the
// operator and support consoles, and Launch at Startup showing what the
// run's registry holds. A payment and a support conversation of the demo
// account go to the operator and back. The run's helpers hold no rights and
// relay nothing to this machine, and a second run beside the first says in
// one line what is taken, changing nothing of the first.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

/// The command line of a process, its arguments joined by blanks.
std::string command_line_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

/// The real and effective user ids of a process ("Uid:" of its status).
std::pair<long, long> user_ids_of(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    long real = -1, effective = -1;
    ids >> real >> effective;
    return {real, effective};
  }
  return {-1, -1};
}

/// A TCP listener on 127.0.0.1 of the test's own, counting who reaches it.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), size) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
      port_ = ntohs(at.sin_port);
    }
  }
  ~LoopbackListener() { close(fd_); }
  int port() const { return port_; }
  /// Connections accepted so far (each closed at once).
  int reached() {
    for (int peer; (peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(peer);
      ++reached_;
    }
    return reached_;
  }

 private:
  int fd_ = -1, port_ = 0, reached_ = 0;
};

/// A free TCP port on 127.0.0.1, as the system hands one out.
int free_port() {
  LoopbackListener probe;
  return probe.port();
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

  /// Signs out (the step reports under `name`), then in as `account`.
  void switch_account(const Account& account, const std::string& name) {
    auto out = ask(name, step(name, "window.handleLogout();"
                                    "await until(()=>getComputedStyle(document.getElementById('login-screen')).display!=='none');"
                                    "report('" + name + "',{});"),
                   30s);
    ASSERT_TRUE(out.is_object() && !out.contains("error")) << out.dump() << logs();
    auto in = sign_in(account.email, account.password);
    ASSERT_TRUE(in.is_object() && !in.contains("error")) << in.dump() << logs();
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
            "WINDOWS_REGISTRY_DIR=" + (root_ / "registry").string(), "TMPDIR=" + root_.string()};
  }

  struct Fetched {
    int exit = -1;
    std::string body;
  };
  /// curl with `args` (silent, the body into a file of the test's folder).
  Fetched fetch(std::vector<std::string> args) {
    static int serial = 0;
    const fs::path body = root_ / ("fetched-" + std::to_string(++serial));
    args.insert(args.begin(), {"/usr/bin/curl", "-s", "-o", body.string(), "--max-time", "20"});
    ChildProgram curl(args, {});
    auto code = curl.wait_exit(60s);
    return {code.value_or(-1), read_text(body)};
  }

  /// The process below the run whose command line holds `part`; -1 when none.
  pid_t running_with(const std::string& part) {
    for (pid_t pid : descendants(run_->pid())) {
      if (command_line_of(pid).find(part) != std::string::npos) return pid;
    }
    return -1;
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
  // The VPN server's namespace of the run, and its veth pair with it, go too.
  const fs::path demo_namespace = "/run/netns/quillon-run-" + std::to_string(run_->pid());
  EXPECT_TRUE(fs::exists(demo_namespace)) << logs();
  quit_run();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(demo_namespace));
  EXPECT_NE(std::system("ip link show quillon-demo >/dev/null 2>&1"), 0) << "the run's veth pair is left";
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


TEST_F(RunRoad, ADemoPaymentIsApprovedAndASupportMessageReachesTheOperatorAndBack) {
  Account demo;
  start_and_sign_in("  sign in with e-mail ", demo);
  if (HasFatalFailure()) return;
  auto operator_line = printed("  or, as an operator ");
  ASSERT_TRUE(operator_line) << logs();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*operator_line, m, std::regex(R"(e-mail (\S+) and password (\S+))"))) << *operator_line;
  const Account operator_account{m[1], m[2]};
  const std::string backend = "http://127.0.0.1:" + demo_port_ + "/";

  // The manual payment of the plan "Max": a QR image from the run's backend
  // (the window admits that origin's images), the bank card's demo values,
  // then the reference and a receipt submitted.
  auto paid = ask("paid",
                  step("paid",
                       "window.openPaymentModal(6,'Max',29900,false,999000,3999);"
                       "window.switchPaymentMethod('wechat');"
                       "var img=document.getElementById('mp-qr-image');"
                       "await until(()=>img.src.startsWith('" + backend + "')&&img.complete&&img.naturalWidth>0,15000);"
                       "var qr={src:img.src,width:img.naturalWidth};"
                       "window.switchPaymentMethod('bank_transfer');"
                       "var bank=document.getElementById('mp-bank-info').textContent;"
                       "fill('mp-payment-ref','DEMO-REF-57');"
                       "var files=new DataTransfer();"
                       "files.items.add(new File([new Uint8Array([137,80,78,71,13,10,26,10])],'receipt.png',{type:'image/png'}));"
                       "document.getElementById('mp-receipt-upload').dispatchEvent("
                       "new DragEvent('drop',{dataTransfer:files,bubbles:true,cancelable:true}));"
                       "window.confirmManualPayment();"
                       "var modal=document.getElementById('mp-payment-modal');"
                       "var refused=()=>[...document.querySelectorAll('#toast-container .toast-error')].map(e=>e.textContent);"
                       "await until(()=>getComputedStyle(modal).display==='none'||refused().length>0,20000);"
                       "if(refused().length>0)throw new Error('refused: '+refused().join(' | '));"
                       "document.querySelector('.nav-item[data-page=\"support\"]').click();"
                       "fill('client-support-input','Hello from the demo account');"
                       "document.getElementById('btn-support-send').click();"
                       "var box=document.getElementById('client-support-messages');"
                       "await until(()=>box.textContent.includes('Hello from the demo account'),15000);"
                       "report('paid',{qr:qr,bank:bank,plan:document.getElementById('sidebar-plan').textContent});"),
                  60s);
  ASSERT_TRUE(paid.is_object() && !paid.contains("error")) << paid.dump() << logs();
  EXPECT_EQ(paid["qr"]["src"].get<std::string>().rfind(backend + "api/v1/payment/qr/wechat", 0), 0u) << paid.dump();
  const std::string bank = paid["bank"];
  for (const char* value : {"Demo Bank (no real account)", "DEMOXX00", "0000-0000-0000", "Aurelix Demo"}) {
    EXPECT_NE(bank.find(value), std::string::npos) << value << " not on the card: " << bank;
  }
  EXPECT_EQ(bank.find("—"), std::string::npos) << bank;
  EXPECT_NE(paid["plan"], "Max");

  // The operator approves it and answers the demo account's message in the
  // support console.
  switch_account(operator_account, "as-operator");
  if (HasFatalFailure()) return;
  auto answered = ask("answered",
                      step("answered",
                           "window.confirm=()=>true;"
                           "var nav=document.getElementById('nav-admin');"
                           "await until(()=>nav.style.display!=='none',10000);nav.click();"
                           "var row=()=>[...document.querySelectorAll('#admin-pending-payments .admin-payment-note')]"
                           ".find(e=>e.textContent.includes('DEMO-REF-57'));"
                           "await until(row,15000);"
                           "row().closest('#admin-pending-payments > *').querySelector('.admin-action-btn:not(.danger)').click();"
                           "await until(()=>!row(),15000);"
                           "document.querySelector('.nav-item[data-page=\"support\"]').click();"
                           "var item=()=>document.querySelector('#admin-support-convs .support-conv-item[data-user-id=\"1\"]');"
                           "await until(item,15000);item().click();"
                           "var thread=document.getElementById('admin-support-messages');"
                           "await until(()=>thread.textContent.includes('Hello from the demo account'),15000);"
                           "var claim=document.getElementById('admin-support-claim-btn');"
                           "if(getComputedStyle(claim).display!=='none'){claim.click();await until(()=>getComputedStyle(claim).display==='none',10000);}"
                           "fill('admin-support-input','Hello back from support');"
                           "document.getElementById('btn-admin-support-send').click();"
                           "await until(()=>thread.textContent.includes('Hello back from support'),15000);"
                           "report('answered',{summary:thread.textContent.includes('DEMO-REF-57')});"),
                      90s);
  ASSERT_TRUE(answered.is_object() && !answered.contains("error")) << answered.dump() << logs();
  // The payment's summary went into the same conversation.
  EXPECT_EQ(answered["summary"], true);

  // The demo account again: on the paid plan, with the operator's answer.
  switch_account(demo, "as-demo");
  if (HasFatalFailure()) return;
  auto after = ask("after",
                   step("after",
                        "await until(()=>document.getElementById('sidebar-plan').textContent==='Max',15000);"
                        "document.querySelector('.nav-item[data-page=\"support\"]').click();"
                        "var box=document.getElementById('client-support-messages');"
                        "await until(()=>box.textContent.includes('Hello back from support'),15000);"
                        "report('after',{plan:document.getElementById('sidebar-plan').textContent});"),
                   60s);
  ASSERT_TRUE(after.is_object() && !after.contains("error")) << after.dump() << logs();
  EXPECT_EQ(after["plan"], "Max");
  quit_run();
}

TEST_F(RunRoad, TheHelpersHoldNoRightsRelayNothingHereAndASecondRunIsRefusedInOneLine) {
  start_run();
  ASSERT_TRUE(run_->wait_for("READY", 90s)) << logs();
  wait_for_page();
  if (HasFatalFailure()) return;
  auto example = printed("  curl -x ");
  auto account_line = printed("  sign in with e-mail ");
  ASSERT_TRUE(example && account_line) << logs();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*example, m, std::regex(R"(http://site\.aurelix\.test:(\d+)/)"))) << *example;
  const std::string site_port = m[1];
  ASSERT_TRUE(std::regex_search(*account_line, m, std::regex(R"(e-mail (\S+) and password (\S+))"))) << *account_line;
  const std::string email = m[1], password = m[2];

  // The local backend and the VPN server run as an account without rights.
  for (const char* part : {"demo-backend.mjs", "vpn-server.json"}) {
    const pid_t pid = running_with(part);
    ASSERT_GT(pid, 0) << "nothing below the run runs " << part;
    auto [real, effective] = user_ids_of(pid);
    EXPECT_GT(real, 0) << part;
    EXPECT_GT(effective, 0) << part;
  }
  // The keyring's password is the run folder's own, readable by its owner only.
  const fs::path password_file = root_ / "keyring-password";
  ASSERT_TRUE(fs::exists(password_file));
  EXPECT_EQ(fs::status(password_file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_GE(read_text(password_file).size(), 32u);

  // A client of the VPN server of the test's own, with the configuration the
  // backend hands the demo account: the demo site is reached through it; a
  // listener on loopback and korvald's RPC port, by address or by name, are
  // not.
  const std::string api = "http://127.0.0.1:" + demo_port_ + "/api/v1";
  auto login = fetch({"-H", "content-type: application/json", "-d",
                      Json{{"email", email}, {"password", password}}.dump(), api + "/auth/login"});
  auto token = Json::parse(login.body, nullptr, false);
  ASSERT_TRUE(token.is_object() && token["data"]["access_token"].is_string()) << login.body;
  auto config = fetch({"-H", "authorization: Bearer " + token["data"]["access_token"].get<std::string>(),
                       api + "/vpn/servers/local-1/config"});
  auto client = Json::parse(config.body, nullptr, false);
  ASSERT_TRUE(client.is_object() && client["data"]["config"].is_object()) << config.body;
  Json relay = client["data"]["config"];
  const int relay_port = free_port();
  relay["inbounds"][0]["listen_port"] = relay_port;
  const fs::path relay_config = root_ / "relay.json";
  std::ofstream(relay_config) << relay.dump();
  ChildProgram relay_engine({std::string(BUILD_ROOT) + "/engines/bin/sing-box", "run", "-c", relay_config.string()}, {},
                            (root_ / "relay.log").string());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(relay_port);
  Fetched site;
  for (int i = 0; i < 100 && site.body.find("came through the tunnel") == std::string::npos; ++i) {
    site = fetch({"-x", proxy, "http://site.aurelix.test:" + site_port + "/"});
    if (site.body.find("came through the tunnel") == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(site.body.find("came through the tunnel"), std::string::npos) << read_text(root_ / "relay.log") << logs();

  LoopbackListener listener;
  ASSERT_GT(listener.port(), 0);
  const fs::path service_log = root_ / "ProgramData" / "korvald" / "daemon.log";
  auto refused_callers = [&] {
    const std::string log = read_text(service_log);
    size_t seen = 0;
    for (size_t at = log.find("refused RPC caller"); at != std::string::npos; at = log.find("refused RPC caller", at + 1)) ++seen;
    return seen;
  };
  const size_t refused_before = refused_callers();
  const std::string listener_port = std::to_string(listener.port());
  for (const std::string& target : std::vector<std::string>{"http://127.0.0.1:" + listener_port + "/", "http://localhost:" + listener_port + "/",
                                                           "http://127.0.0.1:50051/", "http://localhost:50051/"}) {
    fetch({"-x", proxy, target});
  }
  // The site's name leads to the site's port only, whatever port is asked.
  auto other = fetch({"-x", proxy, "http://site.aurelix.test:" + listener_port + "/"});
  EXPECT_NE(other.body.find("came through the tunnel"), std::string::npos) << other.body;
  EXPECT_EQ(listener.reached(), 0) << "the VPN server relayed to a listener on loopback";
  EXPECT_EQ(refused_callers(), refused_before) << "the VPN server relayed to korvald's RPC port";

  // A second run beside this one: one line says what is taken and by whom,
  // and nothing of the first run changes.
  struct Kept {
    fs::path path;
    std::string text;
  };
  std::vector<Kept> kept;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file() && entry.path().extension() == ".log") kept.push_back({entry.path(), read_text(entry.path())});
  }
  ASSERT_FALSE(kept.empty());
  const pid_t backend_pid = running_with("demo-backend.mjs");
  const pid_t service_pid = running(root_ / "install" / "korvald");
  const std::string other_port = std::to_string(free_port());
  struct Second {
    std::string name, run_dir, demo_port, says;
  };
  const std::vector<Second> seconds = {
      {"the same run folder", root_.string(), demo_port_,
       "make run: " + root_.string() + " is in use by the run of PID " + std::to_string(run_->pid()) + " "},
      {"another folder, the same backend port", (root_ / "other").string(), demo_port_,
       "make run: port " + demo_port_ + " of the local account backend is taken by node (PID " + std::to_string(backend_pid) + ")"},
      {"another folder and port", (root_ / "other").string(), other_port,
       "make run: port 50051 of korvald (127.0.0.1:50051) is taken by korvald (PID " + std::to_string(service_pid) + ")"},
  };
  for (const auto& second : seconds) {
    const fs::path err = root_ / "second.err";
    ChildProgram run({"/bin/sh", RUN_SCRIPT, BUILD_ROOT},
                     {"DISPLAY=" + display_->name(), "RUN_DIR=" + second.run_dir, "QUILLON_DESKTOP=" RUN_HOST_PATH,
                      "DEMO_PORT=" + second.demo_port, "BACKEND=", "ProgramData=" + second.run_dir + "/ProgramData",
                      "TMPDIR=" + root_.string()},
                     err.string());
    auto code = run.wait_exit(60s);
    ASSERT_TRUE(code) << second.name;
    EXPECT_EQ(*code, 1) << second.name;
    run.wait_for("never", 1s);
    EXPECT_TRUE(run.lines().empty()) << second.name << ": " << run.lines().front();
    const std::string said = read_text(err);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << second.name << ": " << said;
    EXPECT_EQ(said.rfind(second.says, 0), 0u) << second.name << ": " << said;
  }
  for (const auto& log : kept) {
    EXPECT_EQ(read_text(log.path).rfind(log.text, 0), 0u) << log.path << " changed other than by growing";
  }
  EXPECT_FALSE(fs::exists(root_ / "ProgramData" / "korvald" / "daemon.log.previous"));

  // The first run still answers: a sign-in through its backend and korvald.
  auto signed_in = sign_in(email, password);
  ASSERT_TRUE(signed_in.is_object() && !signed_in.contains("error")) << signed_in.dump() << logs();
  EXPECT_TRUE(alive(service_pid));
  const pid_t server_pid = running_with("vpn-server.json");
  quit_run();
  // The helpers end with the run, although they run as another account.
  for (pid_t helper : {backend_pid, server_pid}) {
    for (int i = 0; i < 50 && alive(helper); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(alive(helper)) << command_line_of(helper);
  }
}

}  // namespace
}  // namespace quillon::shell
