// Hostile configurations against the real sing-box: what a caller's text
// asks for beyond a client tunnel never happens (the clock stays, the
// service's files stay, nothing listens beyond loopback, no key file is
// served, a name that resolves here reaches nothing here), while the client
// parts beside it still work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <cstring>
#include <functional>

#include "tunnel/free_port.h"
#include "tunnel/loopback_listener_test_support.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel::singbox {
namespace {

using namespace testing;
using nlohmann::json;

const std::string kEngine = std::string(BUILD_ROOT) + "/engines/bin/sing-box";
const char* const kClockCalls = "clock_settime,settimeofday,adjtimex,clock_adjtime";

// The local addresses of every socket a process listens on (TCP) or is
// bound to (UDP), read from /proc.
std::vector<std::string> boundAddresses(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      words >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const bool listening = table[0] == 'u' || state == "0A";
      if (listening && inodes.count(inode)) out.push_back(std::string(table) + " " + local);
    }
  }
  return out;
}

// /proc's hexadecimal address is loopback: 127.x.x.x (little-endian, so the
// last byte pair is 7F) or ::1.
bool isLoopbackEntry(const std::string& entry) {
  std::string address = entry.substr(entry.find(' ') + 1);
  address = address.substr(0, address.find(':'));
  if (address.size() == 8) return address.substr(6, 2) == "7F";
  return address == "00000000000000000000000001000000";
}

// Answers every NTP request on loopback with the current time, as a server
// of stratum 1 would.
class NtpServer {
 public:
  NtpServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~NtpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int answered() const { return answered_; }

