/*
 * Decides whether a host text is a literal address of this machine. `parse_address` turns strict
 * dotted IPv4 or IPv6 text into 16 bytes, with IPv4 placed in the IPv4-mapped form. `usual_form`
 * first rewrites the looser IPv4 spellings that `inet_aton` accepts into dotted decimal.
 * `machine_ranges` builds CIDR texts for loopback, the unspecified addresses and `own`.
 * `AddressRanges` parses these into byte prefixes, and `is_machine_address` runs the whole chain.
 */
#include "network/machine_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace korvald::network {
namespace {

const char* const kMachineRanges[] = {"127.0.0.0/8",          "0.0.0.0/8", "::ffff:127.0.0.0/104",
                                      "::ffff:0.0.0.0/104", "::1/128",   "::/128"};

// Only ever applied to the address part, before any "/BITS", so a colon can only come from IPv6.
bool is_ipv4(const std::string& text) { return text.find(':') == std::string::npos; }

}  // namespace

std::optional<Address> parse_address(const std::string& text) {
  Address a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  // With no '%', `find` gives npos and `substr` keeps the whole text.
  std::string plain = text.substr(0, text.find('%'));
  if (::inet_pton(AF_INET6, plain.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

std::string usual_form(const std::string& text) {
  in_addr v4{};
  if (text.find(':') != std::string::npos || ::inet_aton(text.c_str(), &v4) == 0) return text;
  char buf[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : text;
}

AddressRanges::AddressRanges(const std::vector<std::string>& ranges) {
  for (const std::string& r : ranges) {
    size_t slash = r.find('/');
    if (slash == std::string::npos) continue;
    auto base = parse_address(r.substr(0, slash));
    if (!base) continue;
    int bits = std::stoi(r.substr(slash + 1));
    if (is_ipv4(r.substr(0, slash))) bits += 96;
    prefixes_.push_back({*base, bits});
  }
}

bool AddressRanges::contains(const Address& a) const {
  for (const Prefix& p : prefixes_) {
    int full = p.bits / 8;
    if (std::memcmp(a.data(), p.base.data(), static_cast<size_t>(full)) != 0) continue;
    int rest = p.bits % 8;
    // A whole-byte prefix such as /104 is decided by the `memcmp` alone.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((a[static_cast<size_t>(full)] & mask) == (p.base[static_cast<size_t>(full)] & mask)) return true;
  }
  return false;
}

std::vector<std::string> machine_ranges(const std::vector<std::string>& own) {
  // The fixed ranges come first and `own` is appended in its given order.
  std::vector<std::string> ranges(std::begin(kMachineRanges), std::end(kMachineRanges));
  for (const std::string& address : own) {
    // Entries of `own` that are not literal addresses add no range.
    if (!parse_address(address)) continue;
    if (is_ipv4(address)) {
      ranges.push_back(address + "/32");
      ranges.push_back("::ffff:" + address + "/128");
    } else {
      // The zone is cut off, so "fe80::7%eth0" gives "fe80::7/128" and any zone of the same
      // address matches.
      ranges.push_back(address.substr(0, address.find('%')) + "/128");
    }
  }
  return ranges;
}

bool is_machine_address(const std::string& host, const std::vector<std::string>& own) {
  // `usual_form` must run first, because `parse_address` takes only strict dotted IPv4; the ranges
  // are rebuilt on every call.
  auto address = parse_address(usual_form(host));
  return address && AddressRanges(machine_ranges(own)).contains(*address);
}

}  // namespace korvald::network
