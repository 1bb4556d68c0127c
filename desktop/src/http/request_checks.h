#pragma once
// What the client checks before anything is sent: the method and header
// fields (no control character can split the request), the address, and
// the way curl's failures are named.
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "platform/result.h"

namespace quillon::http {

/// An address the client can use.
struct ParsedUrl {
  /// The normalised address, as error texts name it ("http://h/").
  std::string text;
  /// "http" or "https".
  std::string scheme;
  std::string host;
  std::string port;
};

/// Parses an absolute http or https address. Errors: "Bad URL: ..." and
/// "ADDRESS: Unknown Scheme: unknown scheme 'ftp'".
platform::Result<ParsedUrl> parse_url(std::string_view text);

/// Whether two addresses share scheme, host and port.
bool same_origin(const ParsedUrl& a, const ParsedUrl& b);

/// nullopt for a method that is an HTTP token, else the refusal's text.
std::optional<std::string> method_problem(std::string_view method);

/// nullopt for a usable header, else the refusal's text. The text never
/// holds the value, which may be a credential.
std::optional<std::string> header_problem(std::string_view name, std::string_view value);

/// Whether `name` is an HTTP token (RFC 9110 tchar, at least one).
bool is_token(std::string_view name);

/// The kind of failure that a curl result means; `connected` tells whether
/// the connection (and its TLS handshake) was up when it happened.
std::string_view failure_kind(CURLcode code, bool connected);

/// ASCII comparison without regard to letter case.
bool same_text_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quillon::http
