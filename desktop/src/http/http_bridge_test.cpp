// The two bridge commands as the page calls them: argument objects in, the
// answer JSON or the error text out, against the loopback fixture.
#include "http_bridge.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testdata/http_fixture.h"

namespace quillon::http {
namespace {

// The bridge suite. request wraps the given value as {"input": value}, the argument object the
// page sends, and calls native_http_request with TrustAnchors{ca()} in place of the built-in
// roots. error_of turns an expected failure into its message text.
class HttpBridgeTest : public testing::FixtureSuite {
 protected:
  static platform::Result<Json> request(Json input) {
    return native_http_request(Json{{"input", std::move(input)}}, TrustAnchors{ca()});
  }
  // On an unexpected success it records a test failure and returns an empty string. The caller's
  // comparison then fails too, instead of reading an error that is not there.
  static std::string error_of(const platform::Result<Json>& r) {
    if (r) {
      ADD_FAILURE() << "answered " << r->dump();
      return "";
    }
    return r.error().message();
  }
};

// The reader takes both the named object form and the positional array form. The "extra" key in
// the first input shows that unknown keys are ignored, not refused.
TEST(HttpRequestInputReader, ObjectsArraysAndTheirFaults) {
  auto full = read_http_request_input(Json::parse(
      R"({"method":"POST","url":"https://x/","headers":{"A":"1"},"body":"b","timeout_ms":250,"extra":[1]})"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->method, "POST");
  EXPECT_EQ(full->headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_EQ(full->body, std::optional<std::string>("b"));
  EXPECT_EQ(full->timeout_ms, std::optional<uint64_t>(250));

  // Absent optional keys, explicit nulls, and nulls in the array's last three places must all read
  // as nullopt.
  for (const char* text : {R"({"method":"GET","url":"u"})",
                           R"({"method":"GET","url":"u","headers":null,"body":null,"timeout_ms":null})",
                           R"(["GET","u",null,null,null])"}) {
    auto minimal = read_http_request_input(Json::parse(text));
    ASSERT_TRUE(minimal) << text;
    EXPECT_EQ(minimal->headers, std::nullopt);
    EXPECT_EQ(minimal->body, std::nullopt);
    EXPECT_EQ(minimal->timeout_ms, std::nullopt) << "null and absent both mean the default";
  }
  // The array order is method, url, headers, body, timeout_ms. The method is kept as written
  // ("put" stays lower case), and 18446744073709551615, which is UINT64_MAX, is accepted here; the
  // deadline overflow is left to the client.
  auto array = read_http_request_input(Json::parse(R"(["put","u",{"B":"2"},"x",18446744073709551615])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->method, "put");
  EXPECT_EQ(array->timeout_ms, std::optional<uint64_t>(UINT64_MAX));

  // Each fault is matched by substring, so only the quoted reason must appear in the message.
  // 18446744073709551616 is one past UINT64_MAX, and 1e3 is refused even though its value is a
  // whole number.
  const struct {
    const char* json;
    const char* reason;
  } faults[] = {
      {R"({"url":"u"})", "missing field `method`"},
      {R"({"method":"GET"})", "missing field `url`"},
      {R"({"method":1,"url":"u"})", "invalid type: number, expected a string"},
      {R"({"method":"GET","url":null})", "invalid type: null, expected a string"},
      {R"({"method":"GET","url":"u","headers":{"A":1}})", "invalid type: number, expected a string"},
      {R"({"method":"GET","url":"u","headers":["A"]})", "invalid type: array, expected a map"},
      {R"({"method":"GET","url":"u","body":{}})", "invalid type: object, expected a string"},
      {R"({"method":"GET","url":"u","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"method":"GET","url":"u","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"method":"GET","url":"u","timeout_ms":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"method":"GET","url":"u","timeout_ms":"5"})", "invalid type: string, expected u64"},
      {R"({"method":"GET","url":"u","timeout_ms":18446744073709551616})", "expected u64"},
      {R"(["GET","u"])", "invalid length 2, expected struct HttpRequestInput with 5 elements"},
      {R"("GET u")", "invalid type: string, expected struct HttpRequestInput"},
      {"null", "invalid type: null, expected struct HttpRequestInput"},
  };
  for (const auto& f : faults) {
    auto r = read_http_request_input(Json::parse(f.json));
    ASSERT_FALSE(r) << f.json;
    EXPECT_NE(r.error().message().find(f.reason), std::string::npos) << f.json << ": " << r.error().message();
  }
}

// A missing or null argument object and a missing field share one prefix naming `input` and the
// command. The last check shows that no request reached the fixture.
TEST_F(HttpBridgeTest, ArgumentErrorsNameInputAndTheCommand) {
  const std::string prefix = "invalid args `input` for command `native_http_request`: ";
  EXPECT_EQ(error_of(native_http_request(Json::object())),
            prefix + "command native_http_request missing required key input");
  EXPECT_EQ(error_of(native_http_request(nullptr)), prefix + "command native_http_request missing required key input");
  EXPECT_EQ(error_of(request(Json{{"url", fx().http("/echo")}})), prefix + "missing field `method`");
  EXPECT_TRUE(fx().requests().empty());
}

// Only get, post, put and delete are upper-cased, in any letter case; patch and options reach the
// server exactly as written. clear_requests before each case keeps at(0) pointing at this case's
// request.
TEST_F(HttpBridgeTest, TheFourCommonMethodsAreUpperCasedOthersGoAsWritten) {
  const struct {
    const char* given;
    const char* sent;
  } cases[] = {{"get", "GET"}, {"Post", "POST"}, {"put", "PUT"}, {"delete", "DELETE"},
               {"patch", "patch"}, {"PATCH", "PATCH"}, {"options", "options"}};
  for (const auto& c : cases) {
    fixture_->clear_requests();
    auto answer = request(Json{{"method", c.given}, {"url", fx().http("/echo")}});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(fx().requests().at(0)["method"], c.sent) << c.given;
  }
}

// The answer holds status, body and a headers object with only the lower-cased content-type key. A
// 404 is still an answer, not an error, and an explicit null timeout takes the default.
TEST_F(HttpBridgeTest, AnswersStatusBodyAndOnlyTheContentType) {
  auto answer = request(Json{{"method", "POST"},
                             {"url", fx().https("good", "/status/404?body=%7B%22e%22%3A1%7D&ctype=application/json")},
                             {"headers", {{"Content-Type", "application/json"}}},
                             {"body", "{}"},
                             {"timeout_ms", nullptr}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, Json({{"status", 404}, {"body", "{\"e\":1}"}, {"headers", {{"content-type", "application/json"}}}}));

  // The positional form works as well. The mixed-case reply shows that the key is lower-cased
  // while the value keeps the server's letter case, and a reply without Content-Type gives an
  // empty object.
  auto mixed = request(Json::array({"GET", fx().http("/raw/mixed-case-content-type"), nullptr, nullptr, 5000}));
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ((*mixed)["headers"], Json({{"content-type", "Text/HTML; Charset=ISO-8859-1"}}));
  auto none = request(Json{{"method", "GET"}, {"url", fx().http("/raw/no-content-type")}});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["headers"], Json::object());

  // The expected body has U+FFFD replacement characters (EF BF BD) where the reply's bytes were
  // not UTF-8, so the page receives valid text instead of raw bytes.
  auto latin1 = request(Json{{"method", "GET"}, {"url", fx().http("/raw/latin1")}});
  ASSERT_TRUE(latin1);
  EXPECT_EQ((*latin1)["body"], "caf\xEF\xBF\xBD \xEF\xBF\xBD ok \xEF\xBF\xBD!");
}

// Client failures come back as their text, unchanged. The redirect case names /redirect/1 because
// /redirect/5 answers five redirects and the fifth exceeds the four followed. UINT64_MAX fails on
// deadline overflow before connecting, and CR LF in a header value is refused as a bad header.
TEST_F(HttpBridgeTest, FailuresAreTheClientsTexts) {
  const struct {
    Json input;
    std::string text_begins;
  } cases[] = {
      {{{"method", "GET"}, {"url", "ftp://127.0.0.1/x"}}, "ftp://127.0.0.1/x: Unknown Scheme: "},
      {{{"method", "GET"}, {"url", fx().http("/redirect/5")}}, fx().http("/redirect/1: Too Many Redirects")},
      {{{"method", "GET"}, {"url", fx().http("/big/10485761")}}, "response too big for into_string"},
      {{{"method", "GET"}, {"url", fx().http("/echo")}, {"timeout_ms", UINT64_MAX}},
       fx().http("/echo: Network Error: Request deadline overflowed")},
      {{{"method", "GET"}, {"url", fx().http("/echo")}, {"headers", {{"X", "a\r\nB: c"}}}}, "Bad Header: "},
  };
  for (const auto& c : cases) {
    std::string text = error_of(request(c.input));
    EXPECT_EQ(text.rfind(c.text_begins, 0), 0u) << text;
  }
}

// check_public_ip_at returns the body as a JSON string, trailing line break included, after a GET
// that carries no body.
TEST_F(HttpBridgeTest, PublicAddressCheck) {
  auto ip = check_public_ip_at(fx().https("good", "/ip"), TrustAnchors{ca()});
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, Json("203.0.113.7\n")) << "answered as read, line break included";
  auto seen = fx().requests().at(0);
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["body_hex"], "");

  // Its failures put "Failed to check IP: " before the client's text, except the size limit, whose
  // text stays bare. A 503 fails instead of being answered.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  const struct {
    std::string url;
    std::string text_begins;
  } cases[] = {
      {fx().https("good", "/status/503?body=busy"),
       "Failed to check IP: " + fx().https("good", "/status/503?body=busy") + ": status code 503"},
      {refused, "Failed to check IP: " + refused + ": Connection Failed: "},
      {fx().https("unknown-ca", "/ip"), "Failed to check IP: " + fx().https("unknown-ca", "/ip") + ": Connection Failed"},
      {fx().http("/slow-head?ms=8000"), "Failed to check IP: " + fx().http("/slow-head?ms=8000") + ": Network Error"},
      {fx().http("/big/10485761"), "response too big for into_string"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    std::string text = error_of(check_public_ip_at(c.url, TrustAnchors{ca()}));
    EXPECT_EQ(text.rfind(c.text_begins, 0), 0u) << text;
    // The bound is the 5 s limit plus 1.5 s of slack, so the /slow-head?ms=8000 case fails it if
    // the call waits out the whole delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(6500)) << "the 5 s limit";
  }
  // The product asks the service of the build over https.
  EXPECT_EQ(public_ip_service_url().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace quillon::http
