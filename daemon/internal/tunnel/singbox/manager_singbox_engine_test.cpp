// The manager with the real sing-box engine: a proxy inbound on loopback
// whose outbound reaches a second sing-box acting as the server, an HTTP
// fetch through it, and traffic figures from the real controller stream.
#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>

#include "tunnel/free_port.h"
#include "tunnel/loopback_listener_test_support.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel::singbox {
namespace {

using namespace testing;
using nlohmann::json;

const std::string kEngine = std::string(BUILD_ROOT) + "/engines/bin/sing-box";

// Serves the same body to every request on a loopback port.
class BodyServer {
 public:
  explicit BodyServer(std::string body) : body_(std::move(body)) {
    fd_ = testing::listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\nConnection: close\r\n\r\n" + body_;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

size_t collect(char* data, size_t, size_t size, void* out) {
  static_cast<std::string*>(out)->append(data, size);
  return size;
}

// The name the proxied fetch asks for: the service refuses every
// destination on this machine, so the client engine sees a name, and the
// server engine sends it to the test's loopback site.
constexpr const char* kSiteName = "site.example";

// GET through the HTTP proxy; the body or "" on failure.
std::string fetchThroughProxy(int proxyPort, int serverPort) {
  CURL* curl = curl_easy_init();
  std::string body;
  std::string url = std::string("http://") + kSiteName + ":" + std::to_string(serverPort) + "/";
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK ? body : "";
}

class RealSingbox : public ManagerTest {
 protected:
  void SetUp() override {
    if (::access(kEngine.c_str(), X_OK) != 0) GTEST_SKIP() << kEngine << " missing: run scripts/install-singbox.sh";
    ManagerTest::SetUp();
    // The real engine needs the production wait before its controller
    // listens; the reader asks once.
    Timings timings = shortTimings();
    timings.statsStartDelay = Timings{}.statsStartDelay;
    // The second engine, the server, listens on loopback.
    EnginePolicy policy;
    policy.localTargetsRefused = false;
    manager_ = Manager::NewManager(log_.log, dns_, kEngine, std::make_shared<platform::reach::RecordingGuard>(), timings,
                                   policy);
    manager_->Subscribe(events_.queue);
  }
};

TEST_F(RealSingbox, ProxiesThroughASecondEngineAndReportsItsTraffic) {
  const std::string body(256 * 1024, 'x');
  BodyServer site(body);
  auto serverPort = getFreePort();
  auto proxyPort = getFreePort();
  ASSERT_TRUE(serverPort.ok() && proxyPort.ok());
  // Shadowsocks on both ends: the client's outbound and the server's inbound.
  auto shadowsocks = [&](json side) {
    side["method"] = "aes-128-gcm";
    side["password"] = "loopback-test-password";
    return side;
  };
  json serverConfig = {
      {"log", {{"level", "warn"}}},
      {"inbounds", json::array({shadowsocks(
                       {{"type", "shadowsocks"}, {"tag", "ss-in"}, {"listen", "127.0.0.1"}, {"listen_port", *serverPort}})})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"route",
       {{"rules", json::array({{{"domain", json::array({kSiteName})},
                                {"action", "route-options"},
                                {"override_address", "127.0.0.1"}}})}}}};
  const fs::path serverFile = root_ / "server.json";
  network::testing::write_file(serverFile, serverConfig.dump());
  platform::ProcessSpec spec;
  spec.program = kEngine;
  spec.args = {"run", "-c", serverFile.string()};
  auto server = platform::ChildProcess::start(spec, [](std::string_view) {}, [](std::string_view) {});
  ASSERT_TRUE(server.ok()) << server.error().message();

  json client = {
      {"log", {{"level", "warn"}}},
      {"inbounds", json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", *proxyPort}}})},
      {"outbounds",
       json::array({shadowsocks({{"type", "shadowsocks"}, {"tag", "ss-out"}, {"server", "127.0.0.1"}, {"server_port", *serverPort}}),
                    {{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"final", "ss-out"}}}};
  ServerConfig cfg;
  cfg.Protocol = "vless_reality";
  cfg.RawSingboxConfig = client.dump();
  ASSERT_TRUE(connect(cfg).ok());
  EXPECT_EQ(manager_->State(), State::Connected);

  // The controller reports once a second; fetch for a few of its samples.
  std::string got;
  bool moving = false;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until && !moving;) {
    got = fetchThroughProxy(*proxyPort, site.port());
    Stats s = manager_->GetStats();
    moving = !got.empty() && s.BytesReceived >= body.size() && s.DownloadSpeed > 0;
  }
  EXPECT_EQ(got, body);
  Stats live = manager_->GetStats();
  EXPECT_GE(live.BytesReceived, body.size());
  EXPECT_GT(live.BytesSent, 0u);
  EXPECT_TRUE(moving) << "no sample with traffic from the controller";
  EXPECT_EQ(log_.count("failed to connect to sing-box traffic endpoint"), 0u)
      << log_.field("failed to connect to sing-box traffic endpoint", "error");

  // The fetch went through the server engine: without it, nothing arrives.
  server->reset();
  EXPECT_EQ(fetchThroughProxy(*proxyPort, site.port()), "");

  disconnect();
  EXPECT_EQ(manager_->State(), State::Disconnected);
  EXPECT_EQ(manager_->GetStats().DownloadSpeed, 0u);
  EXPECT_GE(manager_->GetStats().BytesReceived, live.BytesReceived);
  EXPECT_FALSE(fs::exists(configFile()));
}

}  // namespace
}  // namespace korvald::tunnel::singbox
