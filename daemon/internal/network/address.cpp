#include "network/address.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace korvald::network {

bool is_ipv4_literal(std::string_view text) {
  // inet_pton takes only the strict dotted-decimal form: no "+", no leading
  // zeros (which Windows would read as octal), no shorter forms like "10.1".
  if (text.empty() || text.size() > 15) return false;
  std::string copy(text);
  in_addr out{};
  return inet_pton(AF_INET, copy.c_str(), &out) == 1;
}

bool is_ipv6_literal(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  std::string copy(text);
  in6_addr out{};
  return inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

std::string quote_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_half_default(std::string_view text) { return text == "0.0.0.0" || text == "128.0.0.0"; }

}  // namespace korvald::network
