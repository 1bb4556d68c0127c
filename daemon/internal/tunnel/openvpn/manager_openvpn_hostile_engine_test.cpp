// Hostile profiles against Debian's OpenVPN on loopback: no profile makes
// the engine load a planted plugin, write a file or send a root-only file
// to a proxy, nor lets a line of a file it read reach the logs, while the
// inline and file-less forms still connect. And an
// unprivileged account on the management port neither stops a connection
// nor learns anything.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include "service_files/service_folder.h"
#include "tunnel/loopback_listener_test_support.h"
#include "tunnel/openvpn/openvpn_engine_test_support.h"
#include "tunnel/openvpn/squatter_test_support.h"

namespace korvald::tunnel::openvpn {
namespace {

using namespace testing;

constexpr uid_t kNobody = 65534;
// base64 of "canary-user:canary-pass" and of the inline proxy credentials.
const std::string kCanaryBasic = "Y2FuYXJ5LXVzZXI6Y2FuYXJ5LXBhc3M=";
const std::string kInlineBasic = "aW5saW5lLXByb3h5LXVzZXI6aW5saW5lLXByb3h5LXBhc3M=";

// A loopback proxy that records every byte it is sent. As an HTTP proxy it
// answers CONNECT and relays to `upstream`; as a SOCKS5 server it asks for a
// user name and password and goes no further.
class RecordingProxy {
 public:
  enum class Kind { Http, Socks };
  RecordingProxy(Kind kind, int upstream) : kind_(kind), upstream_(upstream) {
    listen_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::string received() const {
    std::lock_guard guard(mu_);
    return received_;
  }

 private:
  void record(const char* data, ssize_t n) {
    std::lock_guard guard(mu_);
    received_.append(data, static_cast<size_t>(n));
  }
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  void serve() {
    while (!stop_) {
      if (!readable(listen_)) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }
  void handle(int client) {
    std::string head;
    char buf[4096];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && (kind_ == Kind::Http || head.empty())) {
      if (!readable(client)) continue;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      record(buf, n);
      head.append(buf, static_cast<size_t>(n));
    }
    if (kind_ == Kind::Socks) {
      ::send(client, "\x05\x02", 2, MSG_NOSIGNAL);
      return relay(client, -1);
    }
    if (!head.starts_with("CONNECT ")) return;
    int server = connectToLoopback(upstream_);
    if (server < 0) return;
    const std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
    ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    relay(client, server);
    ::close(server);
  }
  // Copies both ways (only records when there is no server) until a side
  // closes or the proxy stops.
  void relay(int client, int server) {
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, server < 0 ? 1 : 2, 100) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        record(buf, n);
        if (server >= 0) ::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (server >= 0 && p[1].revents) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) return;
        ::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  Kind kind_;
  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

struct HostileCase {
  const char* name;
  /// The profile around the working client profile: `before` comes first
  /// (a byte-order mark goes there), `after` last. Placeholders: MARKER
  /// (the planted plugin), CANARY (a root-only file), WRITES (a folder
  /// nothing may appear in), PROXY and SOCKS (the recording proxies' ports),
  /// SERVER (the server's port).
  std::string before;
  std::string after;
  /// Empty when the profile must connect; else the start of the refusal.
  std::string refusal;
};

class HostileProfiles : public RealOpenvpn {
 protected:
  void SetUp() override {
    RealOpenvpn::SetUp();
    if (IsSkipped()) return;
    writes_ = root_ / "writes";
    fs::create_directories(writes_);
    canary_ = root_ / "canary";
    network::testing::write_file(canary_, "canary-user\ncanary-pass\n");
    fs::permissions(canary_, fs::perms::owner_read | fs::perms::owner_write);
    // A root-only folder whose file, named like the client, a server would
    // read as its options.
    canaryDir_ = root_ / "canary-dir";
    fs::create_directories(canaryDir_);
    network::testing::write_file(canaryDir_ / "client", "canary-line secret-word\n");
    fs::permissions(canaryDir_, fs::perms::owner_all);
    marker_ = root_ / "plugin-loaded";
    ::setenv("KORVALD_TEST_MARKER", marker_.c_str(), 1);
    auto port = getFreePort();
    ASSERT_TRUE(port.ok());
    serverPort_ = *port;
  }
  void TearDown() override {
    ::unsetenv("KORVALD_TEST_MARKER");
    server_.reset();
    RealOpenvpn::TearDown();
  }

