/*
 * Checks the parts of a request before it is sent. Method and header names must be tokens. Header
 * values and addresses must hold no control characters. Addresses are parsed with libcurl's URL
 * API into a ParsedUrl whose scheme and host are in lower case, and curl result codes are turned
 * into failure names. Error texts show untrusted input only through quoted(), as JSON strings, and
 * same_origin compares the scheme, host and port strings that parse_url fills in.
 */
#include "request_checks.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"

namespace quillon::http {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A quoted, escaped form of untrusted text for an error message.
std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one component into an owned string and frees curl's buffer. It gives nullopt when curl
// reports an error or gives back no text, for example a port that was never written unless
// CURLU_DEFAULT_PORT is passed.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  // Different lengths can never match, and the early return also keeps the loop's indexing inside
  // b.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (platform::ascii_lower(a[i]) != platform::ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Bytes of 0x80 and above are neither ASCII letters or digits nor in the list, so any
    // non-ASCII name is refused.
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> method_problem(std::string_view method) {
  if (is_token(method)) return std::nullopt;
  return "invalid HTTP method " + quoted(method) +
         ": a method is one or more letters, digits or !#$%&'*+-.^_`|~, without blanks or control characters";
}

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    return "Bad Header: invalid header name " + quoted(name) +
           ": a name is one or more letters, digits or !#$%&'*+-.^_`|~";
  }
  // Only 0x00–0x1F and 0x7F count as control characters, so UTF-8 bytes in a value pass.
  for (char ch : value) {
    // A tab may stand inside a value; every other control character could
    // end the header line early.
    if (ch != '\t' && is_control(static_cast<unsigned char>(ch))) {
      return "Bad Header: the value of header " + quoted(name) + " holds a line break or another control character";
    }
  }
  return std::nullopt;
}

platform::Result<ParsedUrl> parse_url(std::string_view text) {
  // Control characters are refused here, before curl parses the text, so a CR or LF never reaches
  // the parser.
  for (char ch : text) {
    if (is_control(static_cast<unsigned char>(ch))) {
      return platform::Error("Bad URL: the address holds a line break or another control character");
    }
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return platform::Error("Bad URL: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return platform::Error(std::string("Bad URL: ") + curl_url_strerror(rc));
  ParsedUrl url;
  // Host names compare without regard to letter case; the text names them
  // in lower case, as browsers do.
  if (auto host = part(u.get(), CURLUPART_HOST)) {
    url.host = *host;
    url.host = platform::ascii_lower(url.host);
    curl_url_set(u.get(), CURLUPART_HOST, url.host.c_str(), 0);
  }
  url.text = part(u.get(), CURLUPART_URL).value_or(std::string(text));
  url.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  url.scheme = platform::ascii_lower(url.scheme);
  if (url.scheme != "http" && url.scheme != "https") {
    return platform::Error(url.text + ": Unknown Scheme: unknown scheme '" + url.scheme + "'");
  }
  if (url.host.empty()) return platform::Error("Bad URL: the address names no host");
  url.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return url;
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string_view failure_kind(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return "Bad URL";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "Dns Failed";
    case CURLE_TOO_MANY_REDIRECTS: return "Too Many Redirects";
    // On a live connection these mean a status line that is not HTTP/1.x.
    case CURLE_UNSUPPORTED_PROTOCOL: return connected ? "Bad Status" : "Unknown Scheme";
    case CURLE_WEIRD_SERVER_REPLY: return "Bad Status";
    default: return connected ? "Network Error" : "Connection Failed";
  }
}

}  // namespace quillon::http
