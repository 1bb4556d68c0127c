// Runs the real sing-box engine (built by scripts/install-singbox.sh) on the
// configurations the service writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ascii.h"
#include "platform/process.h"
#include "testdata/golden.h"
#include "tunnel/free_port.h"
#include "tunnel/singbox/singbox_controller.h"

namespace korvald::tunnel::singbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Entries = std::vector<logging::MemorySink::Entry>;

// REQUIRE_ENGINE skips a test, rather than failing it, when this file is not executable.
const std::string kEngine = std::string(BUILD_ROOT) + "/engines/bin/sing-box";

#define REQUIRE_ENGINE()                                                                   \
  if (::access(kEngine.c_str(), X_OK) != 0) {                                              \
    GTEST_SKIP() << kEngine << " missing: run scripts/install-singbox.sh (needs Go)"; \
  }

// Every file the service would write for a golden case.
std::vector<std::string> goldenFiles() {
  std::vector<std::string> files;
  // A generated case named by "X.params.json" checks "generated/X.file.json". A patched case named
  // by "X.input.json" checks "patched/X.json".
  for (const std::string& name : testing::cases("generated", ".params.json")) files.push_back("generated/" + name + ".file.json");
  for (const std::string& name : testing::cases("patched", ".input.json")) files.push_back("patched/" + name + ".json");
  return files;
}

class EngineCheck : public ::testing::TestWithParam<std::string> {};

// The engine's own "check -c" must exit with 0. On failure, its stderr and stdout are printed.
TEST_P(EngineCheck, EngineAcceptsFile) {
  REQUIRE_ENGINE();
  platform::ProcessSpec spec;
  spec.program = kEngine;
  spec.args = {"check", "-c", testing::dir(GetParam())};
  auto run = platform::run_captured(spec);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->exit_code, 0) << run->err << run->out;
}

std::string caseName(const ::testing::TestParamInfo<std::string>& info) {
  // gtest accepts only alphanumerics and '_' in test names. Example:
  // "generated/tun-basic.file.json" becomes "generated_tun_basic".
  std::string n = info.param.substr(0, info.param.find('.'));
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Golden, EngineCheck, ::testing::ValuesIn(goldenFiles()), caseName);

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Whether a reply that may stay open has arrived whole: the head of an
// upgraded connection, or a head and the body its length announces.
bool complete(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // A 101 reply keeps the connection open and has no body, so reading stops once its head has
  // arrived.
  if (raw.rfind("HTTP/1.1 101 ", 0) == 0) return true;
  const std::string head = platform::ascii_lower(std::string_view(raw).substr(0, end));
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  // 17 is the length of "\r\ncontent-length:", and stoul skips the space after the colon. Example:
  // with end=40, a length of 5 and 49 bytes read, 49-40-4=5 counts as complete. A head without a
  // length returns false, so reading goes on until the connection closes.
  return raw.size() - end - 4 >= std::stoul(head.substr(at + 17));
}

// One HTTP/1.1 exchange on loopback, read to the end of the connection or
// of the reply.
std::optional<HttpReply> http(int port, const std::string& method, const std::string& path,
                              const std::vector<std::string>& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // recv gives up after five seconds, so a server that never closes the connection ends the read
  // loop instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A header given by the caller, matched by prefix, replaces the default one. This lets the
  // "rebound host" case send its own Host and the WebSocket cases send "Connection: Upgrade".
  auto given = [&](const std::string& name) {
    return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) { return h.rfind(name, 0) == 0; });
  };
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  if (!given("Host:")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!given("Connection:")) req += "Connection: close\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    raw.append(buf, static_cast<size_t>(n));
    if (complete(raw)) break;
  }
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  // A reply without an HTTP/1.1 status line or without a complete head gives nullopt, which each
  // caller asserts against.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
  HttpReply reply;
  // "HTTP/1.1 " is nine characters long, so the three status digits start at offset 9.
  reply.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string h = raw.substr(line, next - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      const std::string name = platform::ascii_lower(std::string_view(h).substr(0, colon));
      // Spaces after the colon are skipped. If a header name repeats, the later value overwrites
      // the earlier one.
      reply.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
    }
    line = next + 2;
  }
  return reply;
}

