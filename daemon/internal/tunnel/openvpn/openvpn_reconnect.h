#pragma once
// Telling a new connection of the OpenVPN engine (after it restarted its
// session) from the one whose tunnel adapter the service set up last.
#include <string>

namespace korvald::tunnel::openvpn {

class EngineConnections {
 public:
  /// Whether the engine's connection reported with the state time `since`
  /// is a new one: the service saw it reconnecting, or the time is not that
  /// of the connection it set up (a restart between two looks).
  bool isNew(const std::string& since, bool sawReconnecting) const {
    return sawReconnecting || (!setUp_.empty() && since != setUp_);
  }
  /// The connection of `since` has its adapter set up.
  void setUp(const std::string& since) { setUp_ = since; }

 private:
  std::string setUp_;
};

}  // namespace korvald::tunnel::openvpn
