#include "tunnel/singbox/line_stream.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "tunnel/cancel_signal.h"

namespace korvald::tunnel::singbox {
namespace {

struct Reader {
  const std::function<bool(std::string_view)>& onLine;
  size_t maxLine;
  std::string pending;
  bool answered = false;
  bool stopped = false;
  bool tooLong = false;

  // False once the handler asked to stop or a line is too long.
  bool feed(const char* data, size_t size) {
    pending.append(data, size);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > maxLine) return !(tooLong = true);
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!onLine(line)) return !(stopped = true);
    }
    pending.erase(0, start);
    if (pending.size() > maxLine) return !(tooLong = true);
    return true;
  }
};

size_t onBody(char* data, size_t, size_t size, void* user) {
  auto* reader = static_cast<Reader*>(user);
  reader->answered = true;
  return reader->feed(data, size) ? size : 0;
}

size_t onHeader(char*, size_t, size_t size, void* user) {
  static_cast<Reader*>(user)->answered = true;
  return size;
}

struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};


// The request's settings; the error text when it cannot be made.
std::optional<std::string> prepare(Handles& h, const std::string& url, const std::vector<std::string>& headers,
                                   Reader& reader, char* errors) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!h.easy || !h.multi) return "cannot create an HTTP request";
  curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "http");
  // The controller is on loopback: no proxy from the environment applies.
  curl_easy_setopt(h.easy, CURLOPT_PROXY, "");
  curl_easy_setopt(h.easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &reader);
  curl_easy_setopt(h.easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, &reader);
  for (const std::string& header : headers) {
    curl_slist* more = curl_slist_append(h.headers, header.c_str());
    if (!more) return "cannot add a request header";
    h.headers = more;
  }
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return "cannot start an HTTP request";
  return std::nullopt;
}

// Runs the request to its end; none when the scope was cancelled first.
std::optional<CURLcode> perform(Handles& h, const std::shared_ptr<platform::CancelScope>& scope) {
  CancelSignal cancel(scope);
  int running = 1;
  while (running) {
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) break;
    if (!running) break;
    curl_waitfd extra{cancel.fd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(h.multi, &extra, cancel.fd() >= 0 ? 1u : 0u, 1000, nullptr);
    if (cancel.cancelled()) return std::nullopt;
  }
  CURLcode result = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  return result;
}

}  // namespace

LineStreamEnd streamLines(const std::string& url, const std::vector<std::string>& headers,
                          std::shared_ptr<platform::CancelScope> scope, size_t maxLine,
                          const std::function<bool(std::string_view)>& onLine) {
  Handles h;
  Reader reader{onLine, maxLine, {}};
  char errors[CURL_ERROR_SIZE] = {};
  if (auto failed = prepare(h, url, headers, reader, errors)) return {LineStreamEnd::CreateFailed, *failed};

  std::optional<CURLcode> done = perform(h, scope);
  if (!done) return {LineStreamEnd::Cancelled, ""};
  CURLcode result = *done;
  if (reader.stopped) return {LineStreamEnd::Stopped, ""};
  if (reader.tooLong) return {LineStreamEnd::ReadError, "line longer than " + std::to_string(maxLine) + " bytes"};
  std::string text = errors[0] ? errors : curl_easy_strerror(result);
  if (result != CURLE_OK) {
    return {reader.answered ? LineStreamEnd::ReadError : LineStreamEnd::ConnectFailed, "GET " + url + ": " + text};
  }
  // A last line without its line end still counts.
  if (!reader.pending.empty()) {
    std::string last = std::move(reader.pending);
    if (last.size() > maxLine) return {LineStreamEnd::ReadError, "line longer than " + std::to_string(maxLine) + " bytes"};
    if (!onLine(last)) return {LineStreamEnd::Stopped, ""};
  }
  return {LineStreamEnd::Finished, ""};
}

platform::Result<ControllerAnswer> controllerGet(const std::string& url, const std::vector<std::string>& headers,
                                                 std::shared_ptr<platform::CancelScope> scope,
                                                 std::chrono::milliseconds limit) {
  std::string body;
  std::function<bool(std::string_view)> collect = [&](std::string_view line) {
    body.append(line).append("\n");
    return body.size() <= kMaxAnswer;
  };
  Handles h;
  Reader reader{collect, kMaxAnswer, {}};
  char errors[CURL_ERROR_SIZE] = {};
  if (auto failed = prepare(h, url, headers, reader, errors)) return platform::Error(*failed);
  curl_easy_setopt(h.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  std::optional<CURLcode> done = perform(h, scope);
  if (!done) return platform::Error("GET " + url + ": cancelled");
  if (*done != CURLE_OK) return platform::Error("GET " + url + ": " + (errors[0] ? errors : curl_easy_strerror(*done)));
  if (!reader.pending.empty()) body += reader.pending;
  long status = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  return ControllerAnswer{status, std::move(body)};
}

}  // namespace korvald::tunnel::singbox
