// The Windows form of the IPv6 block: WFP filters in a sublayer of the
// service's own on the IPv6 connect and receive/accept layers
// (FWPM_LAYER_ALE_AUTH_CONNECT_V6, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6),
// which every program's IPv6 connections and sockets pass. A block filter
// of weight 0 without conditions refuses all of them; permit filters of
// weight 15 let through
//   - loopback (FWPM_CONDITION_FLAGS with FWP_CONDITION_FLAG_IS_LOOPBACK),
//   - each tunnel adapter (FWPM_CONDITION_IP_LOCAL_INTERFACE, the adapter's
//     LUID from its name; an adapter that does not exist yet when the block
//     is put in force or replaced is let through once the service learns it
//     and calls allow() again),
//   - each IPv6 VPN server (FWPM_CONDITION_IP_REMOTE_ADDRESS),
//   - ICMPv6 neighbour and router discovery (protocol 58, types 133 to
//     136) and the DHCPv6 client (remote ff02::1:2, port 547).
// The filters live in a dynamic WFP session: they go when the block's
// engine handle closes, and also when the service ends uncleanly, so
// nothing is left to remove at start-up. allow() replaces the permit
// filters in one WFP transaction, so no packet passes between the two.
//
// What only a Windows machine can show: the filters refusing an IPv6
// connection beside the tunnel, the adapter's LUID taken by its name, and
// that neighbour discovery, which the stack may send without the ALE
// layers, keeps the link's IPv6 working meanwhile (Wine has no filter
// engine). Link with fwpuclnt, iphlpapi, rpcrt4 and ws2_32.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/leak_block.h"
#include "wfp_fields.h"