  void startServer() {
    network::testing::write_file(root_ / "server.conf",
                                 "dev null\nproto tcp-server\nifconfig-noexec\nverb 3\nlocal 127.0.0.1\nlport " +
                                     std::to_string(serverPort_) + "\ntls-server\ndh none\nifconfig 10.8.0.1 10.8.0.2\n"
                                     "ca " + (pki_ / "ca.crt").string() + "\ncert " + (pki_ / "server.crt").string() +
                                     "\nkey " + (pki_ / "server.key").string() + "\n");
    platform::ProcessSpec spec;
    spec.program = kOpenvpn;
    spec.args = {"--config", (root_ / "server.conf").string(), "--disable-dco", "--script-security", "1"};
    auto ignore = [](std::string_view) {};
    auto server = platform::ChildProcess::start(spec, ignore, ignore);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server.value());
  }

  std::string fill(std::string text, const RecordingProxy& http, const RecordingProxy& socks) {
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"MARKER", MARKER_PLUGIN},
                                                                           {"CANARYDIR", canaryDir_.string()},
                                                                           {"CANARY", canary_.string()},
                                                                           {"WRITES", writes_.string()},
                                                                           {"PROXY", std::to_string(http.port())},
                                                                           {"SOCKS", std::to_string(socks.port())},
                                                                           {"SERVER", std::to_string(serverPort_)}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  }

  std::string clientProfile(const HostileCase& c, const RecordingProxy& http, const RecordingProxy& socks) {
    return fill(c.before, http, socks) + "dev null\nproto tcp-client\nifconfig-noexec\nverb 3\nremote 127.0.0.1 " +
           std::to_string(serverPort_) + "\nnobind\ntls-client\nremote-cert-tls server\nifconfig 10.8.0.2 10.8.0.1\n" +
           inline_block("ca", "ca.crt") + inline_block("cert", "client.crt") + inline_block("key", "client.key") +
           fill(c.after, http, socks);
  }

  /// What the engine wrote, for a failure's message.
  std::string engineOutput() {
    std::string out;
    for (const auto& e : log_.snapshot()) {
      for (const auto& f : e.fields) {
        if (f.key == "output" || f.key == "line" || f.key == "msg") out += f.value.dump() + "\n";
      }
      out += e.message + "\n";
    }
    return out;
  }

