#include "tunnel/singbox/traffic_reader.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tunnel/singbox/line_stream.h"
#include "tunnel/singbox/singbox_road.h"

namespace korvald::tunnel::singbox {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

// The engine writes plain unsigned integers; anything else (a negative or
// fractional number, a text) makes the whole line unreadable.
bool counter(const nlohmann::json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

}  // namespace

std::optional<TrafficSample> parseTrafficLine(std::string_view line) {
  line = trim(line);
  if (line.empty()) return std::nullopt;
  if (line.starts_with("data:")) line = trim(line.substr(5));
  nlohmann::json obj = nlohmann::json::parse(line, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  TrafficSample sample;
  if (!counter(obj, "up", sample.up) || !counter(obj, "down", sample.down)) return std::nullopt;
  return sample;
}

void SingboxRoad::pollSingboxStats(std::shared_ptr<platform::CancelScope> scope, int port, const std::string& secret,
                                   uint64_t id) {
  if (scope->wait_for(timings_.statsStartDelay)) return;
  const std::string url = fmt::format("http://127.0.0.1:{}/traffic", port);
  log_.debug("starting sing-box traffic stats polling", {{"url", url}});

  // The controller answers only requests carrying its secret; the secret is
  // in no log entry, the address logged above included.
  LineStreamEnd end = streamLines(url, {"Authorization: Bearer " + secret}, scope, kMaxTrafficLine, [&](std::string_view line) {
    auto sample = parseTrafficLine(line);
    if (!sample) return true;
    // A sample is applied only while this connection is up (reconnecting
    // included), so a late line never turns a tunnel being taken down back
    // into connected.
    return host_.sampleFor(id, [&](Stats& s) {
      s.UploadSpeed = sample->up;
      s.DownloadSpeed = sample->down;
      s.BytesSent += sample->up;
      s.BytesReceived += sample->down;
    });
  });
  switch (end.kind) {
    case LineStreamEnd::CreateFailed:
      log_.error("failed to create traffic stats request", {logging::err(end.error)});
      return;
    case LineStreamEnd::ConnectFailed:
      log_.warn("failed to connect to sing-box traffic endpoint", {logging::err(end.error)});
      return;
    case LineStreamEnd::ReadError:
      if (!scope->cancelled()) log_.warn("sing-box traffic scanner error", {logging::err(end.error)});
      break;
    default:
      break;
  }
  host_.zeroSpeeds(id);
}

}  // namespace korvald::tunnel::singbox
