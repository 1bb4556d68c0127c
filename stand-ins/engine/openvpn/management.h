#pragma once
// The OpenVPN management interface of the stand-in: it listens on
// 127.0.0.1 and, as the real one, serves one client at a time (the next
// waits in the listen queue). Lines end in "\r\n".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "event_loop.h"
#include "openvpn/tunnel.h"

namespace stand_ins::engine::openvpn {

struct ManagementSettings {
  uint16_t port = 0;
  /// When set, a client must first answer "ENTER PASSWORD:" with it.
  std::optional<std::string> password;
  /// Accept clients but never write a byte to them.
  bool silent = false;
  /// Connect out to the port instead of listening; the engine ends when
  /// that connection fails or closes.
  bool connect_out = false;
  /// With `connect_out`: the wait before connecting.
  int64_t connect_delay_ms = 0;
};

class ManagementServer {
 public:
  ManagementServer(EventLoop& loop, Tunnel& tunnel, ManagementSettings settings);
  ~ManagementServer();

  /// Opens the listening socket, or with `connect_out` connects to the
  /// service's; throws Fatal when it cannot.
  void listen();
  /// Real-time ">STATE:" line to a client that asked for them.
  void state_changed(const StateEntry& entry);
  /// A real-time line for the client, if one is connected and signed in.
  void notice(const std::string& line);
  /// Writes what is still queued for the client (before the engine ends).
  void flush_before_exit();

 private:
  struct Session {
    std::unique_ptr<Connection> connection;
    bool signed_in = false;
    int password_tries = 0;
    bool state_realtime = false;
    int bytecount_timer = 0;
  };

  void accept_one();
  void start_session(int fd);
  void connect_out();
  void end_session();
  void on_input();
  void check_password(const std::string& line);
  void greet();
  void reply(const std::string& line);
  void dispatch(const std::vector<std::string>& words);
  void state_command(const std::string& parameter);
  void status_command(const std::vector<std::string>& words);
  void hold_command(const std::vector<std::string>& words);
  void bytecount_command(const std::vector<std::string>& words);
  void history(size_t count);

  EventLoop& loop_;
  Tunnel& tunnel_;
  ManagementSettings settings_;
  int listen_fd_ = -1;
  std::unique_ptr<Session> session_;
};

}  // namespace stand_ins::engine::openvpn