namespace platform::leak {
namespace {

using namespace platform::wfp;

constexpr UINT8 kIcmpV6 = 58;
constexpr UINT8 kPermitWeight = 15;
constexpr UINT8 kBlockWeight = 0;

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class WfpBlock : public Block {
 public:
  WfpBlock(HANDLE engine, GUID sublayer) : engine_(engine), sublayer_(sublayer) {}
  // Closing the dynamic session removes its sublayer and filters.
  ~WfpBlock() override { FwpmEngineClose0(engine_); }

  Status allow(const Allowed& allowed) override {
    if (auto bad = check(allowed); !bad.ok()) return bad.error();
    if (DWORD rc = FwpmTransactionBegin0(engine_, 0); rc != ERROR_SUCCESS) return wfp_error("a transaction", rc);
    for (UINT64 id : filters_) {
      if (DWORD rc = FwpmFilterDeleteById0(engine_, id); rc != ERROR_SUCCESS) {
        FwpmTransactionAbort0(engine_);
        return wfp_error("the removal of a filter of the IPv6 block", rc);
      }
    }
    std::vector<UINT64> added;
    if (auto done = add_filters(allowed, added); !done.ok()) {
      FwpmTransactionAbort0(engine_);
      return done.error();
    }
    if (DWORD rc = FwpmTransactionCommit0(engine_); rc != ERROR_SUCCESS) return wfp_error("the IPv6 block", rc);
    filters_ = std::move(added);
    return {};
  }

 private:
  Status add(const GUID& layer, FWP_ACTION_TYPE action, UINT8 weight, std::vector<FWPM_FILTER_CONDITION0> conditions,
             std::vector<UINT64>& added) {
    UINT64 id = 0;
    if (DWORD rc = add_filter(engine_, L"korvald IPv6 hold", layer, sublayer_, action, weight, conditions, &id);
        rc != ERROR_SUCCESS) {
      return wfp_error("a filter of the IPv6 block", rc);
    }
    added.push_back(id);
    return {};
  }

  Status add_filters(const Allowed& allowed, std::vector<UINT64>& added) {
    std::vector<UINT64> luids;
    for (const std::string& name : allowed.adapters) {
      NET_LUID luid{};
      if (ConvertInterfaceAliasToLuid(wide(name).c_str(), &luid) == NO_ERROR) luids.push_back(luid.Value);
    }
    std::vector<FWP_BYTE_ARRAY16> servers;
    for (const std::string& server : allowed.servers) {
      FWP_BYTE_ARRAY16 a{};
      if (InetPtonA(AF_INET6, server.c_str(), a.byteArray16) == 1) servers.push_back(a);
    }
    FWP_BYTE_ARRAY16 dhcp_servers{};
    InetPtonA(AF_INET6, "ff02::1:2", dhcp_servers.byteArray16);
    FWP_RANGE0 discovery{};
    discovery.valueLow.type = FWP_UINT16;
    discovery.valueLow.uint16 = 133;
    discovery.valueHigh.type = FWP_UINT16;
    discovery.valueHigh.uint16 = 136;

    for (const GUID* layer : {&kConnectV6, &kRecvAcceptV6}) {
      FWPM_FILTER_CONDITION0 loopback = condition(kFlags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32);
      loopback.conditionValue.uint32 = kIsLoopback;
      if (auto done = add(*layer, FWP_ACTION_PERMIT, kPermitWeight, {loopback}, added); !done.ok()) return done;
      for (UINT64& luid : luids) {
        FWPM_FILTER_CONDITION0 adapter = condition(kLocalInterface, FWP_MATCH_EQUAL, FWP_UINT64);
        adapter.conditionValue.uint64 = &luid;
        if (auto done = add(*layer, FWP_ACTION_PERMIT, kPermitWeight, {adapter}, added); !done.ok()) return done;
      }
      for (FWP_BYTE_ARRAY16& server : servers) {
        FWPM_FILTER_CONDITION0 address = condition(kRemoteAddress, FWP_MATCH_EQUAL, FWP_BYTE_ARRAY16_TYPE);
        address.conditionValue.byteArray16 = &server;
        if (auto done = add(*layer, FWP_ACTION_PERMIT, kPermitWeight, {address}, added); !done.ok()) return done;
      }
      FWPM_FILTER_CONDITION0 icmp = condition(kProtocol, FWP_MATCH_EQUAL, FWP_UINT8);
      icmp.conditionValue.uint8 = kIcmpV6;
      FWPM_FILTER_CONDITION0 types = condition(kIcmpType, FWP_MATCH_RANGE, FWP_RANGE_TYPE);
      types.conditionValue.rangeValue = &discovery;
      if (auto done = add(*layer, FWP_ACTION_PERMIT, kPermitWeight, {icmp, types}, added); !done.ok()) return done;
      FWPM_FILTER_CONDITION0 dhcp = condition(kRemoteAddress, FWP_MATCH_EQUAL, FWP_BYTE_ARRAY16_TYPE);
      dhcp.conditionValue.byteArray16 = &dhcp_servers;
      FWPM_FILTER_CONDITION0 port = condition(kRemotePort, FWP_MATCH_EQUAL, FWP_UINT16);
      port.conditionValue.uint16 = 547;
      if (auto done = add(*layer, FWP_ACTION_PERMIT, kPermitWeight, {dhcp, port}, added); !done.ok()) return done;
      if (auto done = add(*layer, FWP_ACTION_BLOCK, kBlockWeight, {}, added); !done.ok()) return done;
    }
    return {};
  }

  HANDLE engine_;
  GUID sublayer_;
  std::vector<UINT64> filters_;
};

class WfpGuard : public Guard {
 public:
  Result<std::unique_ptr<Block>> add(const Allowed& allowed) override {
    if (auto bad = check(allowed); !bad.ok()) return bad.error();
    FWPM_SESSION0 session{};
    session.flags = kSessionDynamic;
    HANDLE engine = nullptr;
    if (DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine); rc != ERROR_SUCCESS) {
      return wfp_error("a session", rc);
    }
    FWPM_SUBLAYER0 sublayer{};
    if (UuidCreate(&sublayer.subLayerKey) != RPC_S_OK) {
      FwpmEngineClose0(engine);
      return Error("no sublayer id for the IPv6 block");
    }
    auto block = std::make_unique<WfpBlock>(engine, sublayer.subLayerKey);
    sublayer.displayData.name = const_cast<wchar_t*>(L"korvald IPv6 hold");
    sublayer.weight = 0xFFFF;
    if (DWORD rc = FwpmSubLayerAdd0(engine, &sublayer, nullptr); rc != ERROR_SUCCESS) {
      return wfp_error("the IPv6 block's sublayer", rc);
    }
    if (auto done = block->allow(allowed); !done.ok()) return done.error();
    return std::unique_ptr<Block>(std::move(block));
  }

  // Dynamic sessions leave nothing behind.
  void remove_stale() override {}
};

}  // namespace

std::shared_ptr<Guard> system_guard() {
  static auto guard = std::make_shared<WfpGuard>();
  return guard;
}

}  // namespace platform::leak
