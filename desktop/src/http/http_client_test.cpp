// The client against the loopback fixture: plain HTTP, and HTTPS with
// certificates from a test authority that only these tests trust.
#include "http_client.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "testdata/http_fixture.h"

namespace quillon::http {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Shared helpers. send uses the test authority's roots, and get sends a GET with a chosen timeout.
// ok and failed unwrap the outcome, recording a test failure and returning an empty value when it
// holds the other alternative.
class HttpClientTest : public testing::FixtureSuite {
 protected:
  static TrustAnchors test_ca() { return {ca()}; }
  static HttpOutcome send(HttpRequest request) { return exchange(request, test_ca()); }
  static HttpOutcome get(const std::string& url, uint64_t timeout_ms = 15000) {
    HttpRequest request;
    request.url = url;
    request.timeout_ms = timeout_ms;
    return send(request);
  }
  static HttpResponse ok(const HttpOutcome& outcome) {
    if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
      ADD_FAILURE() << "exchange failed: " << failure->text;
      return {};
    }
    return std::get<HttpResponse>(outcome);
  }
  static HttpFailure failed(const HttpOutcome& outcome) {
    if (auto* failure = std::get_if<HttpFailure>(&outcome)) return *failure;
    ADD_FAILURE() << "exchange succeeded with status " << std::get<HttpResponse>(outcome).status;
    return {};
  }
  // The header values the fixture saw under `name` (any letter case).
  static std::vector<std::string> seen(const json& request, const std::string& name) {
    std::vector<std::string> out;
    // Each entry is read as a [name, value] pair. A name seen twice yields two values, which lets
    // tests check that a header was sent exactly once.
    for (const auto& h : request["headers"]) {
      std::string n = h[0];
      if (strcasecmp(n.c_str(), name.c_str()) == 0) out.push_back(h[1]);
    }
    return out;
  }
};

// The same PUT goes over plain HTTP and over two HTTPS addresses, and each must arrive unchanged.
TEST_F(HttpClientTest, CarriesMethodHeadersAndBodyOverHttpAndHttps) {
  for (const std::string& url : {fx().http("/echo"), fx().https("good", "/echo"), fx().https("good", "/echo", "localhost")}) {
    fixture_->clear_requests();
    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"X-Trace", "abc"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}};
    // The body is 10 bytes, since é takes two bytes in UTF-8, and Content-Length must show 10.
    request.body = "{\"k\":\"\xC3\xA9\"}";
    const auto response = ok(send(request));
    EXPECT_EQ(response.status, 200) << url;
    EXPECT_EQ(response.content_type, std::optional<std::string>("application/json"));
    auto requests = fx().requests();
    ASSERT_EQ(requests.size(), 1u) << url;
    const json& r = requests[0];
    EXPECT_EQ(r["method"], "PUT");
    EXPECT_EQ(r["body_hex"], "7b226b223a22c3a9227d");
    EXPECT_EQ(seen(r, "X-Trace"), std::vector<std::string>{"abc"});
    EXPECT_EQ(seen(r, "X-Empty"), std::vector<std::string>{""});
    EXPECT_EQ(seen(r, "Content-Length"), std::vector<std::string>{"10"});
    // Content-Type and Expect are absent because configure blanks curl's defaults when the caller
    // names neither. Accept, Accept-Encoding, User-Agent and Host must each appear once.
    EXPECT_TRUE(seen(r, "Content-Type").empty()) << "no Content-Type of the client's own";
    EXPECT_TRUE(seen(r, "Expect").empty());
    EXPECT_EQ(seen(r, "Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(seen(r, "Accept-Encoding"), std::vector<std::string>{"gzip"});
    EXPECT_EQ(seen(r, "User-Agent").size(), 1u);
    EXPECT_EQ(seen(r, "Host").size(), 1u);
  }
}

// Content-Length appears exactly when a body is given, even an empty one or one on a GET; POST
// without a body sends none.
TEST_F(HttpClientTest, MethodsAndBodiesGoOutAsGiven) {
  const struct {
    std::string method;
    std::optional<std::string> body;
    bool content_length;
  } cases[] = {
      {"GET", std::nullopt, false}, {"patch", "x", true}, {"DELETE", "", true},
      {"GET", "body on a get", true}, {"OPTIONS", std::nullopt, false}, {"POST", std::nullopt, false},
  };
  for (const auto& c : cases) {
    fixture_->clear_requests();
    HttpRequest request;
    request.method = c.method;
    request.url = fx().http("/echo");
    request.body = c.body;
    EXPECT_EQ(ok(send(request)).status, 200) << c.method;
    auto r = fx().requests().at(0);
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(!seen(r, "Content-Length").empty(), c.content_length) << c.method;
  }
  // HEAD must return 200 with an empty body although the route has one.
  HttpRequest head;
  head.method = "HEAD";
  head.url = fx().http("/big/1000");
  head.timeout_ms = 5000;
  const auto answered = ok(send(head));
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "");
}