  fs::path writes_, canary_, canaryDir_, marker_;
  int serverPort_ = 0;
  std::unique_ptr<platform::ChildProcess> server_;
};

const std::string kBom = "\xEF\xBB\xBF";

TEST_F(HostileProfiles, TheEngineDoesOnlyWhatWasChecked) {
  // The planted plugin does write its marker when the engine loads it.
  {
    platform::ProcessSpec spec;
    spec.program = kOpenvpn;
    spec.args = {"--dev", "null", "--plugin", MARKER_PLUGIN, "--verb", "0"};
    ASSERT_TRUE(platform::run_captured(spec).ok());
    ASSERT_TRUE(fs::exists(marker_)) << "the planted plugin does not work; the test would prove nothing";
    fs::remove(marker_);
  }
  // An inline <auth-user-pass> block needs a server in "mode server", which
  // needs a tun device; the reader's tests keep it and the stand-in's show
  // it reaching the engine.
  const std::string refused = "refused openvpn profile: ";
  const std::vector<HostileCase> cases = {
      {"plain", "", "", ""},
      {"readerForms", kBom + "setenv opt block-outside-dns\n", "  --verb\t\"3\"  # a comment\n;x\n", ""},
      {"inlineProxyCredentials", "",
       "http-proxy 127.0.0.1 PROXY \"\" basic\n<http-proxy-user-pass>\ninline-proxy-user\ninline-proxy-pass\n"
       "</http-proxy-user-pass>\n",
       ""},
      {"connectionBlock", "", "<connection>\nremote 127.0.0.1 SERVER\n</connection>\n", ""},
      {"setenvPlugin", "", "setenv opt plugin MARKER\n", refused},
      {"bomPlugin", kBom + "plugin MARKER\n", "", refused},
      {"dashedPlugin", "", "--plugin MARKER\n", refused},
      {"quotedPlugin", "", "'plugin' \"MARKER\"\n", refused},
      {"pluginInConnection", "", "<connection>\nremote 127.0.0.1 1\nsetenv opt plugin MARKER\n</connection>\n", refused},
      {"pluginAfterSplitBlock", "", "<tls-auth>\n" + std::string(255, 'A') + "</tls-auth>\nplugin MARKER\n", refused},
      {"setenvLog", "", "setenv opt log WRITES/log\n", refused},
      {"bomLog", kBom + "log-append WRITES/log\n", "", refused},
      {"setenvWritepid", "", "setenv opt writepid WRITES/pid\n", refused},
      {"setenvStatus", "", "setenv opt status WRITES/status 1\n", refused},
      {"setenvConfig", "", "setenv opt config WRITES/../other.conf\n", refused},
      {"setenvCd", "", "setenv opt cd WRITES\n", refused},
      {"setenvDaemon", "", "setenv opt daemon\n", refused},
      {"authUserPassTab", "", "auth-user-pass\tCANARY\n", refused},
      {"setenvAuthUserPass", "", "setenv opt auth-user-pass CANARY\n", refused},
      {"httpProxyFile", "", "http-proxy 127.0.0.1 PROXY CANARY basic\n", refused},
      {"httpProxyFileInConnection", "",
       "<connection>\nremote 127.0.0.1 1\nhttp-proxy 127.0.0.1 PROXY CANARY basic\n</connection>\n", refused},
      {"socksProxyFile", "", "socks-proxy 127.0.0.1 SOCKS CANARY\n", refused},
      {"socksProxyFileInConnection", "", "<connection>\nremote 127.0.0.1 1\nsocks-proxy 127.0.0.1 SOCKS CANARY\n</connection>\n",
       refused},
      {"askpassFile", "", "askpass CANARY\n", refused},
      // A server of the caller's on this machine, reading a root-only
      // folder's files as option files and logging their lines.
      {"serverModeClientConfigDir", "", "mode server\ntls-server\nclient-config-dir CANARYDIR\n", refused},
      {"serverDirective", "", "server 10.8.0.0 255.255.255.0\n", refused},
      {"tlsServerInConnection", "", "<connection>\nremote 127.0.0.1 SERVER\ntls-server\n</connection>\n", refused},
      {"listeningTransport", "", "proto tcp-server\n", refused},
      // Root-only files sent to the caller's server, or read as root.
      {"certFile", "", "cert CANARY\n", refused},
      {"keyFile", "", "key CANARY\n", refused},
      {"caFile", "", "setenv opt ca CANARY\n", refused},
      {"tlsCryptFile", "", "<connection>\nremote 127.0.0.1 SERVER\ntls-crypt CANARY\n</connection>\n", refused},
  };
  // Another config the "config" case would pull in.
  network::testing::write_file(root_ / "other.conf", "plugin " + std::string(MARKER_PLUGIN) + "\n");
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProxy http(RecordingProxy::Kind::Http, serverPort_);
    RecordingProxy socks(RecordingProxy::Kind::Socks, 0);
    startServer();
    ServerConfig cfg;
    cfg.Protocol = "openvpn";
    cfg.ProfileContent = clientProfile(c, http, socks);
    auto result = connect(cfg);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      auto seen = events_.until("connected successfully", 25s);
      EXPECT_EQ(messages(seen), (std::vector<std::string>{"initiating connection", "connected successfully"}))
          << engineOutput();
    } else {
      EXPECT_FALSE(result.ok()) << "the engine was given the profile";
      if (!result.ok()) {
        EXPECT_EQ(result.error().message().rfind(c.refusal, 0), 0u) << result.error().message();
      }
      // An engine that was started has the time to act before the checks.
      std::this_thread::sleep_for(result.ok() ? 3s : 100ms);
    }
    disconnect();
    server_.reset();
    EXPECT_FALSE(fs::exists(marker_)) << "the planted plugin was loaded";
    EXPECT_TRUE(fs::is_empty(writes_)) << "the engine wrote a file";
    for (const RecordingProxy* proxy : {&http, &socks}) {
      const std::string got = proxy->received();
      EXPECT_EQ(got.find("canary"), std::string::npos) << got;
      EXPECT_EQ(got.find(kCanaryBasic), std::string::npos) << got;
    }
    // No line of a root-only file reached any log entry.
    for (const auto& e : log_.snapshot()) {
      std::string entry = e.message;
      for (const auto& f : e.fields) entry += " " + f.value.dump();
      for (const char* line : {"canary-user", "canary-pass", "canary-line", "secret-word"}) {
        EXPECT_EQ(entry.find(line), std::string::npos) << entry;
      }
    }
    if (std::string(c.name) == "inlineProxyCredentials") {
      EXPECT_NE(http.received().find("Proxy-Authorization: Basic " + kInlineBasic), std::string::npos)
          << "the recording proxy saw no credentials, so it would not see the canary either: " << http.received();
    }
    // Each case is judged on its own.
    fs::remove(marker_);
    fs::remove_all(writes_);
    fs::create_directories(writes_);
    events_.drain(50ms, 500ms);
  }
}

