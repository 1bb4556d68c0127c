#pragma once
// The fixed waits of a connection, read by the manager and every road.
#include <chrono>
#include <string>

namespace korvald::tunnel {

/// The fixed waits of a connection. Production values by default; tests
/// shorten them.
struct Timings {
  /// Before the traffic reader opens the controller stream.
  std::chrono::milliseconds statsStartDelay{2000};
  /// Disconnect: the longest wait, after killing the engine, for its end
  /// before the clean-up (an engine still alive then makes the next Connect
  /// clean up again).
  std::chrono::milliseconds disconnectSettle{500};
  /// Every end: how long an engine asked to stop may take to run its own
  /// teardown (the routes and rules it and its server added) before it is
  /// killed.
  std::chrono::milliseconds engineStopGrace{3000};
  /// sing-box: the longest wait for the engine's controller to answer after
  /// the start (the caller's own time limit may end it sooner).
  std::chrono::milliseconds singboxReadyTimeout{30000};
  /// The generated WireGuard road: between two reads of the tunnel
  /// interface's counters.
  std::chrono::milliseconds interfacePollInterval{1000};
  /// sing-box: the address asked through the tunnel's outbound (by the
  /// engine's controller) to see that the tunnel carries traffic; empty
  /// for no check.
  std::string tunnelCheckUrl;
  /// sing-box: between two checks, and the limit of each.
  std::chrono::milliseconds tunnelCheckInterval{10000};
  std::chrono::milliseconds tunnelCheckLimit{5000};
  /// OpenVPN: the longest wait for the handshake.
  std::chrono::milliseconds openvpnHandshakeTimeout{30000};
  /// OpenVPN: between two byte-counter polls.
  std::chrono::milliseconds openvpnPollInterval{2000};
  /// OpenVPN handshake: the time allowed to reach the management interface.
  std::chrono::milliseconds openvpnDialTimeout{2000};
  /// OpenVPN handshake: the limit for all reading and writing of one attempt.
  std::chrono::milliseconds openvpnAttemptDeadline{3000};
  /// OpenVPN handshake: the pause after the interface could not be reached.
  std::chrono::milliseconds openvpnRetryPause{500};
  /// OpenVPN handshake: the pause after an attempt without the handshake.
  std::chrono::milliseconds openvpnAttemptPause{1000};
};

}  // namespace korvald::tunnel
