// The wire form of the korvald contract, byte for byte, and the shape of its
// descriptor: what quillon-desktop's own encoders and any reflection client
// rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/proto/daemon.pb.h"

namespace {

// This hex form puts a space between bytes, unlike the peer's. Empty input gives "".
std::string hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Proto3 writes nothing for a singular scalar at zero or an empty repeated field. Explicitly
// setting false, 0, "" or UNSPECIFIED therefore still serializes to zero bytes.
TEST(ContractEncoding, AllZeroMessagesAreEmpty) {
  korvald::ListServersResponse no_servers;
  korvald::DisconnectRequest not_forced;
  not_forced.set_force(false);
  korvald::ConnectRequest zero_connect;
  zero_connect.set_mtu(0);
  zero_connect.set_server_id("");
  zero_connect.set_protocol(korvald::PROTOCOL_UNSPECIFIED);
  const std::vector<const google::protobuf::Message*> empties = {
      &korvald::StatusRequest::default_instance(), &korvald::GetConfigRequest::default_instance(), &no_servers,
      &not_forced, &zero_connect};
  for (const auto* m : empties) {
    EXPECT_EQ(hex(m->SerializeAsString()), "") << m->GetTypeName();
  }
}

// Each tag byte is (field number << 3) | wire type. For example "08 01" is field 1, varint, value
// 1.
TEST(ContractEncoding, Examples) {
  korvald::DisconnectRequest forced;
  forced.set_force(true);

  // "0a 07" is field 1, length-delimited, 7 bytes of text. "10 02" is field 2, varint 2, which is
  // VLESS_REALITY.
  korvald::ConnectRequest connect;
  connect.set_server_id("singbox");
  connect.set_protocol(korvald::PROTOCOL_VLESS_REALITY);

  // 0x42 = 8 << 3 | 2. The repeated enumeration is packed into one length-delimited run of 2
  // bytes.
  korvald::ServerInfo info;
  info.add_supported_protocols(korvald::PROTOCOL_WIREGUARD);
  info.add_supported_protocols(korvald::PROTOCOL_VLESS_REALITY);

  // 0x38 is field 7 as a varint. -1 is sign-extended to 64 bits, which gives nine 0xff bytes and a
  // final 0x01.
  korvald::ConnectRequest negative_mtu;
  negative_mtu.set_mtu(-1);

  // 0x22 is field 4, and each text element gets its own tag. The empty one encodes as "22 00".
  korvald::ConnectRequest repeated_texts;
  repeated_texts.add_dns_servers("a");
  repeated_texts.add_dns_servers("");

  // 0x52 = 10 << 3 | 2 (wireguard) and 0x6a = 13 << 3 | 2 (openvpn). Both are written, each
  // wrapping its own nested field.
  korvald::ServerConfig both;
  both.mutable_wireguard()->set_private_key("k");
  both.mutable_openvpn()->set_username("u");

  // The present but empty sub-message is field 8 with length 0.
  korvald::StatusResponse empty_present;
  empty_present.mutable_connected_since();

  // 0x18 is field 3 as a varint with value 1.
  korvald::TrojanConfig trojan;
  trojan.set_skip_cert_verify(true);

  const std::vector<std::pair<const google::protobuf::Message*, std::string>> cases = {
      {&forced, "08 01"},
      {&connect, "0a 07 73 69 6e 67 62 6f 78 10 02"},
      {&info, "42 02 01 02"},
      {&negative_mtu, "38 ff ff ff ff ff ff ff ff ff 01"},
      {&repeated_texts, "22 01 61 22 00"},
      {&both, "52 03 0a 01 6b 6a 03 12 01 75"},
      {&empty_present, "42 00"},
      {&trojan, "18 01"},
  };
  for (const auto& [message, want] : cases) {
    EXPECT_EQ(hex(message->SerializeAsString()), want) << message->ShortDebugString();
  }
}

TEST(ContractEncoding, OpenEnumerationsKeepUnknownNumbers) {
  korvald::SetProtocolRequest set;
  // This parses field 1 with the undeclared value 9. The open enumeration keeps the number, and
  // re-serializing yields the same bytes.
  ASSERT_TRUE(set.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(static_cast<int>(set.protocol()), 9);
  EXPECT_EQ(hex(set.SerializeAsString()), "08 09");

  korvald::StatusUpdate update;
  ASSERT_TRUE(update.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(static_cast<int>(update.state()), 9);
  EXPECT_EQ(hex(update.SerializeAsString()), "08 09");

  korvald::ServerInfo info;
  // The packed run holds 1 and the unknown 9, and both stay in place.
  ASSERT_TRUE(info.ParseFromString(std::string("\x42\x02\x01\x09", 4)));
  ASSERT_EQ(info.supported_protocols_size(), 2);
  EXPECT_EQ(info.supported_protocols(1), 9);
  EXPECT_EQ(hex(info.SerializeAsString()), "42 02 01 09");
}

TEST(ContractEncoding, UnpackedRepeatedEnumIsStillRead) {
  // A writer may send the elements one by one; a reader must accept both.
  korvald::ServerInfo info;
  // 0x40 is field 8 with wire type 0, so each element is unpacked, even though the descriptor
  // declares the field packed.
  ASSERT_TRUE(info.ParseFromString(std::string("\x40\x01\x40\x02", 4)));
  ASSERT_EQ(info.supported_protocols_size(), 2);
  EXPECT_EQ(info.supported_protocols(1), korvald::PROTOCOL_VLESS_REALITY);
}

// With no oneof, setting one protocol sub-message does not clear the other, and an unset third one
// stays absent.
TEST(ContractEncoding, BothProtocolMessagesArrive) {
  korvald::ConnectRequest sent;
  auto* sc = sent.mutable_server_config();
  sc->mutable_wireguard()->set_mtu(1380);
  sc->mutable_openvpn()->set_profile_content("client\n");
  korvald::ConnectRequest got;
  ASSERT_TRUE(got.ParseFromString(sent.SerializeAsString()));
  ASSERT_TRUE(got.server_config().has_wireguard());
  ASSERT_TRUE(got.server_config().has_openvpn());
  EXPECT_EQ(got.server_config().wireguard().mtu(), 1380);
  EXPECT_EQ(got.server_config().openvpn().profile_content(), "client\n");
  EXPECT_FALSE(got.server_config().has_trojan());
}

TEST(ContractEncoding, AbsentMessageReadsAsZero) {
  korvald::ConnectRequest got;
  // These bytes set only server_id to "x". The accessor for the absent server_config returns a
  // default instance, so nested reads give zero values instead of failing.
  ASSERT_TRUE(got.ParseFromString(std::string("\x0a\x01x", 3)));
  EXPECT_FALSE(got.has_server_config());
  EXPECT_EQ(got.server_config().wireguard().mtu(), 0);
  EXPECT_EQ(got.server_config().address(), "");
}

TEST(ContractDescriptor, ServiceAndMethods) {
  const auto* file = korvald::ConnectRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "daemon/proto/daemon.proto");
  EXPECT_EQ(file->package(), "korvald");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");

  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "korvald.Korvald");
  struct Method {
    std::string name, input, output;
    bool server_streaming;
  };
  // method(i) follows the declaration order in the .proto, so this list must keep that order.
  const std::vector<Method> want = {
      {"ConnectTunnel", "ConnectRequest", "ConnectResponse", false},
      {"DisconnectTunnel", "DisconnectRequest", "DisconnectResponse", false},
      {"GetStatus", "StatusRequest", "StatusResponse", false},
      {"ListServers", "ListServersRequest", "ListServersResponse", false},
      {"PingServers", "PingRequest", "PingResponse", true},
      {"SetProtocol", "SetProtocolRequest", "SetProtocolResponse", false},
      {"GetConfig", "GetConfigRequest", "GetConfigResponse", false},
      {"StreamStatus", "StatusRequest", "StatusUpdate", true},
  };
  ASSERT_EQ(service->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), "korvald." + want[i].input) << m->name();
    EXPECT_EQ(m->output_type()->full_name(), "korvald." + want[i].output) << m->name();
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_EQ(m->server_streaming(), want[i].server_streaming) << m->name();
  }
}

