#pragma once
// The fixed mappings between the contract's enumerations and the tunnel
// manager's states and protocol texts.
#include <string>

#include "daemon/proto/daemon.pb.h"
#include "tunnel/state.h"

namespace korvald::rpc {

/// The tunnel state plus one; any value outside the declared states gives
/// CONNECTION_STATE_UNSPECIFIED.
ConnectionState mapState(tunnel::State state);

/// "wireguard", "vless_reality", "trojan", "openvpn", "hysteria2" for the
/// protocols 1 to 5; "" for any other number.
std::string mapProtoProtocol(int protocol);

/// The inverse of mapProtoProtocol for exactly its five texts (letter case
/// matters); any other text gives PROTOCOL_UNSPECIFIED.
Protocol mapProtoProtocolString(const std::string& text);

}  // namespace korvald::rpc
