#pragma once
// One blocking HTTP/1.1 exchange for http and https addresses, on a client
// made for it alone: no proxy, no cookies, nothing kept for the next call.
// One deadline bounds the whole exchange (redirects included); at most four
// redirects are followed in a row; gzip answers are decoded; the body is
// held in memory up to kMaxBodyBytes. Certificates and host names are
// always verified, against the root certificates the program carries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillon::http {

/// The largest body an exchange reads.
inline constexpr size_t kMaxBodyBytes = 10 * 1024 * 1024;
/// Redirect answers followed in a row; one more fails the exchange.
inline constexpr int kMaxRedirects = 4;

/// What to send.
struct HttpRequest {
  /// Sent exactly as given.
  std::string method = "GET";
  std::string url;
  /// Sent in this order; the client adds Host, User-Agent, Accept and
  /// Accept-Encoding where these do not name them.
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body's bytes; without one the request has no body.
  std::optional<std::string> body;
  uint64_t timeout_ms = 15000;
  /// A final answer of 400 or above fails the exchange with
  /// "URL: status code N" instead of being read.
  bool error_status_fails = false;
};

/// The final answer.
struct HttpResponse {
  uint16_t status = 0;
  /// The first Content-Type header's value, when there is one.
  std::optional<std::string> content_type;
  /// The body's bytes as received (after gzip decoding).
  std::string body;
};

/// Where an exchange failed: before the final answer's body, or while
/// reading it.
enum class FailureStage { Exchange, Body };

/// A failed exchange. An Exchange text names the address where it is
/// known, the kind ("Bad URL", "Unknown Scheme", "Dns Failed",
/// "Connection Failed", "Too Many Redirects", "Bad Status", "Bad Header",
/// "Network Error") and a detail, each after ": ". A Body text is the bare
/// read error, such as "response too big for into_string".
struct HttpFailure {
  FailureStage stage = FailureStage::Exchange;
  std::string text;
};

using HttpOutcome = std::variant<HttpResponse, HttpFailure>;

/// The root certificates (PEM) that server certificates must chain to.
struct TrustAnchors {
  std::string_view pem;
  /// The program's own list, built in from Debian's ca-certificates.
  static TrustAnchors builtin();
};

/// Carries out one exchange.
HttpOutcome exchange(const HttpRequest& request, const TrustAnchors& trust = TrustAnchors::builtin());

}  // namespace quillon::http