TEST(ContractDescriptor, MessagesAndEnumerations) {
  const auto* file = korvald::ConnectRequest::descriptor()->file();
  // The order here is the declaration order, and all 22 types are checked by position.
  const std::vector<std::string> messages = {
      "ConnectRequest",     "ConnectResponse",     "DisconnectRequest", "DisconnectResponse",
      "StatusRequest",      "StatusResponse",      "TrafficStats",      "ListServersRequest",
      "ListServersResponse", "ServerInfo",         "PingRequest",       "PingResponse",
      "SetProtocolRequest", "SetProtocolResponse", "GetConfigRequest",  "GetConfigResponse",
      "StatusUpdate",       "ServerConfig",        "OpenVpnConfig",     "WireGuardConfig",
      "VlessRealityConfig", "TrojanConfig"};
  ASSERT_EQ(file->message_type_count(), 22);
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]);
  }

  ASSERT_EQ(file->enum_type_count(), 2);
  const std::vector<std::pair<std::string, std::vector<std::string>>> enums = {
      {"ConnectionState",
       {"CONNECTION_STATE_UNSPECIFIED", "CONNECTION_STATE_DISCONNECTED", "CONNECTION_STATE_CONNECTING",
        "CONNECTION_STATE_CONNECTED", "CONNECTION_STATE_DISCONNECTING", "CONNECTION_STATE_RECONNECTING",
        "CONNECTION_STATE_ERROR"}},
      {"Protocol",
       {"PROTOCOL_UNSPECIFIED", "PROTOCOL_WIREGUARD", "PROTOCOL_VLESS_REALITY", "PROTOCOL_TROJAN",
        "PROTOCOL_OPENVPN", "PROTOCOL_HYSTERIA2"}},
  };
  for (int i = 0; i < 2; ++i) {
    const auto* e = file->enum_type(i);
    EXPECT_EQ(e->name(), enums[i].first);
    ASSERT_EQ(e->value_count(), static_cast<int>(enums[i].second.size()));
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->name(), enums[i].second[v]);
      // Each value's number must equal its position, so the numbers run 0 to n-1 with no gaps.
      EXPECT_EQ(e->value(v)->number(), v);
    }
  }
}