std::string header(const HttpReply& r, const std::string& name) {
  auto it = r.headers.find(name);
  // A header that was not sent reads as "", which the expectations below use for "absent".
  return it == r.headers.end() ? "" : it->second;
}

// The controller refuses every request without its secret, whatever page
// sends it: a WebSocket from another site, a rebound host name, a simple
// cross-site POST. With the secret it answers, and only the program's own
// origins may read the answer.
TEST(EngineController, SecretRequiredOnlyOwnOriginsAndNoFilesFromCallerConfig) {
  REQUIRE_ENGINE();
  // The build must name at least one origin. The first one plays the program's own page.
  ASSERT_FALSE(controllerOrigins().empty());
  const std::string ownOrigin = controllerOrigins().front();
  // The directory name carries the pid and is cleared before use, so the final listing sees only
  // what this run created.
  fs::path tmp = fs::temp_directory_path() / ("singbox-engine-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "work");
  // The proxy inbound and the controller each get a port. closedPort goes into the UI download
  // URL, and nothing in this test listens on it.
  auto proxyPort = getFreePort();
  auto controllerPort = getFreePort();
  auto closedPort = getFreePort();
  ASSERT_TRUE(proxyPort.ok() && controllerPort.ok() && closedPort.ok());

  // Every risky setting a caller might send appears here: a log file, a cache file, a controller
  // on all interfaces, an external UI with a download, a "*" origin, an empty secret and
  // private-network access. Each must end up removed or replaced.
  json caller = {
      {"log", {{"level", "info"}, {"output", (tmp / "engine.log").string()}}},
      {"inbounds", json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", *proxyPort}}})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"experimental",
       {{"cache_file", {{"enabled", true}, {"path", (tmp / "cache.db").string()}}},
        {"clash_api",
         {{"external_controller", "0.0.0.0:9090"},
          {"external_ui", (tmp / "ui").string()},
          {"external_ui_download_url", "http://127.0.0.1:" + std::to_string(*closedPort) + "/ui.zip"},
          {"external_ui_download_detour", "direct"},
          {"access_control_allow_origin", json::array({"*"})},
          {"secret", ""},
          {"access_control_allow_private_network", true}}}}}};
  auto entries = std::make_shared<Entries>();
  auto secret = newControllerSecret();
  ASSERT_TRUE(secret.ok());
  const std::string bearer = "Authorization: Bearer " + secret.value();
  auto file = injectController(testing::memoryLogger(entries), caller.dump(), *controllerPort, secret.value(),
                               {controllerOrigins(), (tmp / "ProgramData" / "korvald").string(), {}});
  ASSERT_TRUE(file.ok()) << file.error().message();
  // The log file, the cache file (its path, then the whole cache without a
  // caller's account) and every controller setting but the mode.
  std::vector<std::string> removed;
  // The second field of each logged warning names what was removed. The list follows the order in
  // which the steps logged them.
  for (const auto& e : *entries) removed.push_back(e.fields.at(1).value.get<std::string>());
  EXPECT_EQ(removed, (std::vector<std::string>{"log.output", "experimental.cache_file.path",
                                               "experimental.clash_api.access_control_allow_origin",
                                               "experimental.clash_api.access_control_allow_private_network",
                                               "experimental.clash_api.external_controller",
                                               "experimental.clash_api.external_ui",
                                               "experimental.clash_api.external_ui_download_detour",
                                               "experimental.clash_api.external_ui_download_url",
                                               "experimental.clash_api.secret", "experimental.cache_file"}));
  const std::string configPath = (tmp / "config.json").string();
  std::ofstream(configPath) << file.value();

  std::mutex mu;
  std::string output;
  // The same callback collects stdout and stderr, so appends are serialized with `mu`.
  auto keep = [&](std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    output.append(chunk);
  };
  auto scope = platform::CancelScope::make();
  // The child's destructor ends its process group, so every way out of this
  // test (a failed assertion included) stops the engine.
  platform::ProcessSpec spec;
  spec.program = kEngine;
  spec.args = {"run", "-c", configPath};
  spec.working_dir = (tmp / "work").string();
  auto engine = platform::ChildProcess::start(spec, keep, keep, scope);
  ASSERT_TRUE(engine.ok()) << engine.error().message();

  std::optional<HttpReply> up;
  // /version is polled with the secret every 100 ms for up to 20 s. The loop fails early, with the
  // engine's output, if the process has ended.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until && !(up = http(*controllerPort, "GET", "/version", {bearer}));) {
    ASSERT_FALSE((*engine)->try_wait().has_value()) << "engine ended: " << output;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up.has_value()) << "controller never answered: " << output;
  EXPECT_EQ(up->status, 200);

  // These are the WebSocket upgrade headers from a foreign origin. They are shared by each
  // WebSocket case below and by the token check.
  const std::vector<std::string> websocket = {"Origin: https://evil.example", "Upgrade: websocket", "Connection: Upgrade",
                                              "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  struct Refused {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
  };
  // Every one of these requests lacks the configured secret and must get 401. That includes a
  // 32-zero bearer and the empty secret the caller had set.
  const Refused refused[] = {
      {"plain", "GET", "/version", {}},
      {"websocket from another site", "GET", "/traffic", websocket},
      {"websocket logs", "GET", "/logs?level=debug", websocket},
      {"websocket with an empty token", "GET", "/connections?token=", websocket},
      {"rebound host", "GET", "/connections", {"Host: rebind.example:9090"}},
      {"cross-site text POST", "PUT", "/configs", {"Origin: https://evil.example", "Content-Type: text/plain", "Content-Length: 0"}},
      {"cross-site DELETE", "DELETE", "/connections", {"Origin: https://evil.example"}},
      {"wrong secret", "GET", "/version", {"Authorization: Bearer " + std::string(32, '0')}},
      {"the caller's empty secret", "GET", "/version", {"Authorization: Bearer "}},
  };
  for (const Refused& r : refused) {
    auto reply = http(*controllerPort, r.method, r.path, r.headers);
    ASSERT_TRUE(reply.has_value()) << r.name;
    EXPECT_EQ(reply->status, 401) << r.name;
  }
  // The reader's way: the secret in the header, or a WebSocket's token.
  auto withToken = http(*controllerPort, "GET", "/traffic?token=" + secret.value(), websocket);
  ASSERT_TRUE(withToken.has_value());
  EXPECT_EQ(withToken->status, 101);

  auto foreign = http(*controllerPort, "GET", "/version", {"Origin: https://evil.example", bearer});
  ASSERT_TRUE(foreign.has_value());
  // Even with the secret, a foreign Origin gets no allow-origin header, so a browser keeps the
  // reply from that page.
  EXPECT_EQ(header(*foreign, "access-control-allow-origin"), "");

  auto own = http(*controllerPort, "GET", "/version", {"Origin: " + ownOrigin, bearer});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status, 200);
  // Only a listed origin is echoed back in the allow-origin header.
  EXPECT_EQ(header(*own, "access-control-allow-origin"), ownOrigin);

  // A DELETE preflight that asks for private-network access never gets the allow-private-network
  // header. Only the own origin gets allow-origin.
  for (const std::string& origin : {std::string("https://evil.example"), ownOrigin}) {
    auto preflight = http(*controllerPort, "OPTIONS", "/connections",
                          {"Origin: " + origin, "Access-Control-Request-Method: DELETE",
                           "Access-Control-Request-Private-Network: true"});
    ASSERT_TRUE(preflight.has_value()) << origin;
    EXPECT_EQ(header(*preflight, "access-control-allow-private-network"), "") << origin;
    EXPECT_EQ(header(*preflight, "access-control-allow-origin"), origin == ownOrigin ? ownOrigin : "") << origin;
  }

  // Resetting the child ends the engine's process group before the directory is listed, so files
  // written on exit are counted too.
  engine->reset();

  std::vector<std::string> left;
  // Only config.json and the empty working directory may remain. No log, cache, UI or download
  // file may appear at any path the caller gave.
  for (const auto& e : fs::recursive_directory_iterator(tmp)) left.push_back(fs::relative(e.path(), tmp).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "work"})) << output;
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace korvald::tunnel::singbox
