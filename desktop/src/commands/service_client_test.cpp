// The service client and the connection commands against a fake service
// written in Python against the contract.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "command_table.h"
#include "platform/accounts.h"
#include "service_client.h"
#include "status_mappers.h"
#include "testdata/fake_service.h"

namespace quillon::commands {
namespace {

using nlohmann::json;
using testing::FakeKorvald;

// The tail that status_text gives a failure with no details and no metadata. Expected texts add it
// after the message, so code 5 with message "m" becomes "status: NotFound, message: \"m\""
// followed by this.
const std::string kNoMetadata = ", details: [], metadata: MetadataMap { headers: {} }";

TEST(EndpointTest, PortTexts) {
  struct Case {
    std::optional<std::string> port_text;
    std::string text;
    uint16_t port;
  };
  const std::vector<Case> cases{
      {std::nullopt, "http://127.0.0.1:50051", 50051},
      {"6000", "http://127.0.0.1:6000", 6000},
      {"", "http://127.0.0.1:", 80},
      {"abc", "http://127.0.0.1:abc", 80},
      {"70000", "http://127.0.0.1:70000", 80},
      {"65535", "http://127.0.0.1:65535", 65535},
      {"0006000", "http://127.0.0.1:0006000", 6000},
      {"+6000", "http://127.0.0.1:+6000", 80},
      {"6000/path", "http://127.0.0.1:6000/path", 6000},
  };
  for (const auto& c : cases) {
    auto endpoint = resolve_endpoint(c.port_text);
    ASSERT_TRUE(endpoint.ok()) << c.text;
    EXPECT_EQ(endpoint->text, c.text);
    EXPECT_EQ(endpoint->port, c.port) << c.text;
  }
  // Each of these fails with exactly "invalid URI" and no more text: blanks, a tab and a quote,
  // and the host-moving characters "@", "[", "]" and ":".
  for (std::string bad : {" ", "50 51", "5005\t", "1@example.com:2", "[::1]", "1:2", "\"1\""}) {
    auto endpoint = resolve_endpoint(bad);
    ASSERT_FALSE(endpoint.ok()) << bad;
    EXPECT_EQ(endpoint.error().message(), "invalid URI");
  }
}

// korvald_port_text gives nullopt both for bytes that are not UTF-8 and for an unset variable, but
// an empty value comes back as "" and not as nullopt. That means it goes to resolve_endpoint as an
// empty port text (port 80 above) instead of the 50051 default.
TEST(EndpointTest, PortFromTheEnvironment) {
  setenv("KORVALD_PORT", "\xff\xfe", 1);
  EXPECT_EQ(korvald_port_text(), std::nullopt);
  setenv("KORVALD_PORT", "", 1);
  EXPECT_EQ(korvald_port_text(), "");
  unsetenv("KORVALD_PORT");
  EXPECT_EQ(korvald_port_text(), std::nullopt);
  // connect_service fails on a KORVALD_PORT that resolve_endpoint rejects, with the same "invalid
  // URI". The variable is left as " " here; ServiceTest's SetUp sets it again before each of its
  // tests.
  setenv("KORVALD_PORT", " ", 1);
  auto client = connect_service();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "invalid URI");
}

TEST(StatusTextTest, Forms) {
  EXPECT_EQ(status_text({2, "Service was not ready: transport error", "", {}}),
            "status: Unknown, message: \"Service was not ready: transport error\"" + kNoMetadata);
  EXPECT_EQ(status_text({13, "a\"b\\c\nd\te\x01", std::string("\x01\x02\xff", 3), {{"k", "v"}, {"x-y", "z\""}}}),
            "status: Internal, message: \"a\\\"b\\\\c\\nd\\te\\u{1}\", details: [1, 2, 255], "
            "metadata: MetadataMap { headers: {\"k\": \"v\", \"x-y\": \"z\\\"\"} }");
  const std::vector<std::string> names{"Ok", "Cancelled", "Unknown", "InvalidArgument", "DeadlineExceeded",
                                       "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted",
                                       "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented",
                                       "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  // Every code from 0 to 16 maps to its name in the list's order, so index and code agree.
  for (int code = 0; code <= 16; ++code) EXPECT_EQ(status_code_name(code), names[code]);
}

// One fake service, one sing-box manager and one OpenVPN manager serve the whole suite. HOME
// points at a temporary directory for each process, and profiles are read from it. SetUp points
// KORVALD_PORT at the suite's fake, so any test that aims it elsewhere sets it back at its end for
// the tests that follow.
class ServiceTest : public ::testing::Test {
 protected:
  // HOME is set before the managers are built, and the OpenVPN manager is given a profiles
  // directory under it, which the connect tests fill with .ovpn files.
  static void SetUpTestSuite() {
    home_ = std::filesystem::temp_directory_path() / ("service-test-home-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    // The fake runs under this test's own account, the administrator's, as
    // the service does, so the commands' client trusts it.
    ASSERT_EQ(geteuid(), platform::accounts::administrator_uid()) << "runs as root, as the suite does";
    // The objects are made with new because they are static and live for the whole suite;
    // TearDownTestSuite deletes each one.
    fake_ = new FakeKorvald();
    singbox_ = new SingBoxManager(SingBoxManager::create());
    ovpn_ = new OvpnManager((home_ / "profiles").string());
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete singbox_;
    delete ovpn_;
    // The temporary HOME goes with everything the tests wrote into it, profiles included.
    std::filesystem::remove_all(home_);
  }
  void SetUp() override {
    // Each test starts against the suite fake, with no scenario and no recorded calls, so the
    // method lists a test checks hold only what that test caused.
    setenv("KORVALD_PORT", std::to_string(fake_->port()).c_str(), 1);
    fake_->set_scenario(json::object());
    fake_->clear_calls();
  }

  // Runs the command as a task on Runtime::shared() and waits for it. The lambda captures context,
  // name and args by reference; this holds because get() blocks until the task ends, before they
  // go out of scope.
  static platform::Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    CommandContext context{singbox_, ovpn_, &Runtime::shared()};
    return Runtime::shared().spawn([&] { return invoke(connection_commands(), name, args, context); }).get();
  }
  // A command that wrongly succeeds records a failure with its answer, then returns "". That also
  // makes the caller's comparison with the expected message fail.
  static std::string error_of(const std::string& name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok()) << name << " answered " << (answer.ok() ? json_text(*answer) : "");
    return answer.ok() ? "" : answer.error().message();
  }

  // The static inline members hold the suite's shared objects across all of its tests.
  static inline std::filesystem::path home_;
  static inline FakeKorvald* fake_ = nullptr;
  static inline SingBoxManager* singbox_ = nullptr;
  static inline OvpnManager* ovpn_ = nullptr;
};

// Nothing listens on the closed port, so every command that needs the service fails with only
// "transport error", without the "gRPC ... failed" wrapper. This also holds for the direct
// disconnect and for the reading query.
TEST_F(ServiceTest, ServiceDown) {
  setenv("KORVALD_PORT", std::to_string(testing::closed_port()).c_str(), 1);
  for (const char* name : {"singbox_status", "singbox_disconnect", "singbox_traffic_stats", "ovpn_status",
                           "ovpn_disconnect", "vpn_status", "vpn_disconnect"}) {
    EXPECT_EQ(error_of(name), "transport error") << name;
  }
  EXPECT_EQ(error_of("singbox_connect", {{"configJson", "{}"}}), "transport error");
  EXPECT_EQ(error_of("vpn_connect", {{"serverId", "x"}}), "transport error");
  EXPECT_EQ(SingBoxManager::disconnect_via_service().error().message(), "transport error");
  EXPECT_EQ(query_singbox_reading().error().message(), "transport error");
}

// The account a client trusts is its own: told to trust another one, it
// sends the fake (this test's account) nothing, not even the start of
// HTTP/2, and every call fails.
TEST_F(ServiceTest, AClientTrustsOnlyTheOwnerItWasGiven) {
  // The uid after the test's own names an account that does not own the fake. connect_service
  // still succeeds, because the owner is checked only before the first call.
  auto stranger = connect_service(geteuid() + 1);
  ASSERT_TRUE(stranger.ok()) << stranger.error().message();
  auto refused = stranger->get_status();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message, "Service was not ready: the listener on 127.0.0.1:" +
                                            std::to_string(fake_->port()) +
                                            " is not the administrator's service (owner uid " +
                                            std::to_string(geteuid()) + ")");
  // The fake recorded no call, so the refusal came before any request went out.
  EXPECT_TRUE(fake_->calls().empty()) << fake_->calls().size() << " calls reached the fake";