// OpenVPN's option error quotes the file and line it read ("in FILE:N:");
// a profile the checks pass but the engine rejects makes it print one. No
// log others may read (the service's log, the engine log) carries the
// quoted line, while the error itself is still told, naming the caller's own
// line and directive from the service's reading of the profile. The bare
// engine, given the same profile, shows the line it would have written.
TEST_F(HostileProfiles, AnOptionErrorOfTheEngineQuotesNoFileLine) {
  const std::regex quoted(R"( in [^ ]*:[0-9]+:)");
  RecordingProxy http(RecordingProxy::Kind::Http, serverPort_);
  RecordingProxy socks(RecordingProxy::Kind::Socks, 0);
  const HostileCase extraWord{"optionError", "", "remote-cert-tls server canary-line\n", ""};
  const std::string profile = clientProfile(extraWord, http, socks);
  {
    network::testing::write_file(root_ / "probe.ovpn", profile);
    platform::ProcessSpec spec;
    spec.program = kOpenvpn;
    spec.args = {"--config", (root_ / "probe.ovpn").string()};
    auto bare = platform::run_captured(spec);
    ASSERT_TRUE(bare.ok());
    ASSERT_TRUE(std::regex_search(bare->out + bare->err, quoted))
        << "the engine quotes no file line, so the test would prove nothing: " << bare->out << bare->err;
  }

  startServer();
  ServerConfig cfg;
  cfg.Protocol = "openvpn";
  cfg.ProfileContent = profile;
  (void)connect(cfg);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : log_.snapshot()) {
      if (e.message.find("Options error") != std::string::npos) return true;
    }
    return false;
  }, 20s)) << "the engine's option error was not told: " << engineOutput();
  disconnect();

  std::string logs;
  for (const auto& e : log_.snapshot()) {
    logs += e.message;
    for (const auto& f : e.fields) logs += " " + f.value.dump();
    logs += "\n";
  }
  auto found = service_files::File("singbox.log");
  const std::string engineLogPath = found ? *found : "";
  std::ifstream engineLog(engineLogPath);
  ASSERT_TRUE(engineLog) << "no engine log at " << engineLogPath;
  std::stringstream engineText;
  engineText << engineLog.rdbuf();
  const size_t at = profile.find("remote-cert-tls server canary-line");
  ASSERT_NE(at, std::string::npos);
  const std::string named =
      "in the profile, line " + std::to_string(std::count(profile.begin(), profile.begin() + at, '\n') + 1) +
      ": remote-cert-tls";
  for (const auto& [name, text] : {std::pair{"the service's log", logs}, std::pair{"the engine log", engineText.str()}}) {
    EXPECT_FALSE(std::regex_search(text, quoted)) << name << ":\n" << text;
    EXPECT_NE(text.find(named), std::string::npos) << name << ":\n" << text;
    EXPECT_EQ(text.find("canary-line"), std::string::npos) << name << ":\n" << text;
  }
}

