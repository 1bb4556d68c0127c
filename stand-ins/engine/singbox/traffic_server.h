#pragma once
// The engine controller's traffic stream: plain HTTP on a loopback port,
// "GET /traffic" answered with one JSON object a line, {"up":N,"down":M},
// at every tick. Hand-written because it serves one fixed endpoint on
// loopback and nothing else; a general HTTP server library would be most of
// the stand-in.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "connection.h"
#include "event_loop.h"

namespace stand_ins::engine::singbox {

struct TrafficSettings {
  /// The values every sample line carries.
  uint64_t up = 1000;
  uint64_t down = 2000;
  /// Each tick also sends a line that is not JSON, an empty line and an
  /// object without "up" and "down"; every other sample is "data:"-prefixed.
  bool junk_lines = false;
  /// The stream ends after this many samples; 0 for never.
  int64_t close_after_lines = 0;
  /// The controller's secret; when set, a request must carry
  /// "Authorization: Bearer SECRET".
  std::string secret;
  /// "GET /proxies/NAME/delay" answers the number this file holds as the
  /// delay, or the engine's time-out answer when it holds none (or is
  /// missing); without a file the path is unknown.
  std::string delay_file;
};

class TrafficServer {
 public:
  TrafficServer(EventLoop& loop, TrafficSettings settings);
  ~TrafficServer();

  /// Listens on 127.0.0.1:`port`; throws Fatal when it cannot.
  void listen(uint16_t port);
  /// Sends one sample to every open traffic stream.
  void tick();

 private:
  struct Client {
    std::unique_ptr<Connection> connection;
    bool streaming = false;
    bool chunked = false;
    bool ended = false;
    int64_t samples = 0;
  };

  void accept_pending();
  void handle_request(Client& client);
  void answer(Client& client, const std::string& status, const std::string& body);
  void write_body(Client& client, const std::string& text);
  std::string tick_text(const Client& client) const;

  EventLoop& loop_;
  TrafficSettings settings_;
  int listen_fd_ = -1;
  int next_client_ = 0;
  std::map<int, Client> clients_;
};

}  // namespace stand_ins::engine::singbox
