#pragma once
// The OpenVPN road: the engine runs the service's own writing of the
// checked profile and connects out to the service's management listener,
// where the handshake, the traffic and the stop are read and asked.
#include <memory>
#include <string>

#include "tunnel/engine_start.h"
#include "tunnel/road.h"

namespace korvald::tunnel::openvpn {

struct OpenVPNFiles;

class OpenVPNRoad final : public Road {
 public:
  using Road::Road;

  std::string engine() const override { return "openvpn"; }
  /// Returns once the engine has started, still connecting; its handshake
  /// waiter makes the connection connected, or failed at its time-out.
  platform::Status start(const std::shared_ptr<platform::CancelScope>& ctx, const ServerConfig& cfg,
                         const Connection& connection) override;
  void watch() override;
  /// The engine's byte counters on its management interface, and its
  /// restarts of the session (reconnecting).
  void pollStatistics() override;

  /// What the tasks of one connection share.
  struct OpenVPNSession;

 private:
  /// The files of a start: the credentials, the checked profile in our own
  /// writing (whose lines `written` notes) and the management password,
  /// which is returned.
  platform::Result<std::string> writeOpenVPNFiles(const ServerConfig& cfg, const OpenVPNFiles& files, bool credentials,
                                                  OwnEngineFile& written);
  /// A start failed: its secrets go, then as RoadHost::fail().
  platform::Error failOpenVPNStart(const OpenVPNFiles& files, const std::string& prefix, const platform::Error& cause);
  void waitForHandshake(std::shared_ptr<const OpenVPNSession> session, std::shared_ptr<platform::ChildProcess> child);
  bool waitForOpenVPNConnection(const OpenVPNSession& session, std::string& assignedIP);
  void watchOpenVPN(std::shared_ptr<const OpenVPNSession> session, std::shared_ptr<platform::ChildProcess> child);
  void pollOpenVPNStats(std::shared_ptr<const OpenVPNSession> session);

  std::shared_ptr<const OpenVPNSession> session_;
};

}  // namespace korvald::tunnel::openvpn
