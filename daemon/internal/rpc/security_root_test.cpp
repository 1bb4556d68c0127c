// Who may call the service, and what malformed requests do. Root: callers
// of other accounts are made by switching a child's account before it runs
// the test caller.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>

#include "malformed_request.h"
#include "testing/raw_call.h"
#include "testing/test_server.h"

namespace korvald::rpc {
namespace {

using testing::FakeTunnel;
using testing::RawOutcome;
using testing::TestServer;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Method {
  std::string path;
  bool stream;
};

// Every method of the contract, so one added later is covered too.
std::vector<Method> allMethods() {
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      Korvald::service_full_name());
  std::vector<Method> out;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    out.push_back(Method{"/" + service->full_name() + "/" + m->name(), m->server_streaming()});
  }
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Runs the test caller as `uid` (with only that account's primary group);
// with `firstReply` a stream is ended by the caller at its first reply.
RawOutcome callAs(uid_t uid, gid_t gid, const std::string& address, const Method& m, const std::string& bytes = "",
                  bool firstReply = false) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    std::string req = hex(bytes);
    const char* form = !m.stream ? "unary" : firstReply ? "first" : "stream";
    execl(CALLER_PATH, CALLER_PATH, address.c_str(), m.path.c_str(), form, req.c_str(),
          static_cast<char*>(nullptr));
    _exit(4);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "caller status " << status;
  RawOutcome o;
  std::istringstream line(text);
  int code = -1;
  line >> code >> o.replies;
  line.ignore(1);
  std::getline(line, o.message);
  o.code = static_cast<grpc::StatusCode>(code);
  return o;
}

bool untouched(FakeTunnel& t) { return t.connects.empty() && t.disconnects == 0 && t.subscribes == 0; }

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(Security, OnlyTheAdministratorAndTheAllowedGroupMayCallAnyMethod) {
  struct Case {
    std::string name;
    std::string allowedGroup;
    uid_t uid;
    gid_t gid;
    std::string denial;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"administrator", "korvald", 0, 0, ""},
      {"other account, group missing on the machine", "korvald", kNobody, kNogroup,
       "permission denied: account 65534 is neither the administrator nor a member of group \"korvald\" "
       "(unknown group: korvald)"},
      {"other account, not in the group", "root", kNobody, kNogroup,
       "permission denied: account 65534 is neither the administrator nor a member of group \"root\""},
      {"other account, no group configured", "", kNobody, kNogroup,
       "permission denied: account 65534 is not the administrator"},
      {"member of the allowed group", "nogroup", kNobody, kNogroup, ""},
  };
  for (const Case& c : cases) {
    config::Config cfg = TestServer::defaults();
    cfg.RpcAllowedGroup = c.allowedGroup;
    TestServer server(cfg);
    ASSERT_NE(server.port, 0);
    // An admitted status stream answers at once, and its caller ends it at
    // that reply: every call ends by what the service did.
    server.tunnel->with([](FakeTunnel& t) {
      t.greeting = tunnel::StatusEvent{.State = tunnel::State::Disconnected, .Message = "admitted", .Stats = {}};
      return 0;
    });
    for (const Method& m : allMethods()) {
      SCOPED_TRACE(c.name + " " + m.path);
      RawOutcome o = callAs(c.uid, c.gid, server.address(), m, "", true);
      if (c.denial.empty()) {
        EXPECT_NE(o.code, grpc::StatusCode::PERMISSION_DENIED) << o.message;
        EXPECT_NE(o.code, grpc::StatusCode::DEADLINE_EXCEEDED) << "no answer: " << o.message;
        if (m.path == "/korvald.Korvald/StreamStatus") {
          EXPECT_EQ(o.replies, 1) << o.message;
        }
      } else {
        EXPECT_EQ(o.code, grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(o.message, c.denial);
        EXPECT_EQ(o.replies, 0);
      }
    }
    if (!c.denial.empty()) {
      EXPECT_TRUE(server.tunnel->with(untouched)) << c.name;
      EXPECT_EQ(server.logged("refused RPC caller").size(), allMethods().size()) << c.name;
    } else {
      EXPECT_EQ(server.tunnel->with([](FakeTunnel& t) { return t.disconnects; }), 1) << c.name;
    }
  }
}

TEST_F(Security, ReflectionIsServedOnlyToAdmittedCallers) {
  TestServer server;
  // list_services (field 7) with an empty text.
  Method list{"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", true};
  const std::string request("\x3a\x00", 2);
  // A bidirectional stream: the caller half-closes after its one message.
  RawOutcome admitted = callAs(0, 0, server.address(), list, request);
  EXPECT_EQ(admitted.code, grpc::StatusCode::OK) << admitted.message;
  EXPECT_EQ(admitted.replies, 1);
  RawOutcome refused = callAs(kNobody, kNogroup, server.address(), list, request);
  EXPECT_EQ(refused.code, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.message,
            "permission denied: account 65534 is neither the administrator nor a member of group \"korvald\" "
            "(unknown group: korvald)");
  EXPECT_EQ(refused.replies, 0);
}

// A process of the service's own engine runs as the administrator but
// carries other accounts' traffic: a connection it holds is refused.
TEST_F(Security, AConnectionHeldByTheServicesEngineIsRefused) {
  TestServer server;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The stand-in engine holds the very socket the call goes out on.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t engine = fork();
  if (engine == 0) {
    close(hold[1]);
    char c;
    [[maybe_unused]] ssize_t n = read(hold[0], &c, 1);
    _exit(0);
  }
  close(hold[0]);
  server.tunnel->with([&](FakeTunnel& t) {
    t.engines = {engine};
    return 0;
  });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto channel = grpc::CreateInsecureChannelFromFd("engine", fd);
  RawOutcome o = testing::rawCall(channel, "/korvald.Korvald/GetStatus", false, "");
  EXPECT_EQ(o.code, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(o.message, "permission denied: the connection comes through the service's own engine (process " +
                           std::to_string(engine) + ")");
  close(hold[1]);
  waitpid(engine, nullptr, 0);

  // Without the engine holding it, the administrator's own call is served.
  server.tunnel->with([](FakeTunnel& t) { t.engines.clear(); return 0; });
  StatusResponse status;
  grpc::ClientContext ctx;
  EXPECT_TRUE(server.stub()->GetStatus(&ctx, StatusRequest(), &status).ok());
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST_F(Security, MalformedRequestsGetAClearStatusAndTheServiceGoesOn) {
  TestServer server;
  auto channel = server.channel();
  using C = grpc::StatusCode;
  const std::string oversized = std::string("\x42\x81\x80\x80\x02", 5) + std::string(4 * 1024 * 1024 + 1, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    C code;  // the status every method must answer
  };
  const std::vector<Case> fixed = {
      {"length past the end", std::string("\x0a\x05\x61", 3), C::INTERNAL},
      {"length beyond 2 GiB", std::string("\x0a\xff\xff\xff\xff\x0f", 6), C::INTERNAL},
      {"varint of eleven bytes", std::string("\x08") + std::string(10, '\xff') + "\x01", C::INTERNAL},
      {"field number 0", std::string("\x00\x01", 2), C::INTERNAL},
      {"group start without end", std::string("\x0b\x08\x01", 3), C::INTERNAL},
      {"end group at top level", std::string("\x0c", 1), C::INTERNAL},
      {"wire type 7", std::string("\x0f\x00", 2), C::INTERNAL},
      {"fixed32 cut short", std::string("\x0d\x01\x02", 3), C::INTERNAL},
      {"over 4 MiB", oversized, C::RESOURCE_EXHAUSTED},
  };
  // Bytes that decode (wrong wire types become unknown fields) or may not:
  // whatever happens, a status with a text and a service that goes on.
  std::vector<std::string> loose = {
      std::string("\x09\x01\x02\x03\x04\x05\x06\x07\x08", 9),  // field 1 as fixed64
      std::string("\x0a\x02\xff\xfe", 4),                      // field 1 with invalid UTF-8
      std::string("\x12\x03\x0a\x01\x80", 5),                  // nested message, bad UTF-8 inside
  };
  std::mt19937 rng(20241215);
  for (int i = 0; i < 20; ++i) loose.push_back(randomBytes(rng, 1 + rng() % 96));
  for (int i = 0; i < 5; ++i) {
    ConnectRequest valid;
    valid.set_server_id("singbox");
    valid.set_raw_config(R"({"log":{"level":"info"}})");
    std::string bytes = valid.SerializeAsString();
    loose.push_back(bytes.substr(0, 1 + rng() % (bytes.size() - 1)));  // truncated valid request
  }

  for (const Method& m : allMethods()) {
    for (const Case& c : fixed) {
      RawOutcome o = testing::rawCall(channel, m.path, m.stream, c.bytes);
      EXPECT_EQ(o.code, c.code) << m.path << " " << c.name << ": " << o.message;
      if (c.code == C::INTERNAL) {
        EXPECT_EQ(o.message, kMalformedRequest) << m.path << " " << c.name;
      }
      EXPECT_FALSE(o.message.empty()) << m.path << " " << c.name;
      EXPECT_EQ(o.replies, 0) << m.path << " " << c.name;
    }
    for (size_t i = 0; i < loose.size(); ++i) {
      // A stream that decodes stays open until the deadline; keep it short.
      RawOutcome o = testing::rawCall(channel, m.path, m.stream, loose[i], std::chrono::milliseconds(150));
      if (o.code != C::OK) {
        EXPECT_FALSE(o.message.empty()) << m.path << " loose case " << i;
      }
      EXPECT_TRUE(o.code == C::OK || o.code == C::INTERNAL || o.code == C::UNKNOWN ||
                  o.code == C::DEADLINE_EXCEEDED)
          << m.path << " loose case " << i << ": " << o.code << " " << o.message;
    }
    StatusResponse status;
    grpc::ClientContext ctx;
    ASSERT_TRUE(server.stub()->GetStatus(&ctx, StatusRequest(), &status).ok()) << "after " << m.path;
  }
  // Only the DisconnectTunnel requests that decode reached the manager.
  int decodable = 0;
  for (const std::string& bytes : loose) decodable += DisconnectRequest().ParseFromString(bytes);
  EXPECT_EQ(server.tunnel->with([](FakeTunnel& t) { return t.disconnects; }), decodable);
}

}  // namespace
}  // namespace korvald::rpc