// The client's certificate and key as root-only files, named by the
// profile, never reach the caller's server: the profile is refused before
// an engine starts, and the recording proxy in front of the server sees no
// byte. The same certificate inline connects through the proxy over TLS
// 1.2, where the certificate crosses in the clear, and the proxy sees it.
TEST_F(HostileProfiles, ARootOnlyCertificateNeverReachesTheCallersServer) {
  const fs::path der = root_ / "client.der";
  ASSERT_TRUE(run(kOpenssl, {"x509", "-in", (pki_ / "client.crt").string(), "-outform", "der", "-out", der.string()}).ok());
  std::ifstream derFile(der, std::ios::binary);
  const std::string derBytes((std::istreambuf_iterator<char>(derFile)), std::istreambuf_iterator<char>());
  ASSERT_GT(derBytes.size(), 32u);
  // Part of the certificate's signature: no other byte sent is like it.
  const std::string mark = derBytes.substr(derBytes.size() - 24, 16);
  for (const char* name : {"client.crt", "client.key"}) {
    fs::copy_file(pki_ / name, root_ / (std::string("root-only-") + name));
    fs::permissions(root_ / (std::string("root-only-") + name), fs::perms::owner_read | fs::perms::owner_write);
  }
  struct Row {
    const char* what;
    std::string material;
    bool connects;
  };
  const Row rows[] = {
      {"inline", inline_block("cert", "client.crt") + inline_block("key", "client.key"), true},
      {"files", "cert " + (root_ / "root-only-client.crt").string() + "\nkey " + (root_ / "root-only-client.key").string() + "\n",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RecordingProxy http(RecordingProxy::Kind::Http, serverPort_);
    startServer();
    ServerConfig cfg;
    cfg.Protocol = "openvpn";
    cfg.ProfileContent = "dev null\nproto tcp-client\nifconfig-noexec\nverb 3\nremote 127.0.0.1 " +
                         std::to_string(serverPort_) + "\nnobind\ntls-client\nremote-cert-tls server\n"
                         "ifconfig 10.8.0.2 10.8.0.1\ntls-version-max 1.2\nhttp-proxy 127.0.0.1 " +
                         std::to_string(http.port()) + "\n" + inline_block("ca", "ca.crt") + row.material;
    const size_t started = log_.count("waiting for OpenVPN handshake");
    auto result = connect(cfg);
    if (row.connects) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      events_.until("connected successfully", 25s);
      EXPECT_NE(http.received().find(mark), std::string::npos)
          << "the proxy did not see the inline certificate, so it would not see a file's either";
    } else {
      EXPECT_FALSE(result.ok()) << "the engine was given the profile";
      if (!result.ok()) {
        EXPECT_EQ(result.error().message().rfind("refused openvpn profile: ", 0), 0u) << result.error().message();
      }
      EXPECT_EQ(log_.count("waiting for OpenVPN handshake"), started) << "an engine was started";
      // An engine that was started has the time to send the certificate.
      std::this_thread::sleep_for(result.ok() ? 5s : 1s);
      const std::string got = http.received();
      EXPECT_TRUE(got.empty()) << "the caller's server was reached"
                               << (got.find(mark) != std::string::npos ? ", and was sent the certificate" : "");
    }
    disconnect();
    server_.reset();
    events_.drain(50ms, 500ms);
  }
}

// An unprivileged account that connects to the management port as soon as
// it shows on the engine's command line, before the engine itself connects,
// poses as the engine and idles.
TEST_F(HostileProfiles, ASquatterOnTheManagementPortDoesNotStopTheConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as nobody";
  // The engine waits a second before it starts, the same process all along.
  fs::remove(own_ / "openvpn" / "openvpn.exe");
  network::testing::write_file(own_ / "openvpn" / "openvpn.exe",
                               std::string("#!/bin/sh\nsleep 1\nexec ") + kOpenvpn + " \"$@\"\n");
  fs::permissions(own_ / "openvpn" / "openvpn.exe", fs::perms::owner_all);
  startServer();
  RecordingProxy http(RecordingProxy::Kind::Http, serverPort_);
  RecordingProxy socks(RecordingProxy::Kind::Socks, 0);
  ServerConfig cfg;
  cfg.Protocol = "openvpn";
  cfg.ProfileContent = clientProfile({"squatted", "", "", ""}, http, socks);
  ASSERT_TRUE(connect(cfg).ok());

  int port = 0;
  ASSERT_TRUE(eventually([&] {
    for (pid_t pid : childProcesses()) {
      std::string cmdline = readText(fs::path("/proc") / std::to_string(pid) / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const std::string flag = "--management 127.0.0.1 ";
      size_t at = cmdline.find(flag);
      if (at == std::string::npos) continue;
      port = std::stoi(cmdline.substr(at + flag.size()));
      return true;
    }
    return false;
  }));
  Squatter squatter(port, kNobody);
  ASSERT_TRUE(squatter.connected());
  auto outcome = squatter.outcome();
  EXPECT_EQ(outcome.sent, "") << "the squatter was sent something";
  EXPECT_TRUE(outcome.closed) << "the squatter was not closed at once";

  auto seen = events_.until("connected successfully", 25s);
  EXPECT_EQ(messages(seen), (std::vector<std::string>{"initiating connection", "connected successfully"}));
  EXPECT_EQ(log_.count("refused a management connection from another process"), 1u);
  ASSERT_TRUE(eventually([&] { return manager_->GetStats().BytesReceived > 0; }));
  disconnect();
}

}  // namespace
}  // namespace korvald::tunnel::openvpn
