#pragma once
// The client side of OpenVPN's management interface on loopback: short
// connections that ask "state" or "status 2". Every wait ends early when the
// given scope is cancelled.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/result.h"
#include "tunnel/cancel_signal.h"

namespace korvald::tunnel {

/// One connection to the management interface.
class ManagementLink {
 public:
  /// Connects to 127.0.0.1:`port`, allowing `timeout`.
  static platform::Result<std::unique_ptr<ManagementLink>> dial(int port, std::chrono::milliseconds timeout,
                                                                std::shared_ptr<platform::CancelScope> scope);
  ~ManagementLink();
  ManagementLink(const ManagementLink&) = delete;
  ManagementLink& operator=(const ManagementLink&) = delete;

  /// A limit for every later read and write; none means no limit.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  /// Answers the interface's password prompt when it shows one; an interface
  /// that greets at once is left as it is.
  platform::Status login(const std::string& password);
  /// The next line without its line end.
  platform::Result<std::string> readLine();
  platform::Status send(std::string_view text);

 private:
  ManagementLink(int fd, std::shared_ptr<platform::CancelScope> scope);
  // Waits until the socket is ready for `events`; an error on the deadline
  // or the cancellation.
  platform::Status await(short events);
  platform::Status fill();

  int fd_;
  CancelSignal cancel_;
  std::string buffer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

/// The engine's byte counters.
struct OpenVPNCounters {
  uint64_t sent = 0;
  uint64_t received = 0;
};

/// Asks "status 2" and reads "TCP/UDP read bytes," (received) and
/// "TCP/UDP write bytes," (sent) up to the "END" line; 0 for a line that
/// never came or a field that is not a number.
platform::Result<OpenVPNCounters> queryOpenVPNStats(int port, const std::string& password,
                                                    std::chrono::milliseconds dialTimeout,
                                                    std::shared_ptr<platform::CancelScope> scope);

/// The outcome of one handshake attempt.
struct HandshakeAttempt {
  /// The interface accepted the connection.
  bool reached = false;
  /// A line held "CONNECTED,SUCCESS".
  bool connected = false;
  /// The local tunnel address that line reports, when it has one.
  std::string assignedIP;
};

/// Connects (allowing `dialTimeout`), asks "state" and reads lines until one
/// holds "CONNECTED,SUCCESS", one holds "END", the connection ends or
/// `deadline` has passed since connecting.
HandshakeAttempt tryOpenVPNHandshake(int port, const std::string& password, std::chrono::milliseconds dialTimeout,
                                     std::chrono::milliseconds deadline, std::shared_ptr<platform::CancelScope> scope);

}  // namespace korvald::tunnel
