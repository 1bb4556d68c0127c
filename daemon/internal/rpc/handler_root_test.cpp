// The eight methods through a real gRPC client and server, with a recording
// tunnel manager. Root: the server admits only the administrator (and the
// allowed group), and this test's client is the administrator.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_server.h"

namespace korvald::rpc {
namespace {

using namespace std::chrono;
using testing::FakeTunnel;
using testing::TestServer;

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    server_ = std::make_unique<TestServer>();
    ASSERT_NE(server_->port, 0);
    stub_ = server_->stub();
  }
  FakeTunnel& tunnel() { return *server_->tunnel; }

  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Korvald::Stub> stub_;
};

ConnectRequest rawConnect() {
  ConnectRequest r;
  r.set_server_id("singbox");
  r.set_protocol(PROTOCOL_VLESS_REALITY);
  r.set_raw_config(R"({"outbounds":[]})");
  return r;
}

TEST_F(Handlers, ConnectTunnelRawSuccess) {
  ConnectResponse reply;
  grpc::ClientContext ctx;
  auto before = system_clock::now();
  ASSERT_TRUE(stub_->ConnectTunnel(&ctx, rawConnect(), &reply).ok());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "connected successfully");
  EXPECT_EQ(reply.state(), CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(reply.assigned_ip(), "");
  EXPECT_EQ(reply.interface_name(), "vpn0");
  EXPECT_EQ(reply.server_id(), "singbox");
  EXPECT_GE(reply.connected_at().seconds(), duration_cast<seconds>(before.time_since_epoch()).count());
  auto connects = tunnel().with([](FakeTunnel& t) { return t.connects; });
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].Protocol, "vless_reality");
  EXPECT_EQ(connects[0].RawSingboxConfig, R"({"outbounds":[]})");
}

TEST_F(Handlers, ConnectTunnelStructuredWireGuardEchoesTheTunnelAddress) {
  ConnectRequest r;
  r.set_server_id("de-1");
  r.mutable_server_config()->set_protocol(PROTOCOL_WIREGUARD);
  r.mutable_server_config()->mutable_wireguard()->set_local_address("10.7.0.2/32");
  ConnectResponse reply;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub_->ConnectTunnel(&ctx, r, &reply).ok());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.assigned_ip(), "10.7.0.2/32");
  EXPECT_EQ(reply.server_id(), "de-1");
}

TEST_F(Handlers, ConnectTunnelFailureIsAnUnsuccessfulReply) {
  tunnel().with([](FakeTunnel& t) { t.connectError = platform::Error("failed to start sing-box: no such file"); });
  ConnectResponse reply;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub_->ConnectTunnel(&ctx, rawConnect(), &reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message(), "failed to start sing-box: no such file");
  EXPECT_EQ(reply.state(), CONNECTION_STATE_ERROR);
  EXPECT_EQ(reply.interface_name(), "");
  EXPECT_EQ(reply.server_id(), "");
  EXPECT_FALSE(reply.has_connected_at());
}

TEST_F(Handlers, ConnectTunnelWithoutParametersFailsTheCallAndDoesNothing) {
  ConnectRequest r;
  r.set_server_id("singbox");
  ConnectResponse reply;
  grpc::ClientContext ctx;
  grpc::Status status = stub_->ConnectTunnel(&ctx, r, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "server configuration is required");
  EXPECT_TRUE(tunnel().with([](FakeTunnel& t) { return t.connects.empty(); }));
}