// Request counts include the first request. /redirect/4 makes four redirects and a final 200, five
// requests; /redirect/5 stops at the fifth redirect answer, also five requests.
TEST_F(HttpClientTest, RedirectChains) {
  const struct {
    std::string path;
    std::string method;
    std::optional<std::string> body;
    int requests;               // requests the fixture sees
    std::string final_method;   // empty: the exchange fails
    std::string final_body_hex;
    bool content_type_kept;     // dropped with a dropped body
  } cases[] = {
      {"/redirect/4", "GET", std::nullopt, 5, "GET", "", true},
      {"/redirect/5", "GET", std::nullopt, 5, "", "", true},
      {"/redirect/2?code=303", "POST", "x=1", 3, "GET", "", false},
      {"/redirect/2?code=301", "PUT", "x=1", 3, "GET", "", false},
      {"/redirect/2?code=307", "POST", "x=1", 3, "POST", "783d31", true},
      {"/redirect/4?code=308", "PUT", "x=1", 5, "PUT", "783d31", true},
  };
  for (const auto& c : cases) {
    fixture_->clear_requests();
    HttpRequest request;
    request.method = c.method;
    request.url = fx().http(c.path);
    request.body = c.body;
    // A Content-Type is always sent, so its absence on the last request shows it was dropped along
    // with a body turned away by 301 or 303.
    request.headers = {{"Content-Type", "text/plain"}};
    auto outcome = send(request);
    auto requests = fx().requests();
    EXPECT_EQ(requests.size(), static_cast<size_t>(c.requests)) << c.path;
    if (c.final_method.empty()) {
      auto failure = failed(outcome);
      // The fifth redirect answer came from /redirect/1.
      EXPECT_EQ(failure.text.rfind(fx().http("/redirect/1: Too Many Redirects"), 0), 0u) << failure.text;
      continue;
    }
    const auto response = ok(outcome);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(requests.back()["method"], c.final_method) << c.path;
    EXPECT_EQ(requests.back()["body_hex"], c.final_body_hex) << c.path;
    EXPECT_EQ(seen(requests.back(), "Content-Type").size(), c.content_type_kept ? 1u : 0u) << c.path;
  }
}

TEST_F(HttpClientTest, RedirectsStayOnHttpAndKeepCredentialsToTheirOrigin) {
  const std::string same = fx().http("/echo");
  const std::string other = fx().http("/echo");
  const std::string other_origin = "http://localhost" + other.substr(std::string("http://127.0.0.1").size());
  auto via = [&](const std::string& target, const std::string& code = "302") {
    return fx().http("/redirect-to?code=" + code + "&url=" + target);
  };
  const struct {
    std::string url;
    bool authorization_kept;
  } cases[] = {{via(same), true}, {via(other_origin), false}, {via(fx().https("good", "/echo"), "307"), false}};
  for (const auto& c : cases) {
    fixture_->clear_requests();
    HttpRequest request;
    request.url = c.url;
    request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Other", "kept"}};
    EXPECT_EQ(ok(send(request)).status, 200) << c.url;
    auto last = fx().requests().back();
    EXPECT_EQ(seen(last, "Authorization").size(), c.authorization_kept ? 1u : 0u) << c.url;
    EXPECT_EQ(seen(last, "Cookie").size(), c.authorization_kept ? 1u : 0u) << c.url;
    EXPECT_EQ(seen(last, "X-Other"), std::vector<std::string>{"kept"});
  }
  // Redirects to any other scheme fail as Unknown Scheme, because parse_url refuses the Location
  // target.
  for (const char* target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto failure = failed(get(via(target)));
    EXPECT_NE(failure.text.find(": Unknown Scheme: "), std::string::npos) << failure.text;
  }
  // A redirect status without a Location is an answer like any other.
  const auto unmoved = ok(get(fx().http("/status/302?body=stay")));
  EXPECT_EQ(unmoved.status, 302);
  EXPECT_EQ(unmoved.body, "stay");
}

