#include "singbox/traffic_server.h"

#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "stand_in_setup.h"

namespace stand_ins::engine::singbox {

namespace {

constexpr size_t kMaxRequestHead = 16 * 1024;

struct Request {
  std::string method;
  std::string path;
  std::string version;
  std::string authorization;
};

// Parses the head of a request (request line and header lines); none when
// the request line is malformed.
std::optional<Request> parse_head(const std::string& head) {
  std::string buffer = head + "\n";
  auto first = take_line(buffer);
  if (!first) return std::nullopt;
  std::istringstream words(*first);
  Request request;
  std::string target, extra;
  if (!(words >> request.method >> target >> request.version) || (words >> extra)) return std::nullopt;
  if (request.version.rfind("HTTP/1.", 0) != 0 || target.empty() || target[0] != '/') return std::nullopt;
  request.path = target.substr(0, target.find('?'));
  while (auto line = take_line(buffer)) {
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(line->substr(0, colon).c_str(), "authorization") != 0) continue;
    const size_t start = line->find_first_not_of(" \t", colon + 1);
    const size_t end = line->find_last_not_of(" \t");
    request.authorization = start == std::string::npos ? "" : line->substr(start, end - start + 1);
  }
  return request;
}

std::string sample_line(uint64_t up, uint64_t down) {
  return "{\"up\":" + std::to_string(up) + ",\"down\":" + std::to_string(down) + "}";
}

}  // namespace

TrafficServer::TrafficServer(EventLoop& loop, TrafficSettings settings) : loop_(loop), settings_(std::move(settings)) {}

TrafficServer::~TrafficServer() {
  clients_.clear();
  if (listen_fd_ >= 0) {
    loop_.unwatch(listen_fd_);
    ::close(listen_fd_);
  }
}

void TrafficServer::listen(uint16_t port) {
  listen_fd_ = listen_loopback(port, "start service: start clash api server");
  loop_.watch(listen_fd_, POLLIN, [this](short) { accept_pending(); });
}

void TrafficServer::accept_pending() {
  for (int fd; (fd = accept_connection(listen_fd_)) >= 0;) {
    const int id = next_client_++;
    Client& client = clients_[id];
    client.connection = std::make_unique<Connection>(
        loop_, fd, [this, id] { handle_request(clients_.at(id)); }, [this, id] { clients_.erase(id); });
  }
}

void TrafficServer::handle_request(Client& client) {
  std::string& input = client.connection->input();
  if (client.streaming) {
    input.clear();  // once the stream is answered, nothing more is read
    return;
  }
  size_t end = input.find("\r\n\r\n");
  if (end == std::string::npos) end = input.find("\n\n");
  if (end == std::string::npos) {
    if (input.size() > kMaxRequestHead) answer(client, "431 Request Header Fields Too Large", "");
    return;
  }
  auto request = parse_head(input.substr(0, end));
  input.clear();
  if (!request) return answer(client, "400 Bad Request", "");
  if (!settings_.secret.empty() && request->authorization != "Bearer " + settings_.secret) {
    return answer(client, "401 Unauthorized", "{\"message\":\"Unauthorized\"}\n");
  }
  if (!settings_.delay_file.empty() && request->path.rfind("/proxies/", 0) == 0 && request->path.size() > 15 &&
      request->path.compare(request->path.size() - 6, 6, "/delay") == 0) {
    std::ifstream file(settings_.delay_file);
    long long delay = -1;
    if (file >> delay && delay >= 0) return answer(client, "200 OK", "{\"delay\":" + std::to_string(delay) + "}\n");
    return answer(client, "504 Gateway Timeout", "{\"message\":\"Timeout\"}\n");
  }
  if (request->path != "/traffic") return answer(client, "404 Not Found", "404 page not found\n");
  if (request->method != "GET") return answer(client, "405 Method Not Allowed", "");

  client.streaming = true;
  client.chunked = request->version != "HTTP/1.0";
  std::string head = client.chunked ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n"
                                    : "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
                                      "Connection: close\r\n\r\n";
  client.connection->send(head);
}

void TrafficServer::answer(Client& client, const std::string& status, const std::string& body) {
  client.connection->send("HTTP/1.1 " + status + "\r\nContent-Type: " +
                          (body.rfind('{', 0) == 0 ? "application/json" : "text/plain; charset=utf-8") +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                          body);
  client.connection->close_after_output();
}

void TrafficServer::write_body(Client& client, const std::string& text) {
  if (!client.chunked) return client.connection->send(text);
  std::ostringstream chunk;
  chunk << std::hex << text.size() << "\r\n" << text << "\r\n";
  client.connection->send(chunk.str());
}

std::string TrafficServer::tick_text(const Client& client) const {
  std::string sample = sample_line(settings_.up, settings_.down);
  if (!settings_.junk_lines) return sample + "\n";
  // The first sample of a stream is "data:"-prefixed, the next plain, and so on.
  if (client.samples % 2 == 0) sample = "data: " + sample;
  return "not json: stand-in noise\n\n{\"memory\":4096}\n" + sample + "\n";
}

void TrafficServer::tick() {
  std::vector<int> streams;
  for (auto& [id, client] : clients_) {
    if (client.streaming && !client.ended && !client.connection->closed()) streams.push_back(id);
  }
  for (int id : streams) {
    Client& client = clients_.at(id);
    write_body(client, tick_text(client));
    ++client.samples;
    if (settings_.close_after_lines > 0 && client.samples >= settings_.close_after_lines) {
      if (client.chunked) client.connection->send("0\r\n\r\n");
      client.connection->close_after_output();
      client.ended = true;
    }
  }
}

}  // namespace stand_ins::engine::singbox