TEST_F(Handlers, ConnectTunnelPassesOnlyAnEngineFromTheServicesOwnFolders) {
  // The service's folder is one of the two places an engine may come from;
  // a trusted program anywhere else (a shell, a system tool) is refused.
  char pattern[] = "/tmp/korvald-handler-engines-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ::setenv("ProgramData", root.c_str(), 1);
  const std::string engine = root + "/korvald/sing-box";
  ASSERT_EQ(::mkdir((root + "/korvald").c_str(), 0700), 0);
  std::ofstream(engine) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(engine.c_str(), 0755), 0);
  struct Case {
    std::string proposed;
    std::string passed;
  };
  const std::vector<Case> cases = {
      {engine, engine},
      {"/bin/sh", ""},
      {"/tmp", ""},
      {"relative/sing-box", ""},
      {"/nonexistent/sing-box", ""},
  };
  for (const Case& c : cases) {
    ConnectRequest r = rawConnect();
    r.set_singbox_binary(c.proposed);
    ConnectResponse reply;
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub_->ConnectTunnel(&ctx, r, &reply).ok());
    EXPECT_EQ(tunnel().with([](FakeTunnel& t) { return t.connects.back().SingboxBinary; }), c.passed) << c.proposed;
  }
  auto refused = server_->logged("refused client-supplied sing-box path, using the service's own search");
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0].level, logging::Level::Warn);
  EXPECT_EQ(testing::field(refused[0], "path"), "/bin/sh");
  EXPECT_EQ(testing::field(refused[0], "component"), "grpc");
  ::unsetenv("ProgramData");
  std::filesystem::remove_all(root);
}

TEST_F(Handlers, DisconnectTunnelReportsTheEndedConnection) {
  DisconnectResponse reply;
  {
    grpc::ClientContext ctx;
    DisconnectRequest never;
    never.set_force(true);
    ASSERT_TRUE(stub_->DisconnectTunnel(&ctx, never, &reply).ok());
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.message(), "disconnected successfully");
    EXPECT_EQ(reply.state(), CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(reply.total_bytes_sent(), 0u);
    EXPECT_EQ(reply.session_duration_seconds(), 0);
  }
  tunnel().with([](FakeTunnel& t) {
    t.state = tunnel::State::Connected;
    t.stats.BytesSent = 1000;
    t.stats.BytesReceived = 2000;
    t.stats.ConnectedAt = system_clock::now() - seconds(75) - milliseconds(500);
  });
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub_->DisconnectTunnel(&ctx, DisconnectRequest(), &reply).ok());
  EXPECT_EQ(reply.total_bytes_sent(), 1000u);
  EXPECT_EQ(reply.total_bytes_received(), 2000u);
  EXPECT_EQ(reply.session_duration_seconds(), 75);
  EXPECT_EQ(tunnel().with([](FakeTunnel& t) { return t.disconnects; }), 2);
}

TEST_F(Handlers, GetStatusReadsTheManager) {
  tunnel::ServerConfig server;
  server.Protocol = "trojan";
  server.ServerAddress = "203.0.113.7";
  server.AssignedIP = "10.1.0.2";
  tunnel().with([&](FakeTunnel& t) {
    t.state = tunnel::State::Connected;
    t.serverConfig = server;
    t.stats.BytesSent = 7;
    t.stats.DownloadSpeed = 9;
    t.stats.ConnectedAt = system_clock::time_point(seconds(1700000000));
  });
  StatusResponse reply;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub_->GetStatus(&ctx, StatusRequest(), &reply).ok());
  EXPECT_EQ(reply.state(), CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(reply.active_protocol(), PROTOCOL_TROJAN);
  EXPECT_EQ(reply.server_ip(), "203.0.113.7");
  EXPECT_EQ(reply.server_name(), "203.0.113.7");
  EXPECT_EQ(reply.assigned_ip(), "10.1.0.2");
  EXPECT_EQ(reply.interface_name(), "vpn0");
  EXPECT_EQ(reply.traffic().bytes_sent(), 7u);
  EXPECT_EQ(reply.traffic().download_speed(), 9u);
  EXPECT_EQ(reply.connected_since().seconds(), 1700000000);
}

