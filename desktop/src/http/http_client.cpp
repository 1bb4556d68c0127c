/*
 * Carries out one HTTP/1.1 exchange with libcurl, one hop per curl_easy_perform on a single
 * handle. exchange checks the method, headers and address, fixes one deadline, then loops. Each
 * pass, configure sets the handle for the current hop, on_header and on_body fill a fresh Hop as
 * curl delivers the reply, and a followed redirect rewrites the method, body, headers and address
 * for the next pass. A callback stops a transfer by returning 0 after recording why in Hop::abort,
 * and failure_of turns that reason, or curl's own code, into the failure text.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include "request_checks.h"
#include "root_certificates.h"

namespace quillon::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "quillon-http/1.0";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Owns a curl header list and frees it at scope end; copying is deleted so two owners never free
// one list. It must outlive curl_easy_perform, since CURLOPT_HTTPHEADER keeps the pointer.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  void add(const std::string& line) {
    // curl_slist_append returns null on failure and leaves the old list as it was. Keeping list_
    // then keeps the lines added so far owned and freed.
    if (curl_slist* grown = curl_slist_append(list_, line.c_str())) list_ = grown;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool names(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return same_text_ignoring_case(h.first, name); });
}

void drop(std::vector<std::pair<std::string, std::string>>& headers, std::initializer_list<std::string_view> which) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(which.begin(), which.end(), [&](std::string_view n) { return same_text_ignoring_case(h.first, n); });
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What one request-answer round on the handle has seen so far.
struct Hop {
  bool error_status_fails = false;
  bool connected = false;
  // True between a status line and the blank line that ends its block. failure_of reads it to tell
  // a rejected header from a rejected status line.
  bool in_header_block = false;
  long status = 0;
  std::optional<std::string> content_type;
  bool has_location = false;
  // The answer is a redirect this client follows; its own body is dropped.
  bool follow = false;
  // The final answer's header block is complete: what fails now fails
  // while reading the body.
  bool body_stage = false;
  std::string body;
  // Set by a callback just before it returns 0. curl then fails the transfer with its own write
  // error, and failure_of reports this reason instead.
  enum class Abort { None, TooBig, BadHeader, ErrorStatus } abort = Abort::None;
};

// Receives one header line at a time, with its CR LF, for every block of the reply, 1xx blocks
// included.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Outside a block the line is a status line. It opens a block and clears what an earlier block,
  // such as a 100 Continue, recorded. For "HTTP/1.1 404 Not Found" the first blank is at 8,
  // substr(9, 3) is "404" and status becomes 404; a line without a blank gives 0.
  if (!hop.in_header_block) {
    // A status line; curl has checked its form.
    hop.in_header_block = true;
    hop.content_type.reset();
    hop.has_location = false;
    size_t blank = line.find(' ');
    hop.status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
    return length;
  }
  if (line.empty()) {
    hop.in_header_block = false;
    if (hop.status >= 100 && hop.status < 200) return length;  // another block follows
    // Only 301, 302, 303, 307 and 308 with a Location are followed. A 302 without one is kept as
    // the final answer, body and all.
    hop.follow = is_followed_redirect(hop.status) && hop.has_location;
    if (!hop.follow) {
      hop.body_stage = true;
      // Returning 0 here stops curl before any body byte, so a caller that asked for error
      // statuses to fail never reads the error page.
      if (hop.error_status_fails && hop.status >= 400) {
        hop.abort = Hop::Abort::ErrorStatus;
        return 0;
      }
    }
    return length;
  }
  if (line.front() == ' ' || line.front() == '\t') return length;  // continuation of a folded header
  size_t colon = line.find(':');
  // A line with no colon, or whose name is not a token, aborts the exchange as Bad Header.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    hop.abort = Hop::Abort::BadHeader;
    return 0;
  }
  std::string_view name = line.substr(0, colon);
  // Only the first Content-Type is kept, with blanks and tabs trimmed from its value.
  if (same_text_ignoring_case(name, "content-type") && !hop.content_type) {
    hop.content_type = std::string(trim_blanks(line.substr(colon + 1)));
  } else if (same_text_ignoring_case(name, "location")) {
    hop.has_location = true;
  }
  return length;
}

// Bytes arrive after gzip decoding, because CURLOPT_ACCEPT_ENCODING makes curl decode, so the
// limit counts decoded bytes. Exactly kMaxBodyBytes is accepted; one byte more aborts as TooBig.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  // A redirect that will be followed has its body discarded, not counted against the limit.
  if (hop.follow) return length;
  if (hop.body.size() + length > kMaxBodyBytes) {
    hop.abort = Hop::Abort::TooBig;
    return 0;
  }
  hop.body.append(data, length);
  return length;
}

// Called once the connection (with its TLS handshake) is up, just before
// the request goes out.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Hop*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Holds references only. Every referent must live until curl_easy_perform returns, since configure
// hands curl pointers into url, method and body.
struct Round {
  const ParsedUrl& url;
  const std::string& method;
  const std::optional<std::string>& body;
  const std::vector<std::pair<std::string, std::string>>& headers;
  long time_left_ms;
  const TrustAnchors& trust;
};

// Sets every option of one hop on a handle that has just been reset. hop, list and errors are
// written during the perform and must stay alive until it returns.
void configure(CURL* curl, const Round& r, Hop& hop, HeaderList& list, char* errors) {
  curl_easy_setopt(curl, CURLOPT_URL, r.url.text.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by curl, so the method rules, the
  // limit and the header clean-up are this client's own.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy keeps curl from taking one from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Both limits are the time left for the whole exchange, so a slow connect cannot outlast the
  // deadline either.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.time_left_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, r.time_left_ms);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the given roots: curl's compiled-in file and folder are cleared.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // CURL_BLOB_NOCOPY makes curl read the PEM in place, so trust.pem's bytes must outlive the
  // transfer.
  curl_blob roots{const_cast<char*>(r.trust.pem.data()), r.trust.pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);

  // An empty value is written as "Name;", the curl form that sends the header with no value;
  // "Name:" would instead remove it.
  for (const auto& [name, value] : r.headers) list.add(value.empty() ? name + ";" : name + ": " + value);
  if (r.body) {
    // curl would add a form Content-Type and an Expect of its own.
    if (!names(r.headers, "Content-Type")) list.add("Content-Type:");
    if (!names(r.headers, "Expect")) list.add("Expect:");
  }
  // A range of an encoded body would not be what the page asked for; the
  // answer is still decoded when a server encodes it anyway.
  if (names(r.headers, "Range") && !names(r.headers, "Accept-Encoding")) list.add("Accept-Encoding:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

  if (r.method == "HEAD") {
    // NOBODY sends HEAD and reads no body, whatever length the server announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (r.body) {
    // The size is passed explicitly, so an empty body still sends Content-Length: 0. CUSTOMREQUEST
    // keeps the given method, even GET, instead of curl's POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    // Without a body, HTTPGET makes a request with no body and only the verb is replaced, so no
    // Content-Length goes out.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (r.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &hop);
}

HttpFailure exchange_failure(std::string text) { return {FailureStage::Exchange, std::move(text)}; }

// An abort reason takes precedence over curl's code, since an aborting callback makes curl report
// only a write error.
HttpFailure failure_of(CURLcode code, const Hop& hop, const ParsedUrl& url, const char* errors) {
  switch (hop.abort) {
    case Hop::Abort::TooBig: return {FailureStage::Body, "response too big for into_string"};
    case Hop::Abort::BadHeader: return exchange_failure(url.text + ": Bad Header: a header line is not NAME: VALUE");
    case Hop::Abort::ErrorStatus: return exchange_failure(url.text + ": status code " + std::to_string(hop.status));
    case Hop::Abort::None: break;
  }
  // curl's error buffer, when filled, is preferred over the generic text for the code.
  std::string detail = errors[0] != '\0' ? errors : curl_easy_strerror(code);
  if (hop.body_stage) {
    // A timeout after the headers were complete is reported with a fixed text rather than curl's.
    if (code == CURLE_OPERATION_TIMEDOUT) return {FailureStage::Body, "timed out reading response"};
    return {FailureStage::Body, detail};
  }
  // curl checks header lines itself: a reply it rejects after the status
  // line was taken is a header fault, not a status fault.
  std::string_view kind = failure_kind(code, hop.connected);
  if (kind == "Bad Status" && hop.in_header_block) kind = "Bad Header";
  return exchange_failure(url.text + ": " + std::string(kind) + ": " + detail);
}

void init_curl_once() {
  // A function-local static is initialised once even across threads, so curl_global_init runs a
  // single time; its result is not checked.
  static const CURLcode done = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)done;
}

}  // namespace

TrustAnchors TrustAnchors::builtin() { return {builtin_root_certificates_pem()}; }

HttpOutcome exchange(const HttpRequest& request, const TrustAnchors& trust) {
  // The method, each header and the address are checked before any handle exists, so a refused
  // request never opens a connection.
  if (auto problem = method_problem(request.method)) return exchange_failure(*problem);
  for (const auto& [name, value] : request.headers) {
    if (auto problem = header_problem(name, value)) return exchange_failure(*problem);
  }
  auto parsed = parse_url(request.url);
  if (!parsed) return exchange_failure(parsed.error().message());
  ParsedUrl url = std::move(parsed.value());

  const auto start = Clock::now();
  // room is the number of milliseconds left before the clock's largest time point. With a 64-bit
  // nanosecond clock it is under about 9.2e15, so a timeout of UINT64_MAX (about 1.8e19) is
  // refused here instead of overflowing start plus timeout.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start).count();
  if (request.timeout_ms > static_cast<uint64_t>(room)) {
    return exchange_failure(url.text + ": Network Error: Request deadline overflowed");
  }
  const auto deadline = start + std::chrono::milliseconds(request.timeout_ms);

  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return exchange_failure(url.text + ": Network Error: no HTTP client could be made");

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  auto headers = request.headers;
  for (int redirects = 0;; ++redirects) {
    // Rounding up turns 0.3 ms left into 1 ms, so a hop is tried while any time remains, and the
    // value is clamped to INT_MAX for curl's long options. With 15000 ms and 250 ms spent on a
    // first hop, the second hop gets 14750 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return exchange_failure(url.text + ": Network Error: the time limit of the exchange ran out");
    Hop hop;
    hop.error_status_fails = request.error_status_fails;
    HeaderList list;
    char errors[CURL_ERROR_SIZE] = {};
    // Reset clears the previous hop's options, such as NOBODY or a custom method, so nothing
    // carries over into this hop.
    curl_easy_reset(curl.get());
    configure(curl.get(), {url, method, body, headers, static_cast<long>(std::min<long long>(left, INT_MAX)), trust},
              hop, list, errors);
    CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK || hop.abort != Hop::Abort::None) return failure_of(code, hop, url, errors);
    if (!hop.follow) return HttpResponse{static_cast<uint16_t>(hop.status), std::move(hop.content_type), std::move(hop.body)};

    // redirects counts the redirect answers already followed. Answers one to four are followed,
    // and the fifth fails here, naming the address that sent it.
    if (redirects == kMaxRedirects) {
      return exchange_failure(url.text + ": Too Many Redirects: more than " + std::to_string(kMaxRedirects) +
                              " redirects in a row");
    }
    char* location = nullptr;
    // curl works out the redirect target from Location even though it does not follow it; null
    // means no address could be made from it.
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return exchange_failure(url.text + ": Bad Header: the Location header is not an address");
    auto next = parse_url(location);
    // parse_url's refusal, for example of a scheme other than http or https, ends the exchange
    // with its own text.
    if (!next) return exchange_failure(next.error().message());
    // 301, 302 and 303 turn the request into a GET without a body (HEAD stays HEAD), and the
    // body's own headers go with it. 307 and 308 resend the method and body unchanged.
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      if (method != "HEAD") method = "GET";
      if (body) drop(headers, {"Content-Type", "Content-Length", "Content-Encoding"});
      body.reset();
    }
    // Credentials meant for one origin do not travel to another.
    if (!same_origin(url, *next)) drop(headers, {"Authorization", "Proxy-Authorization", "Cookie", "Host"});
    url = std::move(next.value());
  }
}

}  // namespace quillon::http
