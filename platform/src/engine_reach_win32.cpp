// The Windows form of the engines' block of this machine: WFP filters on the
// connect layers (FWPM_LAYER_ALE_AUTH_CONNECT_V4/V6) that refuse every new
// connection of the engine's application identity to this machine (the
// loopback flag covers the loopback ranges and the machine's own
// addresses), with higher-weight filters that permit the allowed
// endpoints. Answers on the engine's own listeners pass the receive/accept
// layers, which are left alone.
//
// The filters live in a dynamic WFP session: they go when the block's
// engine handle closes, and also when the service ends uncleanly, so
// nothing is left to remove at start-up. Link with fwpuclnt, rpcrt4 and
// ws2_32.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <fwpmu.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/engine_reach.h"
#include "wfp_fields.h"

namespace platform::reach {
namespace {

using namespace platform::wfp;

std::wstring wide(const std::string& text) {
  if (text.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class WfpBlock : public Block {
 public:
  explicit WfpBlock(HANDLE engine) : engine_(engine) {}
  // Closing the dynamic session removes its sublayer and filters.
  ~WfpBlock() override { FwpmEngineClose0(engine_); }

 private:
  HANDLE engine_;
};

class WfpGuard : public Guard {
 public:
  Result<std::unique_ptr<Block>> add(const Target& target, const std::vector<Allowed>& allowed) override {
    FWPM_SESSION0 session{};
    session.flags = kSessionDynamic;
    HANDLE engine = nullptr;
    if (DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine); rc != ERROR_SUCCESS) {
      return wfp_error("a session", rc);
    }
    auto block = std::make_unique<WfpBlock>(engine);

    FWP_BYTE_BLOB* app_id = nullptr;
    if (DWORD rc = FwpmGetAppIdFromFileName0(wide(target.program).c_str(), &app_id); rc != ERROR_SUCCESS) {
      return wfp_error("the engine's application identity", rc);
    }
    struct AppIdFree {
      FWP_BYTE_BLOB* blob;
      ~AppIdFree() { FwpmFreeMemory0(reinterpret_cast<void**>(&blob)); }
    } app_id_free{app_id};

    if (DWORD rc = FwpmTransactionBegin0(engine, 0); rc != ERROR_SUCCESS) return wfp_error("a transaction", rc);
    FWPM_SUBLAYER0 sublayer{};
    if (UuidCreate(&sublayer.subLayerKey) != RPC_S_OK) return Error("no sublayer id for the engine's block");
    sublayer.displayData.name = const_cast<wchar_t*>(L"korvald engine reach");
    sublayer.weight = 0xFFFF;
    if (DWORD rc = FwpmSubLayerAdd0(engine, &sublayer, nullptr); rc != ERROR_SUCCESS) {
      FwpmTransactionAbort0(engine);
      return wfp_error("the engine's sublayer", rc);
    }

    FWPM_FILTER_CONDITION0 app = condition(kAppId, FWP_MATCH_EQUAL, FWP_BYTE_BLOB_TYPE);
    app.conditionValue.byteBlob = app_id;

    // The allowed endpoints first, at a higher weight than the block.
    std::vector<FWP_BYTE_ARRAY16> v6_addresses(allowed.size());
    for (size_t i = 0; i < allowed.size(); ++i) {
      const Allowed& a = allowed[i];
      FWPM_FILTER_CONDITION0 address = condition(kRemoteAddress, FWP_MATCH_EQUAL, FWP_UINT32);
      const GUID* layer = &kConnectV4;
      in_addr v4{};
      if (InetPtonA(AF_INET, a.address.c_str(), &v4) == 1) {
        address.conditionValue.uint32 = ntohl(v4.S_un.S_addr);
      } else if (InetPtonA(AF_INET6, a.address.c_str(), v6_addresses[i].byteArray16) == 1) {
        address.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
        address.conditionValue.byteArray16 = &v6_addresses[i];
        layer = &kConnectV6;
      } else {
        FwpmTransactionAbort0(engine);
        return Error("not an address of this machine: " + a.address);
      }
      FWPM_FILTER_CONDITION0 port = condition(kRemotePort, FWP_MATCH_EQUAL, FWP_UINT16);
      port.conditionValue.uint16 = a.port;
      FWPM_FILTER_CONDITION0 protocol = condition(kProtocol, FWP_MATCH_EQUAL, FWP_UINT8);
      protocol.conditionValue.uint8 = a.protocol == Allowed::Protocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
      std::vector<FWPM_FILTER_CONDITION0> conditions{app, address, port, protocol};
      if (DWORD rc = add_filter(engine, L"korvald engine reach", *layer, sublayer.subLayerKey, FWP_ACTION_PERMIT, 15,
                                conditions);
          rc != ERROR_SUCCESS) {
        FwpmTransactionAbort0(engine);
        return wfp_error("an allowed endpoint of the engine", rc);
      }
    }

    FWPM_FILTER_CONDITION0 loopback = condition(kFlags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32);
    loopback.conditionValue.uint32 = kIsLoopback;
    for (const GUID* layer : {&kConnectV4, &kConnectV6}) {
      std::vector<FWPM_FILTER_CONDITION0> conditions{app, loopback};
      if (DWORD rc = add_filter(engine, L"korvald engine reach", *layer, sublayer.subLayerKey, FWP_ACTION_BLOCK, 1,
                                conditions);
          rc != ERROR_SUCCESS) {
        FwpmTransactionAbort0(engine);
        return wfp_error("the engine's block", rc);
      }
    }
    if (DWORD rc = FwpmTransactionCommit0(engine); rc != ERROR_SUCCESS) return wfp_error("the engine's block", rc);
    return std::unique_ptr<Block>(std::move(block));
  }

  // Dynamic sessions leave nothing behind.
  void remove_stale() override {}
};

}  // namespace

// The DNS client service resolves names for every program here; nothing of
// the engine's own is needed for it.
std::vector<Allowed> stub_resolver(const std::string&) { return {}; }

std::shared_ptr<Guard> system_guard() {
  static auto guard = std::make_shared<WfpGuard>();
  return guard;
}

}  // namespace platform::reach