TEST(ContractDescriptor, ImplicitPresenceAndJsonNames) {
  const auto* file = korvald::ConnectRequest::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    // No message may declare a oneof.
    EXPECT_EQ(m->oneof_decl_count(), 0) << m->name();
    for (int f = 0; f < m->field_count(); ++f) {
      const auto* field = m->field(f);
      // Repeated fields and message fields are skipped, and every other field must lack presence,
      // so zero and unset read the same.
      if (field->is_repeated() || field->message_type()) continue;
      EXPECT_FALSE(field->has_presence()) << field->full_name();
    }
  }
  const auto* request = korvald::ConnectRequest::descriptor();
  EXPECT_EQ(request->FindFieldByName("server_id")->json_name(), "serverId");
  EXPECT_EQ(request->FindFieldByName("singbox_binary")->json_name(), "singboxBinary");
  const auto* wg = korvald::WireGuardConfig::descriptor();
  // The JSON name drops the underscore before a digit, which gives "reserved0".
  EXPECT_EQ(wg->FindFieldByName("reserved_0")->json_name(), "reserved0");
  EXPECT_TRUE(korvald::ServerInfo::descriptor()->FindFieldByName("supported_protocols")->is_packed());
  const auto* sc = korvald::ServerConfig::descriptor();
  std::vector<int> numbers;
  for (int f = 0; f < sc->field_count(); ++f) numbers.push_back(sc->field(f)->number());
  // Field numbers are listed in declaration order: 1 to 3, then a gap, then 10 to 13.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 10, 11, 12, 13}));
}

}  // namespace
