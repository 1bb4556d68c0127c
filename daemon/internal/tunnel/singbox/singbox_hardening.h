#pragma once
// What of a caller's configuration the engine, which runs with
// administrator rights, is given: only the sections and members a client
// tunnel needs. Anything else could write or read files, run programs, set
// the clock, or serve this machine to others.
#include <string>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "platform/result.h"

namespace korvald::tunnel::singbox {

/// Keeps, matching member names the way the engine does (any letter case):
/// "log" (level, timestamp, disabled); "dns" (servers of network types,
/// rules, final, strategy and cache settings); "inbounds" of the types tun
/// (without auto_redirect), mixed, socks and http, the last three only when
/// listening on a loopback address; "outbounds" and "endpoints" of client
/// types (direct, block, dns, selector, urltest, vless, vmess, trojan,
/// shadowsocks, shadowtls, hysteria, hysteria2, tuic, anytls, wireguard,
/// socks, http, ssh) with TLS and ssh material inline only; "route" (rules,
/// remote rule sets, final, interface and mark settings). Everything else,
/// "experimental" included (the service sets its own), is removed with a
/// warning entry naming the member (never its value). An error names the
/// first removed thing the rest still refers to (a tag in a rule, a
/// selector, a detour or a final), and a rule member it does not know: the
/// text cannot work, or would mean something else, without it.
platform::Status keepClientSettings(const logging::Logger& log, nlohmann::json& config);

}  // namespace korvald::tunnel::singbox
