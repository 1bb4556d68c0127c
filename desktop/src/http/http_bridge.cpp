/*
 * Carries the page's HTTP commands. Arguments arrive as JSON and are read into HttpRequestInput,
 * with type errors phrased as "invalid type: X, expected Y". The input is turned into an
 * HttpRequest and passed to exchange with whatever trust roots the caller gives. A successful
 * exchange becomes {"status","body","headers"} with text repaired by utf8_lossy, and a failure
 * becomes an error carrying the client's text. The public-IP check uses the same exchange with a
 * fixed GET, a shorter timeout and error statuses treated as failures.
 */
#include "http_bridge.h"

#include <variant>

#include "http_client.h"
#include "utf8_lossy.h"

namespace quillon::http {
namespace {

using platform::Error;
using platform::Result;

constexpr const char* kCommand = "native_http_request";
constexpr uint64_t kDefaultTimeoutMs = 15000;
constexpr uint64_t kPublicIpTimeoutMs = 5000;

std::string invalid_type(const Json& value, const std::string& expected) {
  // A float would otherwise report only "number", so its value is shown: 1.5 as a timeout gives
  // "invalid type: floating point `1.5`, expected u64".
  if (value.is_number_float()) return "invalid type: floating point `" + value.dump() + "`, expected " + expected;
  return "invalid type: " + std::string(value.type_name()) + ", expected " + expected;
}

Result<std::string> text_field(const Json& value) {
  if (!value.is_string()) return Error(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_text_field(const Json& value) {
  // Null also stands for a missing key, because the object reader maps absent keys to null.
  if (value.is_null()) return std::optional<std::string>();
  auto text = text_field(value);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(text.value()));
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

Result<std::optional<HeaderList>> headers_field(const Json& value) {
  if (value.is_null()) return std::optional<HeaderList>();
  if (!value.is_object()) return Error(invalid_type(value, "a map"));
  HeaderList headers;
  // Every value must be a string; the pairs come out in the object's iteration order, which for
  // nlohmann::json's default map is sorted by name.
  for (const auto& [name, item] : value.items()) {
    auto text = text_field(item);
    if (!text) return text.error();
    headers.emplace_back(name, std::move(text.value()));
  }
  return std::optional<HeaderList>(std::move(headers));
}

Result<std::optional<uint64_t>> timeout_field(const Json& value) {
  if (value.is_null()) return std::optional<uint64_t>();
  // Non-negative integers parsed from text are stored unsigned; the signed branch catches values
  // held as signed, and refuses -1 with "invalid value: integer `-1`, expected u64".
  if (value.is_number_unsigned()) return std::optional<uint64_t>(value.get<uint64_t>());
  if (value.is_number_integer()) {
    if (value.get<int64_t>() >= 0) return std::optional<uint64_t>(static_cast<uint64_t>(value.get<int64_t>()));
    return Error("invalid value: integer `" + value.dump() + "`, expected u64");
  }
  return Error(invalid_type(value, "u64"));
}

// Fills the record from the five values in field order; absent ones are
// null.
Result<HttpRequestInput> read_fields(const Json& method, const Json& url, const Json& headers, const Json& body,
                                     const Json& timeout) {
  HttpRequestInput input;
  // Fields are read in declaration order and the first failure wins, so a bad method is reported
  // even when the url is bad too.
  auto m = text_field(method);
  if (!m) return m.error();
  input.method = std::move(m.value());
  auto u = text_field(url);
  if (!u) return u.error();
  input.url = std::move(u.value());
  auto h = headers_field(headers);
  if (!h) return h.error();
  input.headers = std::move(h.value());
  auto b = optional_text_field(body);
  if (!b) return b.error();
  input.body = std::move(b.value());
  auto t = timeout_field(timeout);
  if (!t) return t.error();
  input.timeout_ms = t.value();
  return input;
}

// The method goes out in upper case when it is one of the four common ones
// in any letter case, else exactly as given. Methods are tokens (ASCII), so
// ASCII upper-casing is the whole of it.
std::string wire_method(const std::string& method) {
  std::string upper = method;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // "get" goes out as "GET", while "patch" or "Options" go out unchanged.
  if (upper == "GET" || upper == "POST" || upper == "PUT" || upper == "DELETE") return upper;
  return method;
}

Json response_output(const HttpResponse& response) {
  Json headers = Json::object();
  // Both texts go through utf8_lossy, since nlohmann::json refuses invalid UTF-8 when it is
  // dumped.
  if (response.content_type) headers["content-type"] = utf8_lossy(*response.content_type);
  Json out = Json::object();
  out["status"] = response.status;
  out["body"] = utf8_lossy(response.body);
  out["headers"] = std::move(headers);
  return out;
}

Result<Json> run_request(const Json& args, const TrustAnchors& trust) {
  auto invalid = [](const std::string& reason) {
    return Error("invalid args `input` for command `" + std::string(kCommand) + "`: " + reason);
  };
  static const Json kEmpty = Json::object();
  // Null arguments are read as an empty object, so they fail with the missing-input message rather
  // than a type error.
  const Json& object = args.is_null() ? kEmpty : args;
  if (!object.is_object()) return invalid("invalid type: " + std::string(object.type_name()) + ", expected an object");
  auto it = object.find("input");
  if (it == object.end()) {
    return invalid("command " + std::string(kCommand) + " missing required key input");
  }
  auto input = read_http_request_input(*it);
  // The reader's reason is wrapped, so "missing field `url`" becomes "invalid args `input` for
  // command `native_http_request`: missing field `url`".
  if (!input) return invalid(input.error().message());

  HttpRequest request;
  request.method = wire_method(input->method);
  request.url = input->url;
  request.headers = input->headers.value_or(HeaderList{});
  request.body = input->body;
  // Without a timeout the exchange gets 15,000 ms; a given 0 is passed on unchanged.
  request.timeout_ms = input->timeout_ms.value_or(kDefaultTimeoutMs);
  auto outcome = exchange(request, trust);
  if (auto* failure = std::get_if<HttpFailure>(&outcome)) return Error(failure->text);
  return response_output(std::get<HttpResponse>(outcome));
}

Result<Json> run_public_ip_check(const std::string& service_url, const TrustAnchors& trust) {
  HttpRequest request;
  request.method = "GET";
  request.url = service_url;
  request.timeout_ms = kPublicIpTimeoutMs;
  // Statuses of 400 and above come back as failures, so only a successful body is returned as the
  // address text.
  request.error_status_fails = true;
  auto outcome = exchange(request, trust);
  if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
    if (failure->stage == FailureStage::Body) return Error(failure->text);
    return Error("Failed to check IP: " + failure->text);
  }
  return Json(utf8_lossy(std::get<HttpResponse>(outcome).body));
}

}  // namespace

Result<HttpRequestInput> read_http_request_input(const Json& value) {
  static const Json kNull;
  if (value.is_object()) {
    // Only method and url must be present. A present but null value still fails later as "invalid
    // type: null, expected a string", and unknown keys are ignored.
    for (const char* required : {"method", "url"}) {
      if (!value.contains(required)) return Error(std::string("missing field `") + required + "`");
    }
    auto field = [&](const char* key) -> const Json& {
      auto it = value.find(key);
      return it == value.end() ? kNull : *it;
    };
    return read_fields(field("method"), field("url"), field("headers"), field("body"), field("timeout_ms"));
  }
  if (value.is_array()) {
    // The array form is positional: method, url, headers, body, timeout_ms, with null for an
    // unused optional value.
    if (value.size() != 5) {
      return Error("invalid length " + std::to_string(value.size()) + ", expected struct HttpRequestInput with 5 elements");
    }
    return read_fields(value[0], value[1], value[2], value[3], value[4]);
  }
  return Error(invalid_type(value, "struct HttpRequestInput"));
}

Result<Json> native_http_request(const Json& args) { return native_http_request(args, TrustAnchors::builtin()); }

Result<Json> native_http_request(const Json& args, const TrustAnchors& trust) { return run_request(args, trust); }

// The arguments are ignored.
Result<Json> check_public_ip(const Json&) { return check_public_ip_at(public_ip_service_url()); }

Result<Json> check_public_ip_at(const std::string& service_url) {
  return check_public_ip_at(service_url, TrustAnchors::builtin());
}

Result<Json> check_public_ip_at(const std::string& service_url, const TrustAnchors& trust) {
  return run_public_ip_check(service_url, trust);
}

const std::string& public_ip_service_url() {
  // Set once, from the build setting QUILLON_PUBLIC_IP_URL, on the first call, and returned by
  // reference for the rest of the program's run.
  static const std::string url = QUILLON_PUBLIC_IP_URL;
  return url;
}

}  // namespace quillon::http
