#pragma once
// What the WFP forms of the service's blocks share: the layers, condition
// fields and flags of fwpmu.h / fwptypes.h, spelled out here because not
// every tool chain's headers define them, and two small helpers. Windows
// only; include after <windows.h> and <fwpmu.h>.
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::wfp {

constexpr GUID kConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
// For ICMP the local port field holds the ICMP type.
constexpr GUID kIcmpType = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kIsLoopback = 0x00000001;      // FWP_CONDITION_FLAG_IS_LOOPBACK

inline Error wfp_error(const std::string& what, DWORD code) {
  return Error("the Windows Filtering Platform refused " + what + " (error " + std::to_string(code) + ")");
}

inline FWPM_FILTER_CONDITION0 condition(const GUID& field, FWP_MATCH_TYPE match, FWP_DATA_TYPE type) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = match;
  c.conditionValue.type = type;
  return c;
}

/// Adds one filter named `name` on `layer` in `sublayer`; its id goes to
/// `id` where given.
inline DWORD add_filter(HANDLE engine, const wchar_t* name, const GUID& layer, const GUID& sublayer,
                        FWP_ACTION_TYPE action, UINT8 weight, std::vector<FWPM_FILTER_CONDITION0>& conditions,
                        UINT64* id = nullptr) {
  FWPM_FILTER0 filter{};
  filter.displayData.name = const_cast<wchar_t*>(name);
  filter.layerKey = layer;
  filter.subLayerKey = sublayer;
  filter.action.type = action;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = weight;
  filter.numFilterConditions = static_cast<UINT32>(conditions.size());
  filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
  UINT64 added = 0;
  return FwpmFilterAdd0(engine, &filter, nullptr, id ? id : &added);
}

}  // namespace platform::wfp