  // The same fake with its real owner trusted gets exactly one GetStatus. The refusal above
  // therefore came from the owner check alone.
  auto trusted = connect_service(geteuid());
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_TRUE(trusted->get_status().ok());
  EXPECT_EQ(fake_->methods(), std::vector<std::string>{"GetStatus"});
}

// Every failure form of GetStatus, through each status reader.
TEST_F(ServiceTest, StatusReadFailures) {
  struct Case {
    json behaviour;
    std::string status;  // the status text, or its beginning when `prefix_only`
    bool prefix_only = false;
  };
  // The expected results show what each behaviour does. status, message, details_hex and metadata
  // give that gRPC status back. no_message gives Internal "Missing response message.". Each
  // raw_hex body fails to decode, giving Internal "failed to decode response: " plus decoder text.
  // Only the field-number-0 case pins that text further, so prefix_only compares those cases by
  // their start.
  const std::vector<Case> cases{
      {{{"status", 5}, {"message", "no such \"thing\""}},
       "status: NotFound, message: \"no such \\\"thing\\\"\"" + kNoMetadata},
      {{{"status", 9}, {"message", "m"}, {"details_hex", "0102ff"}, {"metadata", json::object({{"x-why", "because"}})}},
       "status: FailedPrecondition, message: \"m\", details: [1, 2, 255], "
       "metadata: MetadataMap { headers: {\"x-why\": \"because\"} }"},
      {{{"no_message", true}}, "status: Internal, message: \"Missing response message.\"" + kNoMetadata},
      // state (a varint field) sent length-delimited
      {{{"raw_hex", "0a00"}}, "status: Internal, message: \"failed to decode response: ", true},
      // server_ip (a text field) sent as a varint
      {{{"raw_hex", "2801"}}, "status: Internal, message: \"failed to decode response: ", true},
      // field number 0
      {{{"raw_hex", "0001"}}, "status: Internal, message: \"failed to decode response: field number 0", true},
      // a varint that never ends
      {{{"raw_hex", "08ffffffffffffffffffff01"}}, "status: Internal, message: \"failed to decode response: ", true},
      // a length past the end
      {{{"raw_hex", "2a05616263"}}, "status: Internal, message: \"failed to decode response: ", true},
      // traffic.bytes_sent (varint) sent as fixed64 inside the embedded message
      {{{"raw_hex", "4a09090000000000000000"}}, "status: Internal, message: \"failed to decode response: ", true},
  };
  // Each of the four reader commands adds "gRPC GetStatus failed: " in front of the same status
  // text.
  const std::vector<std::string> readers{"singbox_status", "singbox_traffic_stats", "ovpn_status", "vpn_status"};
  for (const auto& c : cases) {
    fake_->set_scenario({{"GetStatus", c.behaviour}});
    for (const auto& reader : readers) {
      std::string error = error_of(reader);
      std::string expected = "gRPC GetStatus failed: " + c.status;
      if (c.prefix_only) {
        EXPECT_EQ(error.substr(0, expected.size()), expected) << reader << ": " << error;
      } else {
        EXPECT_EQ(error, expected) << reader;
      }
    }
    // query_singbox_reading returns the bare status text without that prefix. It is compared only
    // up to the length of c.status, even in the full-text cases.
    auto alone = query_singbox_reading();
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().message().substr(0, c.status.size()), c.status);
  }
}

