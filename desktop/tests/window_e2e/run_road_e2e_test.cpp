// The road a new user takes: scripts/run.sh itself (what `make run` starts)
// under an own Xvfb, inside a network namespace of the test's own, with the
// test host in place of quillon-desktop so that the window can be driven.
// The run's local backend, its VPN server on the real sing-box and korvald
// with the engine beside it; signing in with the account the run prints,
// Connect, the printed example command moving the figures, Disconnect, and
// Quit from the tray, after which none of the run's processes is left.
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
  run_ = std::make_unique<ChildProgram>(
      std::vector<std::string>{"/bin/sh", RUN_SCRIPT, BUILD_ROOT, "-log-level", "debug"},
      std::vector<std::string>{"DISPLAY=" + display_->name(), "RUN_DIR=" + root_.string(), "QUILLON_DESKTOP=" RUN_HOST_PATH,
                               "DEMO_PORT=" + demo_port_, "BACKEND=", "ProgramData=" + (root_ / "ProgramData").string(),
                               "TMPDIR=" + root_.string()},
      (root_ / "run.err").string());

  // What the run prints before the window opens: the account and the command.
  auto account = run_->wait_for("  sign in with e-mail ", 60s);
  ASSERT_TRUE(account) << logs();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*account, m, std::regex(R"(e-mail (\S+) and password (\S+))"))) << *account;
  const std::string email = m[1], password = m[2];
  auto example = run_->wait_for("  curl -x ", 10s);
  ASSERT_TRUE(example) << logs();
  ASSERT_TRUE(run_->wait_for("READY", 90s)) << logs();

  // The pages find the local backend by their own probe: nothing is stored.
  Json page;
  for (int i = 0; i < 30 && !(page.is_object() && page["api"].is_string()); ++i) {
    page = ask("page", testing::kPageProbe, 10s, true);
    if (!(page.is_object() && page["api"].is_string())) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(page.is_object()) << logs();
  EXPECT_EQ(page["api"], "http://127.0.0.1:" + demo_port_ + "/api/v1") << page.dump();

  auto signed_in = ask("signed-in",
                       step("signed-in",
                            "await until(()=>document.getElementById('login-email'));"
                            "fill('login-email','" + email + "');fill('login-password','" + password + "');"
                            "document.getElementById('login-btn').click();" +
                            testing::kUntilSignedIn +
                            "await until(()=>document.getElementById('settings-email').textContent==='" + email + "');"
                            "report('signed-in',{user:document.getElementById('settings-email').textContent});"),
                       60s);
  ASSERT_TRUE(signed_in.is_object() && !signed_in.contains("error")) << signed_in.dump() << logs();
  EXPECT_EQ(signed_in["user"], email);

  auto connected = ask("connected",
                       step("connected",
                            "document.querySelector('.nav-item[data-page=\"servers\"]').click();"
                            "await until(()=>document.querySelector('.server-card'),15000);"
                            "document.querySelector('.server-card').click();"
                            "document.querySelector('.nav-item[data-page=\"dashboard\"]').click();"
                            "document.getElementById('vpn-orb').click();"
                            "await until(async()=>(await state()).vpnState==='connected',60000);"
                            "report('connected',{orb:document.getElementById('vpn-orb').className,"
                            "title:document.getElementById('titlebar-status-text').textContent});"),
                       120s);
  ASSERT_TRUE(connected.is_object() && !connected.contains("error")) << connected.dump() << logs();
  EXPECT_EQ(connected["orb"], "vpn-orb connected");

  // korvald runs the engine installed beside it: the real one.
  std::string engine;
  for (pid_t pid : descendants(run_->pid())) {
    if (program_of(pid) == (root_ / "install" / "sing-box").string()) engine = program_of(pid);
  }
  EXPECT_FALSE(engine.empty()) << "no engine from the install folder runs";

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
  run_->send("tray quit");
  auto code = run_->wait_exit(60s);
  ASSERT_TRUE(code) << "the run did not end after Quit" << logs();
  EXPECT_EQ(*code, 0) << logs();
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

}  // namespace
}  // namespace quillon::shell
