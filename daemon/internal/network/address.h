#pragma once
// Address literals accepted by the commands that change the machine.
#include <string>
#include <string_view>

namespace korvald::network {

/// Whether `text` is exactly a dotted-decimal IPv4 address: four numbers
/// 0-255 without sign, leading zeros, blanks or anything else.
bool is_ipv4_literal(std::string_view text);

/// Whether `text` is exactly an IPv6 address as inet_pton reads it (no zone,
/// no brackets, no prefix length).
bool is_ipv6_literal(std::string_view text);

/// Whether `text` is the destination of a half-default route: "0.0.0.0" or
/// "128.0.0.0" (each with mask 128.0.0.0).
bool is_half_default(std::string_view text);

/// `text` as a JSON string literal, for error texts that must show outside
/// input without letting it pass for something else.
std::string quote_text(std::string_view text);

}  // namespace korvald::network