// Undeclared fields are skipped instead of failing the decode. The missing fields then show up as
// defaults: protocol "", connected_since null, and vpn_mode "tun".
TEST_F(ServiceTest, UnknownFieldsAreSkippedAndStatusIsRead) {
  // field 99 (varint) and field 100 (length-delimited) are not declared;
  // state 3 and server_ip "a" are.
  fake_->set_scenario({{"GetStatus", {{"raw_hex", "98060108032a0161a2060178"}}}});
  auto answer = call("singbox_status");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(json_text(*answer),
            R"({"state":"connected","server_ip":"a","protocol":"","connected_since":null,"error_message":null,"vpn_mode":"tun"})");
  // The GetStatus request is empty, so zero bytes are sent as its body.
  EXPECT_EQ(fake_->calls().at(0)["request_hex"], "");
}

// One reply feeds three mappers. RECONNECTING shows as "connecting" in singbox_status and as
// "Connecting" in ovpn_status. The timestamp's half second is dropped, giving 1700000000 whole
// seconds.
TEST_F(ServiceTest, StatusAndTrafficAnswers) {
  fake_->set_scenario({{"GetStatus",
                        {{"reply",
                          {{"state", "CONNECTION_STATE_RECONNECTING"},
                           {"active_protocol", "PROTOCOL_HYSTERIA2"},
                           {"server_ip", "198.51.100.1"},
                           {"connected_since", "2023-11-14T22:13:20.5Z"},
                           {"traffic",
                            {{"bytes_sent", "10"}, {"bytes_received", "20"}, {"upload_speed", "2147483648"},
                             {"download_speed", "1280"}}}}}}}});
  auto status = call("singbox_status");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(json_text(*status),
            R"({"state":"connecting","server_ip":"198.51.100.1","protocol":"hysteria2","connected_since":1700000000,"error_message":null,"vpn_mode":"tun"})");
  // singbox_traffic_stats shows 2147483648 B/s (2^31, one past the largest 32-bit signed value) as
  // "2048.0 MB/s", because 2147483648/1048576 is 2048. 1280 B/s shows as "1.2 KB/s", since
  // 1280/1024 is 1.25. The raw numbers come back unchanged.
  auto traffic = call("singbox_traffic_stats");
  ASSERT_TRUE(traffic.ok());
  EXPECT_EQ(json_text(*traffic),
            R"({"upload_speed":2147483648,"download_speed":1280,"total_upload":10,"total_download":20,"upload_display":"2048.0 MB/s","download_display":"1.2 KB/s"})");
  auto queried = query_singbox_reading();
  ASSERT_TRUE(queried.ok());
  // query_singbox_reading formats the same upload speed as "2.0 GB/s", so its display differs from
  // the command's.
  EXPECT_EQ(queried->traffic.upload_display, "2.0 GB/s");
  auto ovpn = call("ovpn_status");
  ASSERT_TRUE(ovpn.ok());
  // ovpn_status leaves assigned_ip empty and takes remote_ip from server_ip. Its traffic holds
  // only the two byte totals.
  EXPECT_EQ(json_text(*ovpn),
            R"({"state":"Connecting","assigned_ip":"","remote_ip":"198.51.100.1","traffic":{"bytes_sent":10,"bytes_received":20},"connected_since":1700000000,"error_message":null})");
}

