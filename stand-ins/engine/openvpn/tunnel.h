#pragma once
// The connection the OpenVPN stand-in pretends to make: the state
// sequence of a client (CONNECTING, WAIT, AUTH, GET_CONFIG, ASSIGN_IP,
// ADD_ROUTES, CONNECTED), password requests, hold, signals and byte
// counters. Nothing of it touches the network; no tun device is opened.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "openvpn/options.h"

namespace stand_ins::engine::openvpn {

struct TunnelSettings {
  /// Time from the start (or hold release) to CONNECTED.
  int64_t handshake_delay_ms = 100;
  /// Stays in WAIT for ever.
  bool never_connect = false;
  std::string assigned_ip = "10.8.0.2";
  /// Growth of the counters at every report while connected.
  uint64_t bytes_in = 2000;
  uint64_t bytes_out = 1000;
  /// After every this many reports the counters start again from 0; 0 for never.
  int64_t reset_counters_every = 0;
  /// Credentials the server accepts; none accepts any.
  std::optional<std::string> expect_username;
  std::optional<std::string> expect_password;
};

/// One entry of the state history.
struct StateEntry {
  int64_t time = 0;
  std::string name;
  std::string description;
  std::string local_ip;
  std::string remote_ip;
  std::string remote_port;
  /// The management form: "time,NAME,description,local ip,remote ip,remote
  /// port,local address,local port" (the last two empty).
  std::string text() const;
};

/// Where the tunnel reports to.
struct TunnelEvents {
  std::function<void(const StateEntry&)> state_changed;
  /// A real-time management line, ">PASSWORD:..." or ">HOLD:...".
  std::function<void(const std::string&)> notice;
  /// A log line of the engine.
  std::function<void(const std::string&)> log;
  /// The engine ends with this status.
  std::function<void(int)> exited;
};

struct ByteCounters {
  uint64_t in = 0;
  uint64_t out = 0;
};

class Tunnel {
 public:
  Tunnel(EventLoop& loop, TunnelSettings settings, const OpenvpnOptions& options);
  void set_events(TunnelEvents events) { events_ = std::move(events); }

  /// Begins connecting, or waits for "hold release" when the hold flag is set.
  void start();

  const std::vector<StateEntry>& history() const { return history_; }
  /// The counters for one report; they grow by the settings' amounts at
  /// each report while connected.
  ByteCounters report_counters();

  bool hold_flag() const { return hold_flag_; }
  void set_hold_flag(bool on) { hold_flag_ = on; }
  bool holding() const { return holding_; }
  /// Leaves the hold; false when not holding.
  bool release_hold();

  /// The real-time line of the password request now pending, if any.
  std::optional<std::string> password_request() const;
  /// Answers of the "username" and "password" commands (a "SUCCESS: ..." or
  /// "ERROR: ..." line).
  std::string give_username(const std::string& type, const std::string& value);
  std::string give_password(const std::string& type, const std::string& value);

  /// SIGTERM ends the engine; SIGHUP and SIGUSR1 restart the connection;
  /// SIGUSR2 only logs. False for any other name.
  bool signal(const std::string& name);
  /// Enters EXITING with `reason` and ends the engine with `status`.
  void exit(int status, const std::string& reason);

 private:
  /// Starts the state sequence; with `may_hold`, a set hold flag waits first.
  void begin(bool may_hold);
  void authenticate();
  void set_state(const std::string& name, const std::string& description = "", bool with_addresses = false);
  bool credentials_accepted() const;

  EventLoop& loop_;
  TunnelSettings settings_;
  const OpenvpnOptions& options_;
  TunnelEvents events_;
  std::vector<StateEntry> history_;
  ByteCounters counters_;
  int64_t reports_ = 0;
  bool hold_flag_;
  bool holding_ = false;
  bool exited_ = false;
  int handshake_timer_ = 0;
  std::string pending_request_;  // "Auth", "Private Key" or empty
  std::optional<std::string> given_username_;
  std::optional<std::string> given_password_;
  std::optional<std::string> key_password_;
};

}  // namespace stand_ins::engine::openvpn