// The recorded requests are not cleared within this test, so the gzip GET is at(0), the ranged one
// at(1) and the last at(2).
TEST_F(HttpClientTest, GzipIsDecodedAndNotAskedForWithARange) {
  const auto decoded = ok(get(fx().http("/gzip?text=hello%20gzip")));
  EXPECT_EQ(decoded.body, "hello gzip");
  HttpRequest ranged;
  ranged.url = fx().http("/echo");
  // With a Range and no Accept-Encoding of the caller's, the client sends no Accept-Encoding at
  // all.
  ranged.headers = {{"Range", "bytes=0-9"}};
  ok(send(ranged));
  EXPECT_TRUE(seen(fx().requests().at(1), "Accept-Encoding").empty());
  HttpRequest own;
  own.url = fx().http("/echo");
  // Headers the caller names replace the client's defaults instead of being sent alongside them.
  own.headers = {{"Accept-Encoding", "identity"}, {"Accept", "application/json"}, {"User-Agent", "page/1"}};
  ok(send(own));
  auto r = fx().requests().at(2);
  EXPECT_EQ(seen(r, "Accept-Encoding"), std::vector<std::string>{"identity"});
  EXPECT_EQ(seen(r, "Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen(r, "User-Agent"), std::vector<std::string>{"page/1"});
}

// Exactly kMaxBodyBytes (10485760 bytes) succeeds. One byte more fails in the Body stage for both
// a plain and a gzip reply, so the limit counts decoded bytes.
TEST_F(HttpClientTest, TheBodySizeLimit) {
  const size_t limit = kMaxBodyBytes;
  EXPECT_EQ(ok(get(fx().http("/big/" + std::to_string(limit)))).body.size(), limit);
  for (const std::string& path : {"/big/" + std::to_string(limit + 1), "/big-gzip/" + std::to_string(limit + 1)}) {
    auto failure = failed(get(fx().http(path)));
    EXPECT_EQ(failure.stage, FailureStage::Body) << path;
    EXPECT_EQ(failure.text, "response too big for into_string") << path;
  }
}

TEST_F(HttpClientTest, OneTimeLimitForTheWholeExchange) {
  struct Case {
    std::string url;
    uint64_t timeout_ms;
    FailureStage stage;
    std::string text_begins;
  };
  // The slow head fails while waiting for headers (Exchange stage), and the slow body fails after
  // them (Body stage, fixed text). Three hops of 250 ms need 750 ms against 600 ms, so that
  // failure names whichever /redirect/ hop was running.
  const Case cases[] = {
      {fx().http("/slow-head?ms=3000"), 300, FailureStage::Exchange, fx().http("/slow-head?ms=3000: Network Error: ")},
      {fx().http("/slow-body?ms=3000"), 300, FailureStage::Body, "timed out reading response"},
      // Each hop is quicker than the limit; together they are not.
      {fx().http("/redirect/3?ms=250"), 600, FailureStage::Exchange, fx().http("/redirect/")},
  };
  for (const auto& c : cases) {
    auto started = Clock::now();
    auto failure = failed(get(c.url, c.timeout_ms));
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500)) << c.url;
    EXPECT_EQ(failure.stage, c.stage) << c.url;
    EXPECT_EQ(failure.text.rfind(c.text_begins, 0), 0u) << failure.text;
  }
  // The same chain succeeds under 5000 ms, so the earlier failure came from the shared deadline,
  // not from one hop.
  EXPECT_EQ(ok(get(fx().http("/redirect/3?ms=250"), 5000)).status, 200);
  auto overflow = failed(get(fx().http("/echo"), UINT64_MAX));
  EXPECT_EQ(overflow.text, fx().http("/echo: Network Error: Request deadline overflowed"));
}

// Faults before the body fail in the Exchange stage with the kind after the address. Faults in the
// body fail in the Body stage with a text that names no address.
TEST_F(HttpClientTest, MalformedAnswers) {
  const struct {
    const char* raw;
    FailureStage stage;
    std::string kind;  // for the exchange stage
  } cases[] = {
      {"bad-status", FailureStage::Exchange, ": Bad Status: "},
      {"not-http", FailureStage::Exchange, ": Bad Status: "},
      {"bad-header", FailureStage::Exchange, ": Bad Header: "},
      {"empty", FailureStage::Exchange, ": Network Error: "},
      {"truncated", FailureStage::Body, ""},
      {"bad-gzip", FailureStage::Body, ""},
  };
  for (const auto& c : cases) {
    const std::string url = fx().http(std::string("/raw/") + c.raw);
    auto failure = failed(get(url, 5000));
    EXPECT_EQ(failure.stage, c.stage) << c.raw << ": " << failure.text;
    if (c.stage == FailureStage::Exchange) {
      EXPECT_EQ(failure.text.rfind(url + c.kind, 0), 0u) << failure.text;
    } else {
      EXPECT_FALSE(failure.text.empty());
      EXPECT_EQ(failure.text.find("http://"), std::string::npos) << "a read error is bare: " << failure.text;
    }
  }
}