// Each connect command sends one ConnectTunnel and then one GetStatus, and the request the fake
// recorded is compared field by field. The table shows several rules. singbox_connect maps
// "wireguard" to WIREGUARD, while "WireGuard" and null fall back to VLESS_REALITY. vpn_connect
// sends no protocol for "WireGuard". An empty configJson or a null username leaves that field out
// of the request. ovpn_connect sends the profile file's text as raw_config.
TEST_F(ServiceTest, ConnectRequestsFieldForField) {
  struct Case {
    std::string command;
    Json args;
    json request;
  };
  // Every sing-box and vpn request carries the manager's own binary path.
  const std::string binary = singbox_->binary_path();
  std::ofstream(home_ / "profiles" / "work.ovpn") << "client\nremote vpn.example 1194\n";
  const std::vector<Case> cases{
      {"singbox_connect",
       {{"configJson", "{\"log\":{}}"}, {"protocol", "wireguard"}, {"vpnMode", "tun"}},
       {{"server_id", "singbox"}, {"protocol", "PROTOCOL_WIREGUARD"}, {"raw_config", "{\"log\":{}}"},
        {"singbox_binary", binary}}},
      {"singbox_connect",
       {{"configJson", "x"}, {"protocol", "WireGuard"}},
       {{"server_id", "singbox"}, {"protocol", "PROTOCOL_VLESS_REALITY"}, {"raw_config", "x"},
        {"singbox_binary", binary}}},
      {"singbox_connect",
       {{"configJson", ""}, {"protocol", nullptr}},
       {{"server_id", "singbox"}, {"protocol", "PROTOCOL_VLESS_REALITY"}, {"singbox_binary", binary}}},
      {"vpn_connect",
       {{"serverId", "edge-hk-1"}, {"protocol", "vless_reality"}},
       {{"server_id", "edge-hk-1"}, {"protocol", "PROTOCOL_VLESS_REALITY"}, {"singbox_binary", binary}}},
      {"vpn_connect", {{"serverId", "x"}, {"protocol", "WireGuard"}}, {{"server_id", "x"}, {"singbox_binary", binary}}},
      {"ovpn_connect",
       {{"profileName", "work.ovpn"}, {"username", "u"}, {"password", "p4ss"}},
       {{"server_id", "work.ovpn"}, {"protocol", "PROTOCOL_OPENVPN"},
        {"raw_config", "client\nremote vpn.example 1194\n"}, {"username", "u"}, {"password", "p4ss"}}},
      {"ovpn_connect",
       {{"profileName", "work.ovpn"}, {"username", nullptr}, {"password", "p"}},
       {{"server_id", "work.ovpn"}, {"protocol", "PROTOCOL_OPENVPN"},
        {"raw_config", "client\nremote vpn.example 1194\n"}, {"password", "p"}}},
  };
  for (const auto& c : cases) {
    fake_->clear_calls();
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.ok()) << c.command << ": " << answer.error().message();
    auto calls = fake_->calls();
    // The status read after a successful connect is part of the command, so both methods must
    // arrive, in this order.
    ASSERT_EQ(fake_->methods(), (std::vector<std::string>{"ConnectTunnel", "GetStatus"})) << c.command;
    EXPECT_EQ(calls[0]["request"], c.request) << c.command;
  }
}

