#pragma once
// Which literal addresses reach this machine: what both engine roads refuse
// as a target of the engine's own connections.
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvald::network {

/// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
using Address = std::array<unsigned char, 16>;

/// `text` as an address: strict dotted-decimal IPv4, or IPv6 (a zone
/// "%NAME" dropped); nothing else.
std::optional<Address> parse_address(const std::string& text);

/// An IPv4 address in any form the system's own parser reads ("127.1",
/// "0x7f.0.0.1", "2130706433"), in its usual form; other texts unchanged.
std::string usual_form(const std::string& text);

/// A set of address ranges given as "ADDRESS/BITS"; entries that do not
/// read as one are left out.
class AddressRanges {
 public:
  explicit AddressRanges(const std::vector<std::string>& ranges);

  bool contains(const Address& address) const;

 private:
  struct Prefix {
    Address base;
    int bits;
  };
  std::vector<Prefix> prefixes_;
};

/// The ranges that reach this machine: loopback and the unspecified
/// addresses (a connection to 0.0.0.0 or :: reaches this machine), each also
/// in its IPv4-mapped form, and each address of `own` (an IPv4 one also
/// IPv4-mapped).
std::vector<std::string> machine_ranges(const std::vector<std::string>& own);

/// Whether `host` is a literal address of this machine, or of `own`, in any
/// form the system reads an IPv4 address in. Names are not looked up.
bool is_machine_address(const std::string& host, const std::vector<std::string>& own);

}  // namespace korvald::network