// A 404 is an ordinary answer with its body and type. error_status_fails turns a 503 into the
// "URL: status code N" failure instead.
TEST_F(HttpClientTest, StatusesAndContentTypes) {
  const auto missing = ok(get(fx().http("/status/404?body=%7B%22e%22%3A1%7D&ctype=application/json")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"e\":1}");
  EXPECT_EQ(missing.content_type, std::optional<std::string>("application/json"));
  EXPECT_EQ(ok(get(fx().http("/raw/no-content-type"))).content_type, std::nullopt);
  EXPECT_EQ(ok(get(fx().http("/raw/mixed-case-content-type"))).content_type,
            std::optional<std::string>("Text/HTML; Charset=ISO-8859-1"));

  HttpRequest strict;
  strict.url = fx().http("/status/503?body=down");
  strict.error_status_fails = true;
  EXPECT_EQ(failed(send(strict)).text, fx().http("/status/503?body=down: status code 503"));
}

// Each case has 5000 ms. builtin_roots calls exchange with its default anchors instead of the test
// roots.
TEST_F(HttpClientTest, RefusedConnectionsAndBadCertificates) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  struct Case {
    std::string url;
    bool builtin_roots;
    std::string detail;  // a part of the text
  };
  const Case cases[] = {
      {refused, false, refused + ": Connection Failed: "},
      {fx().https("wrong-host", "/echo"), false, ": Connection Failed: "},
      {fx().https("expired", "/echo"), false, "expired"},
      {fx().https("unknown-ca", "/echo"), false, ": Connection Failed: "},
      // The test authority is not among the built-in roots.
      {fx().https("good", "/echo"), true, ": Connection Failed: "},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.timeout_ms = 5000;
    auto failure = failed(c.builtin_roots ? exchange(request) : send(request));
    EXPECT_EQ(failure.stage, FailureStage::Exchange);
    EXPECT_NE(failure.text.find(c.detail), std::string::npos) << failure.text;
  }
  EXPECT_TRUE(fx().requests().empty()) << "no request went over a refused handshake";
}

// Variables naming roots point at the test authority, and the proxy variables point at a closed
// port. The plain request must still go direct and the HTTPS one must still be refused, so neither
// setting is taken from the environment.
TEST_F(HttpClientTest, TheEnvironmentAddsNeitherRootsNorAProxy) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  // Old values are saved first, absent ones as nullopt, so each variable can be put back or unset
  // exactly.
  std::vector<std::unique_ptr<std::pair<std::string, std::optional<std::string>>>> saved;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "http_proxy", "HTTPS_PROXY",
                           "https_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* old = std::getenv(name);
    saved.push_back(std::make_unique<std::pair<std::string, std::optional<std::string>>>(
        name, old ? std::optional<std::string>(old) : std::nullopt));
  }
  setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", pki_->path("").c_str(), 1);
  setenv("CURL_CA_BUNDLE", pki_->path("ca.pem").c_str(), 1);
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, dead_proxy.c_str(), 1);
  }
  HttpRequest plain;
  plain.url = fx().http("/echo");
  auto direct = exchange(plain);
  HttpRequest tls;
  tls.url = fx().https("good", "/echo");
  auto refused = exchange(tls);
  // Restored right after the two exchanges and before any check runs, so later tests see the
  // original environment.
  for (const auto& s : saved) {
    s->second ? setenv(s->first.c_str(), s->second->c_str(), 1) : unsetenv(s->first.c_str());
  }
  EXPECT_EQ(ok(direct).status, 200);
  EXPECT_NE(failed(refused).text.find("Connection Failed"), std::string::npos);
}

// Each case fails before a connection: CR LF in the method, a header value or the URL; a blank in
// a header name; an ftp address; and an address with no scheme. The fixture must see nothing.
TEST_F(HttpClientTest, RefusedBeforeAnythingIsSent) {
  const struct {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;
    std::string text_begins;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Smuggled: 1\r\n", {}, fx().http("/echo"), "invalid HTTP method "},
      {"GET", {{"X-A", "v\r\nX-Smuggled: 1"}}, fx().http("/echo"), "Bad Header: "},
      {"GET", {{"X A", "v"}}, fx().http("/echo"), "Bad Header: "},
      {"GET", {}, fx().http("/echo\r\nX-Smuggled: 1"), "Bad URL: "},
      {"GET", {}, "ftp://127.0.0.1/x", "ftp://127.0.0.1/x: Unknown Scheme: unknown scheme 'ftp'"},
      {"GET", {}, "127.0.0.1/echo", "Bad URL: "},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.headers = c.headers;
    request.url = c.url;
    auto failure = failed(send(request));
    EXPECT_EQ(failure.text.rfind(c.text_begins, 0), 0u) << failure.text;
  }
  EXPECT_TRUE(fx().requests().empty());
}

}  // namespace
}  // namespace quillon::http