// A DisconnectTunnel reply with success false does not fail the command, which goes on to read the
// status. force false writes no bytes, so the recorded request_hex is "".
TEST_F(ServiceTest, DisconnectSendsForceFalseAndIgnoresTheReply) {
  fake_->set_scenario({{"DisconnectTunnel", {{"reply", {{"success", false}, {"message", "nothing to do"}}}}},
                       {"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_DISCONNECTED"}}}}}});
  for (const char* name : {"singbox_disconnect", "ovpn_disconnect", "vpn_disconnect"}) {
    fake_->clear_calls();
    auto answer = call(name);
    ASSERT_TRUE(answer.ok()) << name << ": " << answer.error().message();
    ASSERT_EQ(fake_->methods(), (std::vector<std::string>{"DisconnectTunnel", "GetStatus"})) << name;
    EXPECT_EQ(fake_->calls()[0]["request_hex"], "") << "force false is not written";
  }
  fake_->clear_calls();
  // disconnect_via_service makes only the DisconnectTunnel call and does not read the status
  // afterwards.
  ASSERT_TRUE(SingBoxManager::disconnect_via_service().ok());
  EXPECT_EQ(fake_->methods(), std::vector<std::string>{"DisconnectTunnel"});

  // Code 14 prints as Unavailable. A failed disconnect fails the command with "gRPC Disconnect
  // failed: " in front, and no status read follows.
  fake_->set_scenario({{"DisconnectTunnel", {{"status", 14}, {"message", "gone"}}}});
  for (const char* name : {"singbox_disconnect", "ovpn_disconnect", "vpn_disconnect"}) {
    fake_->clear_calls();
    EXPECT_EQ(error_of(name), "gRPC Disconnect failed: status: Unavailable, message: \"gone\"" + kNoMetadata);
    EXPECT_EQ(fake_->methods(), std::vector<std::string>{"DisconnectTunnel"}) << "no status read";
  }
}

