#pragma once
// For tests only: the bridge commands with the trusted roots (and the echo
// service's address) given by the caller, so a test can trust a
// certificate authority of its own. The product has no switch that reaches
// these; it always trusts the built-in roots.
#include <string>

#include "http_bridge.h"
#include "http_client.h"

namespace quillon::http::test_access {

/// native_http_request, trusting `trust`.
platform::Result<Json> native_http_request_trusting(const Json& args, const TrustAnchors& trust);

/// check_public_ip against `service_url`, trusting `trust`.
platform::Result<Json> check_public_ip_at(const std::string& service_url, const TrustAnchors& trust);

}  // namespace quillon::http::test_access
