/*
 * Table-driven gtest cases for the request checks: the token rules for methods and header names,
 * header values that could split a line, address parsing and normalisation, origin comparison and
 * the names given to curl failures. Each failing case streams its input or message into the
 * assertion, so a report shows which row failed.
 */
#include "request_checks.h"

#include <gtest/gtest.h>

namespace quillon::http {
namespace {

TEST(RequestChecks, MethodsMustBeTokens) {
  for (const char* ok : {"GET", "patch", "M-SEARCH", "x!#$%&'*+-.^_`|~9"}) EXPECT_FALSE(method_problem(ok)) << ok;
  // Covers empty input, an injected request line, a blank, a newline, a tab, non-ASCII UTF-8, '('
  // (outside the token set) and DEL.
  for (const char* bad : {"", "GET /x HTTP/1.1\r\nX: y", "GE T", "GET\n", "G\tET", "P\xC3\xA4T", "GET(", "a\x7f"}) {
    auto problem = method_problem(bad);
    ASSERT_TRUE(problem) << bad;
    // rfind with position 0 can only match at the start, so this asserts a prefix.
    EXPECT_EQ(problem->rfind("invalid HTTP method ", 0), 0u) << *problem;
  }
}

TEST(RequestChecks, HeaderLinesCannotBeSplit) {
  EXPECT_FALSE(header_problem("Authorization", "Bearer abc"));
  EXPECT_FALSE(header_problem("X-Tab", "a\tb"));
  EXPECT_FALSE(header_problem("X-Empty", ""));
  // UTF-8 bytes are allowed in values; only control characters are refused.
  EXPECT_FALSE(header_problem("X-Utf8", "\xC3\xA9t\xC3\xA9"));
  const struct {
    std::string name, value;
  } bad[] = {
      {"X-A", "v\r\nInjected: yes"}, {"X-A", "v\nx"}, {"X-A", "v\rx"}, {"X-A", std::string("v\0x", 3)},
      {"X-A", "v\x7f"},              {"X A", "v"},    {"X:A", "v"},    {"", "v"},
      {"X-A\r\n", "v"},
  };
  // The first five rows break the value with CR, LF, NUL or DEL. The last four break the name with
  // a blank, a colon, emptiness or CRLF.
  for (const auto& c : bad) {
    auto problem = header_problem(c.name, c.value);
    ASSERT_TRUE(problem) << c.name;
    EXPECT_EQ(problem->rfind("Bad Header: ", 0), 0u);
  }
  // The value never shows in the text: it may be a credential.
  auto problem = header_problem("Authorization", "Bearer secret\r\n");
  ASSERT_TRUE(problem);
  // Confirms the refusal names the header but never echoes its value.
  EXPECT_EQ(problem->find("secret"), std::string::npos) << *problem;
}

TEST(RequestChecks, Addresses) {
  const struct {
    const char* in;
    const char* text;  // normalised, or the error
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"HTTPS://Example.TEST/a?b=c#frag", "https://example.test/a?b=c#frag", true},
      {"http://h/a b", "http://h/a%20b", true},
      {"ftp://example.test/x", "ftp://example.test/x: Unknown Scheme: unknown scheme 'ftp'", false},
      {"file:///etc/passwd", "Unknown Scheme", false},
      {"not an address", "Bad URL: ", false},
      {"/relative/path", "Bad URL: ", false},
      {"http://h/\r\nX: y", "Bad URL: the address holds a line break or another control character", false},
  };
  // For rows that should fail, the expected text only has to appear within the message, so "Bad
  // URL: " matches whatever curl's own reason follows it.
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_EQ(url.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(url->text, c.text);
    } else {
      EXPECT_NE(url.error().message().find(c.text), std::string::npos) << url.error().message();
    }
  }
  // a gives its port as 80, b leaves it to the default and is written in capitals, and c differs
  // in scheme and so in default port (443).
  auto a = parse_url("http://h:80/x"), b = parse_url("HTTP://H/y"), c = parse_url("https://h/x");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(same_origin(*a, *b));
  EXPECT_FALSE(same_origin(*a, *c));
}

TEST(RequestChecks, FailureKinds) {
  const struct {
    CURLcode code;
    bool connected;
    const char* kind;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, false, "Dns Failed"},
      {CURLE_COULDNT_CONNECT, false, "Connection Failed"},
      {CURLE_PEER_FAILED_VERIFICATION, false, "Connection Failed"},
      {CURLE_SSL_CONNECT_ERROR, false, "Connection Failed"},
      {CURLE_OPERATION_TIMEDOUT, false, "Connection Failed"},
      {CURLE_OPERATION_TIMEDOUT, true, "Network Error"},
      {CURLE_UNSUPPORTED_PROTOCOL, true, "Bad Status"},  // an HTTP/0.9 answer
      {CURLE_WEIRD_SERVER_REPLY, true, "Bad Status"},
      {CURLE_GOT_NOTHING, true, "Network Error"},
      {CURLE_RECV_ERROR, true, "Network Error"},
      {CURLE_URL_MALFORMAT, false, "Bad URL"},
      {CURLE_TOO_MANY_REDIRECTS, true, "Too Many Redirects"},
  };
  // The same timeout code maps to two names, depending only on the connected flag.
  for (const auto& c : cases) EXPECT_EQ(failure_kind(c.code, c.connected), c.kind) << c.code;
}

}  // namespace
}  // namespace quillon::http