// A failed connect ends the command without a status read, in one of three ways. A gRPC failure
// gives "gRPC Connect failed: " plus the status text. A reply with success false gives its message
// bare as the error. A reply with no message gives the empty error "", which is still a failure.
TEST_F(ServiceTest, ConnectFailures) {
  std::ofstream(home_ / "profiles" / "p.ovpn") << "remote h 1\n";
  const std::vector<std::pair<std::string, Json>> commands{
      {"singbox_connect", {{"configJson", "{}"}}},
      {"vpn_connect", {{"serverId", "edge-hk-1"}}},
      {"ovpn_connect", {{"profileName", "p.ovpn"}}},
  };
  struct Case {
    json behaviour;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"status", 2}, {"message", "server configuration is required"}},
       "gRPC Connect failed: status: Unknown, message: \"server configuration is required\"" + kNoMetadata},
      {{{"no_message", true}}, "gRPC Connect failed: status: Internal, message: \"Missing response message.\"" + kNoMetadata},
      {{{"reply", {{"success", false}, {"message", "engine failed: access denied"}}}}, "engine failed: access denied"},
      {{{"reply", {{"success", false}}}}, ""},
  };
  for (const auto& c : cases) {
    fake_->set_scenario({{"ConnectTunnel", c.behaviour}});
    for (const auto& [name, args] : commands) {
      fake_->clear_calls();
      EXPECT_EQ(error_of(name, args), c.error) << name;
      EXPECT_EQ(fake_->methods(), std::vector<std::string>{"ConnectTunnel"}) << name << ": no status read";
    }
  }
  // A status read that fails after a successful connect fails the command.
  fake_->set_scenario({{"GetStatus", {{"status", 13}, {"message", "x"}}}});
  EXPECT_EQ(error_of("singbox_connect", {{"configJson", "{}"}}),
            "gRPC GetStatus failed: status: Internal, message: \"x\"" + kNoMetadata);
}

// The client's connection is its own socket: when the service goes away, a
// listener that takes over its port is never dialled by that client.
TEST_F(ServiceTest, AListenerSwappedInAfterTheConnectionNeverReceivesAConnectTunnel) {
  auto original = std::make_unique<FakeKorvald>();
  const int port = original->port();
  // The client's first call passes the owner check against the first fake and proves its
  // connection works.
  auto client = connect_service();
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto status = client->get_status();
  ASSERT_TRUE(status.ok()) << status.status().message;

  // A new fake then takes the same port; the ASSERT confirms the port could be bound again.
  original.reset();  // the service ends; its connections close
  FakeKorvald look_alike(std::nullopt, port);
  ASSERT_EQ(look_alike.port(), port);
  korvald::ConnectRequest request;
  request.set_raw_config("{\"secret\":1}");
  request.set_password("hunter2");
  // The old client's channel never reconnects, so the call fails with "transport error" on the
  // closed connection. It does not dial the new listener, which records nothing.
  auto sent = client->connect_tunnel(request);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(status_text(sent.status()),
            "status: Unknown, message: \"Service was not ready: transport error\"" + kNoMetadata);
  EXPECT_TRUE(look_alike.calls().empty()) << look_alike.calls().size() << " calls reached the look-alike";

  // A new connection does reach it (as trusted here), so the check above can fail.
  auto fresh = connect_service();
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->connect_tunnel(request).ok());
  EXPECT_EQ(look_alike.methods(), std::vector<std::string>{"ConnectTunnel"});
  // KORVALD_PORT goes back to the suite's fake for the tests that follow.
  setenv("KORVALD_PORT", std::to_string(fake_->port()).c_str(), 1);
}

