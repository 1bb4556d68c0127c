/*
 * Adapts the tunnel manager to the handlers' TunnelManager interface: each override forwards its
 * call and arguments to the wrapped manager and returns its answer unchanged, adding no state or
 * locking of its own.
 */
#include "tunnel_manager.h"

#include "tunnel/manager.h"

namespace korvald::rpc {
namespace {

class ManagerPort : public TunnelManager {
 public:
  explicit ManagerPort(std::shared_ptr<tunnel::Manager> manager) : m_(std::move(manager)) {}

  // The scope and configuration are moved on, not copied, since this call no longer needs them.
  platform::Status Connect(std::shared_ptr<platform::CancelScope> ctx, tunnel::ServerConfig cfg) override {
    return m_->Connect(std::move(ctx), std::move(cfg));
  }
  void Disconnect(std::shared_ptr<platform::CancelScope> ctx) override { m_->Disconnect(std::move(ctx)); }
  tunnel::State State() const override { return m_->State(); }
  tunnel::Stats GetStats() const override { return m_->GetStats(); }
  std::optional<tunnel::ServerConfig> GetServerConfig() const override { return m_->GetServerConfig(); }
  std::vector<pid_t> EngineProcesses() const override { return m_->EngineProcesses(); }
  void Subscribe(std::shared_ptr<tunnel::EventQueue> queue) override { m_->Subscribe(std::move(queue)); }
  void Unsubscribe(const std::shared_ptr<tunnel::EventQueue>& queue) override { m_->Unsubscribe(queue); }

 private:
  // Shared ownership keeps the manager alive while any handler holds the port.
  std::shared_ptr<tunnel::Manager> m_;
};

}  // namespace

std::shared_ptr<TunnelManager> managerPort(std::shared_ptr<tunnel::Manager> manager) {
  return std::make_shared<ManagerPort>(std::move(manager));
}

}  // namespace korvald::rpc
