/*
 * Reads the engine's log to learn the tunnel adapter's name and the DNS servers the server pushed,
 * and picks the servers the tunnel adapter gets. readOpenVPNLog strips each line's management
 * prefix, keeps the adapter from the last "opened" line, and takes the servers from the last push
 * reply, joining any parts chained by "push-continuation 2". tunnelDnsServers then chooses among
 * the pushed servers, the profile's own and the request's, keeping only address literals.
 * openvpnVerbosityOptions raises the engine's log level so that the push reply is logged at all.
 */
#include "tunnel/openvpn/openvpn_dns.h"

#include <algorithm>
#include <sstream>

#include "network/address.h"
#include "platform/ascii.h"

namespace korvald::tunnel::openvpn {
namespace {

constexpr std::string_view kPushMark = "PUSH: Received control message: '";
constexpr int kPushReplyVerbosity = 3;

// The message of a log line, without the management interface's
// "TIME,FLAGS," in front.
std::string_view messageOf(std::string_view line) {
  // A prefix counts only when the text before the first comma is a non-empty run of digits:
  // "1702834568,,TEXT" gives "TEXT", while "PUSH: a,b" stays whole.
  size_t first = line.find(',');
  if (first == std::string_view::npos || first == 0 ||
      !std::all_of(line.begin(), line.begin() + first, [](char c) { return c >= '0' && c <= '9'; })) {
    return line;
  }
  size_t second = line.find(',', first + 1);
  return second == std::string_view::npos ? line : line.substr(second + 1);
}

std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string adapterOpened(std::string_view message) {
  constexpr std::string_view opened = " opened";
  if (!message.ends_with(opened)) return "";
  message.remove_suffix(opened.size());
  if (message.ends_with("]")) {
    size_t open = message.rfind(" device [");
    if (open == std::string_view::npos) return "";
    // In "tap-windows6 device [LAN 2]" the name starts 9 characters after " device [" and stops
    // before the closing bracket, hence the length size - open - 10.
    return std::string(message.substr(open + 9, message.size() - open - 10));
  }
  constexpr std::string_view tun = "TUN/TAP device ";
  size_t at = message.find(tun);
  return at == std::string_view::npos ? "" : std::string(message.substr(at + tun.size()));
}

// The DNS servers of one pushed option.
void pushedServers(const std::vector<std::string>& option, std::vector<std::string>& out) {
  // Only a three-word "dhcp-option DNS A" counts, so a bare "dhcp-option DNS" or one with a
  // trailing word adds nothing; the "dns server N address" form takes every word after "address".
  if (option.size() == 3 && option[0] == "dhcp-option") {
    const std::string kind = platform::ascii_lower(option[1]);
    if (kind == "dns" || kind == "dns6") out.push_back(option[2]);
  } else if (option.size() >= 5 && option[0] == "dns" && option[1] == "server" && option[3] == "address") {
    out.insert(out.end(), option.begin() + 4, option.end());
  }
}

}  // namespace

OpenVPNLogFacts readOpenVPNLog(const std::vector<std::string>& lines) {
  OpenVPNLogFacts facts;
  bool continued = false;
  for (const std::string& line : lines) {
    std::string_view message = messageOf(line);
    if (std::string adapter = adapterOpened(message); !adapter.empty()) facts.adapter = adapter;
    size_t at = message.find(kPushMark);
    if (at == std::string_view::npos) continue;
    std::string_view reply = message.substr(at + kPushMark.size());
    if (!reply.starts_with("PUSH_REPLY,")) continue;
    // Drops "PUSH_REPLY," (11 characters); the next step cuts at the last quote, so quotes inside
    // the options are kept.
    reply.remove_prefix(11);
    if (size_t end = reply.rfind('\''); end != std::string_view::npos) reply = reply.substr(0, end);
    // A reply that does not continue an earlier one starts a new list.
    if (!continued) facts.pushedDns.clear();
    continued = false;
    std::istringstream options{std::string(reply)};
    for (std::string option; std::getline(options, option, ',');) {
      auto w = words(option);
      // The flag is cleared before the options and set only by "push-continuation 2", so a part
      // ending in "push-continuation 1" closes the list and the next reply starts it afresh.
      if (w.size() == 2 && w[0] == "push-continuation") continued = w[1] == "2";
      pushedServers(w, facts.pushedDns);
    }
  }
  return facts;
}

std::vector<std::string> profileDnsServers(const OpenVPNProfile& profile) {
  std::vector<std::string> out;
  for (const OpenVPNDirective& d : profile) {
    if (!d.inlineBody && directiveName(d) == "dhcp-option") {
      auto w = directiveWords(d);
      if (w.size() == 3) pushedServers({"dhcp-option", w[1], w[2]}, out);
    }
    // Every directive's block is searched too, so servers in <connection> blocks are appended
    // after that directive's own.
    auto inner = profileDnsServers(d.block);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

std::vector<std::string> tunnelDnsServers(const std::vector<std::string>& pushed,
                                          const std::vector<std::string>& profile,
                                          const std::vector<std::string>& request) {
  for (const auto* source : {&pushed, &profile, &request}) {
    std::vector<std::string> out;
    for (const std::string& s : *source) {
      const bool literal = network::is_ipv4_literal(s) || network::is_ipv6_literal(s);
      if (literal && std::find(out.begin(), out.end(), s) == out.end() && out.size() < kMaxTunnelDns) out.push_back(s);
    }
    if (!out.empty()) return out;
  }
  return {};
}

std::vector<std::string> openvpnVerbosityOptions(const OpenVPNProfile& profile) {
  int verbosity = 1;  // the engine's own default
  for (const OpenVPNDirective& d : profile) {
    auto w = directiveWords(d);
    if (!d.inlineBody && directiveName(d) == "verb" && w.size() == 2) {
      // The last top-level verb wins; a value that is not all digits, or has four or more, counts
      // as 0 and so gets "--verb 3", and the length limit keeps stoi within int.
      verbosity = std::all_of(w[1].begin(), w[1].end(), ::isdigit) && w[1].size() < 4 ? std::stoi(w[1]) : 0;
    }
  }
  if (verbosity >= kPushReplyVerbosity) return {};
  return {"--verb", std::to_string(kPushReplyVerbosity)};
}

}  // namespace korvald::tunnel::openvpn