// Status reads share one connection while the service keeps it open; a
// service started again on the same port is read on a new one at once.
TEST_F(ServiceTest, StatusReadsShareAConnectionUntilTheServiceClosesIt) {
  const json connected = {{"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_CONNECTED"}}}}}};
  int port = 0;
  std::string first_peer;
  {
    FakeKorvald first;
    port = first.port();
    first.set_scenario(connected);
    // Three readings and one singbox_status command all go through the shared status connection.
    // Each call's recorded peer, the client's end, is therefore the same.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(query_singbox_reading().ok()) << i;
    ASSERT_TRUE(call("singbox_status").ok());
    auto calls = first.calls();
    ASSERT_EQ(calls.size(), 4u);
    first_peer = calls[0]["peer"];
    for (const auto& c : calls) EXPECT_EQ(c["peer"], first_peer);
  }
  {
    // A restarted fake on the same port: the first read after the restart already succeeds, on a
    // new peer. The closed shared connection was noticed and replaced before the call, not after a
    // failed one.
    FakeKorvald again(std::nullopt, port);
    again.set_scenario(connected);
    auto status = query_singbox_reading();
    ASSERT_TRUE(status.ok()) << status.error().message();
    auto calls = again.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0]["peer"], first_peer);
  }
  setenv("KORVALD_PORT", std::to_string(fake_->port()).c_str(), 1);
}

