#pragma once
// The page's HTTP bridge: `native_http_request` carries one exchange the
// page describes, `check_public_ip` asks the public-IP echo service. Both
// run on the calling thread and block it for the exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "platform/result.h"

namespace quillon::http {

/// The JSON of command arguments and answers.
using Json = nlohmann::json;

/// The `input` argument of native_http_request: an object with snake_case
/// keys, or an array of the five values in this order.
struct HttpRequestInput {
  std::string method;
  std::string url;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::string> body;
  /// Absent means 15,000.
  std::optional<uint64_t> timeout_ms;
};

/// Reads an HttpRequestInput; the error is the reader's own reason, such
/// as "missing field `url`" or "invalid type: string, expected u64".
platform::Result<HttpRequestInput> read_http_request_input(const Json& value);

/// `native_http_request`: `args` holds `input`. Answers the
/// HttpResponseOutput {"status", "body", "headers"}, where headers is empty
/// or holds only "content-type". Fails with the argument error "invalid
/// args `input` for command `native_http_request`: REASON", the client's
/// description of a failed exchange, "response too big for into_string", or
/// the text of a failed body read.
platform::Result<Json> native_http_request(const Json& args);
/// native_http_request trusting the roots `trust` (the command: the roots
/// built into the program, never the system's store).
platform::Result<Json> native_http_request(const Json& args, const TrustAnchors& trust);

/// `check_public_ip` (no arguments): the echo service's body as text,
/// unchanged. Fails with "Failed to check IP: " and the client's
/// description (for an answer of 400 or above "ADDRESS: status code N"),
/// or with the bare text of a failed body read.
platform::Result<Json> check_public_ip(const Json& args);

/// check_public_ip against another echo service (the run's own backend).
platform::Result<Json> check_public_ip_at(const std::string& service_url);
/// check_public_ip_at trusting the roots `trust`.
platform::Result<Json> check_public_ip_at(const std::string& service_url, const TrustAnchors& trust);

/// The echo service's address, a setting of the build.
const std::string& public_ip_service_url();

}  // namespace quillon::http