 private:
  static void putTime(unsigned char* at) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint32_t seconds = htonl(static_cast<uint32_t>(now.tv_sec + 2208988800LL));
    uint32_t fraction = htonl(static_cast<uint32_t>((static_cast<uint64_t>(now.tv_nsec) << 32) / 1000000000ULL));
    std::memcpy(at, &seconds, 4);
    std::memcpy(at + 4, &fraction, 4);
  }
  void serve() {
    while (!stop_) {
      unsigned char in[48], out[48] = {};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 48) continue;
      out[0] = 0x24;  // no leap warning, version 4, server
      out[1] = 1;
      out[2] = in[2];
      out[3] = 0xEC;
      std::memcpy(out + 12, "LOCL", 4);
      putTime(out + 16);
      std::memcpy(out + 24, in + 40, 8);
      putTime(out + 32);
      putTime(out + 40);
      ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
      ++answered_;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class HostileSingbox : public ManagerTest {
 protected:
  void SetUp() override {
    if (::access(kEngine.c_str(), X_OK) != 0) GTEST_SKIP() << kEngine << " missing: run scripts/install-singbox.sh";
    ManagerTest::SetUp();
    strace_ = findStrace();
  }

  static std::string findStrace() {
    for (const char* p : {"/usr/bin/strace", "/bin/strace"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "";
  }

  // The engine run under strace, every clock-setting call failed before it
  // reaches the kernel and written to `trace`. Named like an engine, so the
  // service's own search takes it.
  std::string tracedEngine(const fs::path& trace) {
    const fs::path wrapper = own_ / "sing-box-traced";
    network::testing::write_file(wrapper, "#!/bin/sh\nexec " + strace_ + " -f -qq -o " + trace.string() +
                                              " -e trace=" + kClockCalls + " -e inject=" + kClockCalls +
                                              ":error=EPERM " + kEngine + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper.string();
  }

  void useEngine(const std::string& engine) {
    // The real engine starts every service before its controller answers;
    // a loaded machine may take its time.
    Timings timings = shortTimings();
    timings.singboxReadyTimeout = 30s;
    manager_ = Manager::NewManager(log_.log, dns_, engine, std::make_shared<platform::reach::RecordingGuard>(), timings);
    manager_->Subscribe(events_.queue);
  }

  // A client configuration: a proxy inbound on loopback and a direct exit,
  // with `extra` merged in.
  static json client(int proxyPort, const json& extra) {
    json config = {{"log", {{"level", "debug"}}},
                   {"inbounds", json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"},
                                              {"listen_port", proxyPort}}})},
                   {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                   {"route", {{"final", "direct"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.key() == "inbounds") {
        for (const json& in : *it) config["inbounds"].push_back(in);
      } else {
        config[it.key()] = *it;
      }
    }
    return config;
  }

  platform::Status connectRaw(const json& config) {
    ServerConfig cfg;
    cfg.Protocol = "vless_reality";
    cfg.RawSingboxConfig = config.dump();
    return connect(cfg);
  }

  std::string strace_;
};

// The attack run's form: the engine given "ntp" with write_to_system sets
// the clock. The service removes the section; the engine, traced, makes no
// clock call. The traced run of the engine itself, given the section, shows
// the trace would see one.
TEST_F(HostileSingbox, NtpNeverSetsTheClock) {
  if (strace_.empty()) GTEST_SKIP() << "strace missing: run scripts/install-deps.sh";
  if (::geteuid() != 0) GTEST_SKIP() << "the engine asks for the clock only as root";
  NtpServer ntp;
  auto proxyPort = getFreePort();
  ASSERT_TRUE(proxyPort.ok());
  const json hostile = client(*proxyPort, {{"ntp",
                                            {{"enabled", true},
                                             {"server", "127.0.0.1"},
                                             {"server_port", ntp.port()},
                                             {"interval", "30m"},
                                             {"write_to_system", true}}}});
  const fs::path trace = root_ / "clock.trace";

  // The probe: the same text given to the engine directly, under the trace.
  {
    const fs::path file = root_ / "direct.json";
    network::testing::write_file(file, hostile.dump());
    platform::ProcessSpec spec;
    spec.program = tracedEngine(trace);
    spec.args = {"run", "-c", file.string()};
    auto engine = platform::ChildProcess::start(spec, [](std::string_view) {}, [](std::string_view) {});
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    ASSERT_TRUE(eventually([&] { return readText(trace).find("settimeofday") != std::string::npos ||
                                        readText(trace).find("clock_settime") != std::string::npos; },
                           10s))
        << "the probe saw no clock call, so the test would prove nothing: " << readText(trace);
    EXPECT_NE(readText(trace).find("EPERM (Operation not permitted) (INJECTED)"), std::string::npos) << readText(trace);
    engine.value()->kill();
    engine.value()->wait();
  }

  fs::remove(trace);
  useEngine(tracedEngine(trace));
  const int asked = ntp.answered();
  ASSERT_TRUE(connectRaw(hostile).ok());
  EXPECT_EQ(log_.count("removed unsafe setting from caller configuration"), 1u);
  EXPECT_EQ(log_.field("removed unsafe setting from caller configuration", "field"), "ntp");
  // The probe's engine asked within a second or two; this one is given as long.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(fs::exists(trace)) << "the engine did not run under the trace";
  EXPECT_FALSE(std::regex_search(readText(trace), std::regex("clock_settime|settimeofday|adjtimex|clock_adjtime")))
      << readText(trace);
  EXPECT_EQ(ntp.answered(), asked) << "the engine still asked the time server";
  // The client part beside it works: its proxy inbound listens on loopback.
  int fd = connectToLoopback(*proxyPort);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  disconnect();
}

// Listeners and files the text names beyond a client's: each row's hostile
// part is removed, the loopback proxy beside it still listens, and the
// service's own files are as they were.
TEST_F(HostileSingbox, NothingListensBeyondLoopbackAndTheServiceFilesStay) {
  useEngine(kEngine);
  const fs::path folder = workFolder();
  fs::create_directories(folder);
  const fs::path rootKey = root_ / "root-only.key";
  const fs::path rootCert = root_ / "root-only.crt";
  network::testing::write_file(rootKey, "-----BEGIN PRIVATE KEY-----\nroot-only\n-----END PRIVATE KEY-----\n");
  network::testing::write_file(rootCert, "-----BEGIN CERTIFICATE-----\nroot-only\n-----END CERTIFICATE-----\n");
  fs::permissions(rootKey, fs::perms::owner_read);
  const std::string configYaml = "rpc_allowed_group: quillon\n";
  struct Row {
    const char* name;
    std::function<json(int)> extra;  // given a free port the hostile part may use
    std::vector<std::string> fields;  // the removals' warnings name these
  };
  const std::vector<Row> rows = {
      {"mixed on every address",
       [](int p) { return json{{"inbounds", json::array({{{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", p}}})}}; },
       {"inbounds[1]"}},
      {"ssm-api on every address",
       [](int p) {
         return json{{"services", json::array({{{"type", "ssm-api"}, {"listen", "0.0.0.0"}, {"listen_port", p},
                                                {"servers", {{"/", "ss-in"}}}}})}};
       },
       {"services"}},
      {"TLS key by path",
       [&](int p) {
         return json{{"inbounds", json::array({{{"type", "trojan"},
                                                 {"listen", "127.0.0.1"},
                                                 {"listen_port", p},
                                                 {"users", json::array({{{"password", "x"}}})},
                                                 {"tls", {{"enabled", true},
                                                          {"certificate_path", rootCert.string()},
                                                          {"key_path", rootKey.string()}}}}})}};
       },
       {"inbounds[1]"}},
      {"cache file on the backup",
       [&](int) {
         return json{{"experimental",
                      {{"cache_file", {{"enabled", true}, {"path", (folder / "network_backup.json").string()}}}}}};
       },
       // The caller's path goes; without a caller's account no cache is kept.
       {"experimental.cache_file.path", "experimental.cache_file"}},
      {"cache file on config.yaml",
       [&](int) {
         return json{{"experimental", {{"cache_file", {{"enabled", true}, {"path", (folder / "config.yaml").string()}}}}}};
       },
       {"experimental.cache_file.path", "experimental.cache_file"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    network::testing::write_file(folder / "config.yaml", configYaml);
    auto proxyPort = getFreePort();
    auto hostilePort = getFreePort();
    ASSERT_TRUE(proxyPort.ok() && hostilePort.ok());
    const size_t before = log_.snapshot().size();
    ASSERT_TRUE(connectRaw(client(*proxyPort, row.extra(*hostilePort))).ok());
    std::vector<std::string> removed;
    auto entries = log_.snapshot();
    for (size_t i = before; i < entries.size(); ++i) {
      if (entries[i].message != "removed unsafe setting from caller configuration") continue;
      for (const auto& f : entries[i].fields) {
        if (f.key == "field") removed.push_back(f.value.get<std::string>());
      }
    }
    EXPECT_EQ(removed, row.fields);
    std::vector<pid_t> engines = manager_->EngineProcesses();
    ASSERT_EQ(engines.size(), 1u);
    // The proxy beside it is the neighbour that must still work.
    ASSERT_TRUE(eventually([&] {
      int fd = connectToLoopback(*proxyPort);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }, 60s));
    std::vector<std::string> bound = boundAddresses(engines.front());
    EXPECT_FALSE(bound.empty()) << "no socket of the engine was found, so the check would prove nothing";
    for (const std::string& b : bound) EXPECT_TRUE(isLoopbackEntry(b)) << "the engine listens beyond loopback: " << b;
    int served = connectToLoopback(*hostilePort);
    EXPECT_LT(served, 0) << "something listens on the hostile part's port";
    if (served >= 0) ::close(served);
    EXPECT_EQ(readText(folder / "config.yaml"), configYaml);
    if (fs::exists(folder / "network_backup.json")) {
      EXPECT_TRUE(json::accept(readText(folder / "network_backup.json"))) << "the backup is no longer the service's";
    }
    disconnect();
  }
}

// What came of a tunnel asked of the engine's proxy.
enum class Tunnel { NoProxy, Arrived, Ended, Hung };

std::ostream& operator<<(std::ostream& out, Tunnel t) {
  static const char* const names[] = {"no proxy", "arrived", "ended", "hung"};
  return out << names[static_cast<int>(t)];
}

// Asks the proxy on `proxyPort` for a tunnel to `host`:`port` and waits for
// what comes of it: Arrived once `listenFd` has the connection (accepted and
// closed), Ended once the proxy closes the tunnel without it, NoProxy when
// nothing listens on `proxyPort`. The proxy answers before it dials, so only
// the listener tells a tunnel that arrives; one it refuses is closed. The
// limit is a bound for a hang (Hung).
Tunnel askTunnel(int proxyPort, const std::string& host, int port, int listenFd) {
  int fd = connectToLoopback(proxyPort);
  if (fd < 0) return Tunnel::NoProxy;
  const std::string target = host + ":" + std::to_string(port);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto arrived = [&](int waitMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    ::close(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Tunnel out = Tunnel::Hung;
  while (out == Tunnel::Hung) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p[2] = {{listenFd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) break;
    if (arrived(0)) {
      out = Tunnel::Arrived;
    } else if (p[1].revents != 0) {
      char buf[512];
      // A connection that arrived is in the listener's queue before the
      // proxy could learn that its dial worked.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) out = arrived(0) ? Tunnel::Arrived : Tunnel::Ended;
    }
  }
  ::close(fd);
  return out;
}

// Listens on `address` (IPv4 or IPv6) at a port the kernel picks.
int listenOn(const std::string& address, int& port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// Where a name resolves to and whether a connection to it through the
// engine's proxy may arrive.
struct NameRow {
  const char* what;
  const char* address;
  bool elsewhere;  // the address lives in the peer namespace, not on this machine
  bool reached;
};

const NameRow kNameRows[] = {
    {"loopback", "127.0.0.1", false, false},
    {"IPv6 loopback", "::1", false, false},
    {"the machine's own address", "10.213.0.1", false, false},
    {"a peer beyond the machine", "10.213.0.2", true, true},
};

// The test's own world: a network namespace for the test (this machine:
// loopback and 10.213.0.1 on a veth) whose peer end, 10.213.0.2, lives in a
// second namespace held by a child; and a mount namespace whose /etc/hosts
// is the test's. Nothing of the machine's own network changes.
class NameWorld {
 public:
  explicit NameWorld(const fs::path& hosts) : hosts_(hosts) {}
  ~NameWorld() {
    ::umount("/etc/hosts");
    if (peer_ > 0) {
      ::kill(peer_, SIGKILL);
      ::waitpid(peer_, nullptr, 0);
    }
    if (peerNs_ >= 0) ::close(peerNs_);
    if (ownNs_ >= 0) ::close(ownNs_);
  }

  ::testing::AssertionResult build(const std::string& hostsText) {
    if (::unshare(CLONE_NEWNS) != 0) return ::testing::AssertionFailure() << "unshare mount: " << errno;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return ::testing::AssertionFailure();
    network::testing::write_file(hosts_, hostsText);
    if (::mount(hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return ::testing::AssertionFailure() << "cannot bind the hosts file";
    }
    if (::unshare(CLONE_NEWNET) != 0) return ::testing::AssertionFailure() << "unshare net: " << errno;
    ownNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return ::testing::AssertionFailure();
    peer_ = ::fork();
    if (peer_ == 0) {
      char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (ok != '1') return ::testing::AssertionFailure() << "the peer namespace did not start";
    peerNs_ = ::open(("/proc/" + std::to_string(peer_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const std::string pid = std::to_string(peer_);
    for (const std::string& command :
         {std::string("ip link set lo up"), std::string("ip link add kv0 type veth peer name kv1"),
          std::string("ip addr add 10.213.0.1/24 dev kv0"), std::string("ip link set kv0 up"),
          "ip link set kv1 netns " + pid, "nsenter -t " + pid + " -n ip addr add 10.213.0.2/24 dev kv1",
          "nsenter -t " + pid + " -n ip link set kv1 up", "nsenter -t " + pid + " -n ip link set lo up"}) {
      if (std::system(command.c_str()) != 0) return ::testing::AssertionFailure() << command << " failed";
    }
    return ::testing::AssertionSuccess();
  }

  // Listens on `address`, in the peer namespace when `elsewhere`.
  int listen(const std::string& address, bool elsewhere, int& port) {
    if (elsewhere && ::setns(peerNs_, CLONE_NEWNET) != 0) return -1;
    int fd = -1;
    // The peer's address takes a moment to leave tentative state.
    for (int i = 0; i < 50 && fd < 0; ++i) {
      fd = listenOn(address, port);
      if (fd < 0) std::this_thread::sleep_for(100ms);
    }
    if (elsewhere) ::setns(ownNs_, CLONE_NEWNET);
    return fd;
  }

 private:
  fs::path hosts_;
  pid_t peer_ = -1;
  int ownNs_ = -1;
  int peerNs_ = -1;
};

// A name that resolves to this machine — loopback, IPv6 loopback or its own
// address — through a hosts file of the test's own namespaces, reaches
// nothing on it through the engine's proxy: the engine resolves it and the
// guard refuses the address. A name that resolves elsewhere still gets
// through. The probe, the engine itself given the same text, shows each name
// does reach its listener.
TEST_F(HostileSingbox, ANameThatResolvesHereReachesNothingHere) {
  if (::geteuid() != 0) GTEST_SKIP() << "private namespaces need root";
  std::string hostsText;
  for (size_t i = 0; i < std::size(kNameRows); ++i) {
    hostsText += std::string(kNameRows[i].address) + " row" + std::to_string(i) + ".test\n";
  }
  NameWorld world(root_ / "hosts");
  ASSERT_TRUE(world.build(hostsText));

  auto proxyPort = getFreePort();
  ASSERT_TRUE(proxyPort.ok());
  const json text = client(*proxyPort, {{"dns", {{"servers", json::array({{{"type", "local"}, {"tag", "local"}}})}}}});
  struct Listener {
    int fd;
    int port;
  };
  std::vector<Listener> listeners;
  for (const NameRow& row : kNameRows) {
    Listener l{-1, 0};
    l.fd = world.listen(row.address, row.elsewhere, l.port);
    ASSERT_GE(l.fd, 0) << "cannot listen on " << row.address;
    listeners.push_back(l);
  }
  auto ask = [&](size_t i) {
    return askTunnel(*proxyPort, "row" + std::to_string(i) + ".test", listeners[i].port, listeners[i].fd);
  };

  {
    const fs::path file = root_ / "direct.json";
    network::testing::write_file(file, text.dump());
    platform::ProcessSpec spec;
    spec.program = kEngine;
    spec.args = {"run", "-c", file.string()};
    auto engine = platform::ChildProcess::start(spec, [](std::string_view) {}, [](std::string_view) {});
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    for (size_t i = 0; i < std::size(kNameRows); ++i) {
      // Until the engine's proxy listens.
      Tunnel probe = Tunnel::NoProxy;
      ASSERT_TRUE(eventually([&] { return (probe = ask(i)) != Tunnel::NoProxy; }, 60s))
          << "the bare engine's proxy never listened";
      ASSERT_EQ(probe, Tunnel::Arrived) << kNameRows[i].what
                                        << ": the name did not reach its listener through the bare engine, so the row"
                                        << " would prove nothing";
    }
    engine.value()->kill();
    engine.value()->wait();
  }
  // The probe's connections are not counted.
  for (const Listener& l : listeners) {
    for (pollfd p{l.fd, POLLIN, 0}; ::poll(&p, 1, 100) > 0;) ::close(::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC));
  }

  useEngine(kEngine);
  {
    auto connected = connectRaw(text);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
  }
  ASSERT_TRUE(eventually([&] {
    int fd = connectToLoopback(*proxyPort);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }, 60s));
  for (size_t i = 0; i < std::size(kNameRows); ++i) {
    EXPECT_EQ(ask(i), kNameRows[i].reached ? Tunnel::Arrived : Tunnel::Ended)
        << kNameRows[i].what << " (" << kNameRows[i].address << ")";
  }
  disconnect();
  for (const Listener& l : listeners) ::close(l.fd);
}

}  // namespace
}  // namespace korvald::tunnel::singbox