// A service that takes the connection and never answers: every call ends
// at its deadline with the framework's DeadlineExceeded status.
TEST_F(ServiceTest, AHungServiceEndsEachCallAtItsDeadline) {
  // The listener takes connections and never answers. Both commands run at once, and each is timed
  // from the same start, so the slower one's wait covers the faster one's. Each must end no
  // earlier than its deadline and less than 3 s after it, with the framework's "Deadline Exceeded"
  // text.
  testing::SilentListener hung;
  setenv("KORVALD_PORT", std::to_string(hung.port()).c_str(), 1);
  struct Case {
    std::string command;
    Json args;
    std::chrono::seconds deadline;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {"singbox_status", Json::object(), kStatusDeadline, "gRPC GetStatus failed: "},
      {"ovpn_disconnect", Json::object(), kDisconnectDeadline, "gRPC Disconnect failed: "},
  };
  std::vector<std::future<platform::Result<Json>>> answers;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    // c is captured by reference; the cases vector outlives every future, since each is waited on
    // below.
    answers.push_back(Runtime::shared().spawn([&c] {
      CommandContext context{singbox_, ovpn_, &Runtime::shared()};
      return invoke(connection_commands(), c.command, c.args, context);
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    auto answer = answers[i].get();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.ok()) << cases[i].command;
    EXPECT_EQ(answer.error().message(),
              cases[i].prefix + "status: DeadlineExceeded, message: \"Deadline Exceeded\"" + kNoMetadata);
    EXPECT_GE(took, cases[i].deadline) << cases[i].command;
    EXPECT_LT(took, cases[i].deadline + std::chrono::seconds(3)) << cases[i].command;
  }
  // At least one connection per command was taken, since the status read and the disconnect do not
  // share one.
  EXPECT_GE(hung.accepted(), cases.size());
}

// A listener that takes the connection late (after the owner look-up has
// given up) or never: its owner cannot be learnt, so the call gets nothing
// and nothing at all is written to the connection, not even the start of
// the HTTP/2 exchange.
class LateListener {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back into
  // addr. Once listen is called, the kernel completes the client's TCP connect before any accept,
  // so connect_service succeeds even when nobody ever takes the connection.
  explicit LateListener(std::optional<std::chrono::milliseconds> accept_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("late listener failed");
    }
    port_ = ntohs(addr.sin_port);
    if (accept_after) {
      // Waits the given time and then blocks in accept, taking the connection later than the
      // client's owner lookup expects.
      accepting_ = std::thread([this, wait = *accept_after] {
        std::this_thread::sleep_for(wait);
        peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      });
    }
  }
  // Joins before closing, so the accepting thread never uses fd_ after it is closed.
  ~LateListener() {
    if (accepting_.joinable()) accepting_.join();
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  int port() const { return port_; }
  /// The bytes that reached the connection so far: it is taken up now if it
  /// was not, and read without waiting.
  size_t bytes_received() {
    if (accepting_.joinable()) accepting_.join();
    // When no thread took the connection, it is still queued and is taken now without blocking. If
    // nothing is queued, accept fails and the test throws.
    if (peer_ < 0) peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer_ < 0) throw std::runtime_error("nothing to take up");
    char buffer[4096];
    // MSG_DONTWAIT returns at once. When nothing arrived, recv gives -1 and that counts as 0
    // bytes. Only the first 4096 bytes are counted, but any nonzero count already fails the test.
    ssize_t got = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int peer_ = -1;
  std::thread accepting_;
};

// In both cases connect_service succeeds and the owner is unknown. Both the secret-carrying
// connect and the status read that follows fail with code 2 (Unknown), whose message starts with
// "cannot verify the service on" and the address.
TEST_F(ServiceTest, AListenerWhoseOwnerCannotBeLearntGetsNothing) {
  const std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> cases{
      {"takes the connection after 3 s", std::chrono::milliseconds(3000)},
      {"never takes it", std::nullopt},
  };
  for (const auto& [name, accept_after] : cases) {
    SCOPED_TRACE(name);
    LateListener listener(accept_after);
    setenv("KORVALD_PORT", std::to_string(listener.port()).c_str(), 1);
    const std::string where = "127.0.0.1:" + std::to_string(listener.port());
    auto client = connect_service();
    ASSERT_TRUE(client.ok()) << client.error().message();
    korvald::ConnectRequest request;
    request.set_raw_config("{\"secret\":1}");
    request.set_password("hunter2");
    auto sent = client->connect_tunnel(request);
    auto status = client->get_status();
    for (const auto* failed : {&sent.status(), &status.status()}) {
      EXPECT_EQ(failed->code, 2);
      EXPECT_EQ(failed->message.rfind("Service was not ready: cannot verify the service on " + where + ": ", 0), 0u)
          << failed->message;
    }
    ASSERT_FALSE(sent.ok());
    ASSERT_FALSE(status.ok());
    // After both calls have failed, not a single byte has reached the listener.
    EXPECT_EQ(listener.bytes_received(), 0u) << "bytes reached a listener whose owner is unknown";
  }
  setenv("KORVALD_PORT", std::to_string(fake_->port()).c_str(), 1);
}

// Profile errors come back as the OS text followed by "(os error N)", here ENOENT 2 and EISDIR 21.
// A profile with a byte that is not UTF-8 fails to read, and "../x.ovpn" is refused as a name. The
// fake records no call in any of these cases.
TEST_F(ServiceTest, ProfileProblemsStopBeforeTheService) {
  EXPECT_EQ(error_of("ovpn_connect", {{"profileName", "missing.ovpn"}}),
            "Failed to read profile file: No such file or directory (os error 2)");
  std::filesystem::create_directories(home_ / "profiles" / "dir.ovpn");
  EXPECT_EQ(error_of("ovpn_connect", {{"profileName", "dir.ovpn"}}),
            "Failed to read profile file: Is a directory (os error 21)");
  std::ofstream(home_ / "profiles" / "bad.ovpn") << "remote \xff\n";
  EXPECT_EQ(error_of("ovpn_connect", {{"profileName", "bad.ovpn"}}).substr(0, 28), "Failed to read profile file:");
  EXPECT_EQ(error_of("ovpn_connect", {{"profileName", "../x.ovpn"}}).substr(0, 39),
            "Profile name must be a plain file name:");
  EXPECT_TRUE(fake_->calls().empty());
}

}  // namespace
}  // namespace quillon::commands
