#pragma once
// The service's side of OpenVPN's management interface on loopback. The
// engine is started with --management-client and connects out to a
// listener of the service's, which takes only the engine process itself:
// no other account can hold the interface, pose as the engine or learn the
// interface's password. The one connection then carries "state" and
// "status 2". Every wait ends early when the given scope is cancelled.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "platform/cancel.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "tunnel/cancel_signal.h"

namespace korvald::tunnel::openvpn {

/// One connection to the management interface.
class ManagementLink {
 public:
  /// Takes `fd`, a connected socket.
  ManagementLink(platform::UniqueFd fd, std::shared_ptr<platform::CancelScope> scope);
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
  // Waits until the socket is ready for `events`; an error on the deadline
  // or the cancellation.
  platform::Status await(short events);
  platform::Status fill();

  platform::UniqueFd fd_;
  CancelSignal cancel_;
  std::string buffer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

/// The engine's byte counters.
struct OpenVPNCounters {
  uint64_t sent = 0;
  uint64_t received = 0;
};

/// The listener the engine connects out to.
class ManagementListener {
 public:
  /// Listens on 127.0.0.1:`port`; 0 lets the system choose.
  static platform::Result<std::unique_ptr<ManagementListener>> listen(int port);
  ManagementListener(const ManagementListener&) = delete;
  ManagementListener& operator=(const ManagementListener&) = delete;

  /// The port it listens on.
  int port() const { return port_; }
  /// Waits up to `timeout` for a connection from process `engine`. A
  /// connection from any other process is closed before a byte is read or
  /// sent, with a warn entry.
  platform::Result<std::unique_ptr<ManagementLink>> accept(pid_t engine, std::chrono::milliseconds timeout,
                                                           std::shared_ptr<platform::CancelScope> scope,
                                                           const logging::Logger& log);

 private:
  ManagementListener(platform::UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}
  platform::UniqueFd fd_;
  int port_;
};

/// Asks "status 2" and reads "TCP/UDP read bytes," (received) and
/// "TCP/UDP write bytes," (sent) up to the "END" line; 0 for a line that
/// never came or a field that is not a number. No time limit: the engine
/// answers, or the connection or the link's scope ends.
platform::Result<OpenVPNCounters> queryOpenVPNStats(ManagementLink& link);

/// Asks "log all" and reads the engine's log lines it keeps ("TIME,FLAGS,
/// TEXT"), oldest first, up to the "END" line; notifications (">...")
/// between them are left out. The link's deadline applies.
platform::Result<std::vector<std::string>> queryOpenVPNLog(ManagementLink& link);

/// The outcome of one handshake attempt.
struct HandshakeAttempt {
  /// A line held "CONNECTED,SUCCESS".
  bool connected = false;
  /// The local tunnel address that line reports, when it has one.
  std::string assignedIP;
  /// The time that line gives for the state (seconds since 1970, as the
  /// engine writes them): a new one is a new connection of the engine.
  std::string since;
  /// The answer was read to its "END" line.
  bool answered = false;
};

/// Asks "state" and reads lines (notifications included) until one holds
/// "CONNECTED,SUCCESS", one holds "END", the connection ends or `deadline`
/// has passed.
HandshakeAttempt tryOpenVPNHandshake(ManagementLink& link, std::chrono::milliseconds deadline);

}  // namespace korvald::tunnel::openvpn