TEST_F(Handlers, TheFiveOtherMethods) {
  {
    grpc::ClientContext ctx;
    ListServersRequest req;
    req.set_country_code("DE");
    ListServersResponse reply;
    ASSERT_TRUE(stub_->ListServers(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.ByteSizeLong(), 0u);
  }
  {
    grpc::ClientContext ctx;
    PingRequest req;
    req.add_server_ids("de-1");
    auto reader = stub_->PingServers(&ctx, req);
    PingResponse one;
    EXPECT_FALSE(reader->Read(&one));
    EXPECT_TRUE(reader->Finish().ok());
  }
  for (int protocol : {static_cast<int>(PROTOCOL_OPENVPN), 9}) {
    grpc::ClientContext ctx;
    SetProtocolRequest req;
    req.set_protocol(static_cast<Protocol>(protocol));
    SetProtocolResponse reply;
    ASSERT_TRUE(stub_->SetProtocol(&ctx, req, &reply).ok());
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.message(), "");
    EXPECT_EQ(reply.active_protocol(), protocol);
  }
  {
    grpc::ClientContext ctx;
    GetConfigResponse reply;
    ASSERT_TRUE(stub_->GetConfig(&ctx, GetConfigRequest(), &reply).ok());
    EXPECT_EQ(reply.default_protocol(), PROTOCOL_WIREGUARD);
    EXPECT_EQ(reply.mtu(), 1420);
    EXPECT_EQ(reply.log_level(), "info");
    EXPECT_EQ(reply.socket_path(), "127.0.0.1:0");
    EXPECT_EQ(reply.dns_servers_size(), 2);
    EXPECT_EQ(reply.config_path(), "");
  }
  EXPECT_TRUE(tunnel().with([](FakeTunnel& t) { return t.connects.empty() && t.disconnects == 0; }));
}

tunnel::StatusEvent event(tunnel::State state, const std::string& message, uint64_t sent) {
  tunnel::StatusEvent ev;
  ev.State = state;
  ev.Message = message;
  ev.Stats.BytesSent = sent;
  ev.Stats.UploadSpeed = sent / 2;
  ev.Timestamp = system_clock::time_point(seconds(1700000000 + sent));
  return ev;
}

TEST_F(Handlers, StreamStatusSendsEachEventAndUnsubscribesWhenTheClientLeaves) {
  grpc::ClientContext ctx;
  auto reader = stub_->StreamStatus(&ctx, StatusRequest());
  for (int i = 0; i < 500 && tunnel().subscriberCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(tunnel().subscriberCount(), 1u);

  tunnel().emit(event(tunnel::State::Connecting, "initiating connection", 0));
  tunnel().emit(event(tunnel::State::Connected, "connected successfully", 10));
  tunnel().emit(event(tunnel::State::Connected, "updating stats", 20));
  const std::vector<std::pair<ConnectionState, std::string>> expected = {
      {CONNECTION_STATE_CONNECTING, "initiating connection"},
      {CONNECTION_STATE_CONNECTED, "connected successfully"},
      {CONNECTION_STATE_CONNECTED, "updating stats"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    StatusUpdate u;
    ASSERT_TRUE(reader->Read(&u));
    EXPECT_EQ(u.state(), expected[i].first);
    EXPECT_EQ(u.message(), expected[i].second);
    EXPECT_EQ(u.traffic().bytes_sent(), i * 10);
    EXPECT_EQ(u.traffic().upload_speed(), i * 5);
    EXPECT_EQ(u.timestamp().seconds(), static_cast<int64_t>(1700000000 + i * 10));
  }
  ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  for (int i = 0; i < 500 && tunnel().subscriberCount() != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(tunnel().subscriberCount(), 0u);
}

TEST_F(Handlers, StreamStatusEndsAtTheClientsDeadline) {
  grpc::ClientContext ctx;
  ctx.set_deadline(system_clock::now() + milliseconds(300));
  auto reader = stub_->StreamStatus(&ctx, StatusRequest());
  StatusUpdate u;
  EXPECT_FALSE(reader->Read(&u));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  for (int i = 0; i < 500 && tunnel().subscriberCount() != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(tunnel().subscriberCount(), 0u);
}

}  // namespace
}  // namespace korvald::rpc
