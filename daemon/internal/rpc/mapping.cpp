#include "mapping.h"

#include <array>

namespace korvald::rpc {
namespace {

// Index i is the text of Protocol i + 1.
constexpr std::array<const char*, 5> kProtocolTexts = {"wireguard", "vless_reality", "trojan", "openvpn",
                                                       "hysteria2"};

}  // namespace

ConnectionState mapState(tunnel::State state) {
  switch (state) {
    case tunnel::State::Disconnected: return CONNECTION_STATE_DISCONNECTED;
    case tunnel::State::Connecting: return CONNECTION_STATE_CONNECTING;
    case tunnel::State::Connected: return CONNECTION_STATE_CONNECTED;
    case tunnel::State::Disconnecting: return CONNECTION_STATE_DISCONNECTING;
    case tunnel::State::Reconnecting: return CONNECTION_STATE_RECONNECTING;
    case tunnel::State::Error: return CONNECTION_STATE_ERROR;
  }
  return CONNECTION_STATE_UNSPECIFIED;
}

std::string mapProtoProtocol(int protocol) {
  if (protocol < 1 || protocol > static_cast<int>(kProtocolTexts.size())) return "";
  return kProtocolTexts[static_cast<size_t>(protocol - 1)];
}

Protocol mapProtoProtocolString(const std::string& text) {
  for (size_t i = 0; i < kProtocolTexts.size(); ++i) {
    if (text == kProtocolTexts[i]) return static_cast<Protocol>(i + 1);
  }
  return PROTOCOL_UNSPECIFIED;
}

}  // namespace korvald::rpc
