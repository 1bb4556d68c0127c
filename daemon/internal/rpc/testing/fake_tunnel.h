#pragma once
// A recording tunnel manager for the handler tests: it answers with values
// the test sets, records every call and delivers events the test emits.
#include <mutex>
#include <vector>

#include "rpc/tunnel_manager.h"

namespace korvald::rpc::testing {

class FakeTunnel : public TunnelManager {
 public:
  platform::Status Connect(std::shared_ptr<platform::CancelScope>, tunnel::ServerConfig cfg) override {
    std::lock_guard lock(mu_);
    connects.push_back(cfg);
    if (connectError) return *connectError;
    serverConfig = cfg;
    state = tunnel::State::Connected;
    return {};
  }
  void Disconnect(std::shared_ptr<platform::CancelScope>) override {
    std::lock_guard lock(mu_);
    ++disconnects;
    state = tunnel::State::Disconnected;
  }
  tunnel::State State() const override {
    std::lock_guard lock(mu_);
    return state;
  }
  tunnel::Stats GetStats() const override {
    std::lock_guard lock(mu_);
    return stats;
  }
  std::optional<tunnel::ServerConfig> GetServerConfig() const override {
    std::lock_guard lock(mu_);
    return serverConfig;
  }
  std::vector<pid_t> EngineProcesses() const override {
    std::lock_guard lock(mu_);
    return engines;
  }
  void Subscribe(std::shared_ptr<tunnel::EventQueue> queue) override {
    std::lock_guard lock(mu_);
    if (greeting) queue->TryPush(*greeting);
    subscribers.push_back(std::move(queue));
    ++subscribes;
  }
  void Unsubscribe(const std::shared_ptr<tunnel::EventQueue>& queue) override {
    std::lock_guard lock(mu_);
    std::erase(subscribers, queue);
  }

  /// Offers `ev` to every subscriber, as the manager does.
  void emit(const tunnel::StatusEvent& ev) {
    std::lock_guard lock(mu_);
    for (const auto& q : subscribers) q->TryPush(ev);
  }
  size_t subscriberCount() const {
    std::lock_guard lock(mu_);
    return subscribers.size();
  }
  /// Runs `f` under the fake's lock, to read or set the fields below.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu_);
    return f(*this);
  }

  // Set by the test (under `with` once calls may run).
  std::optional<platform::Error> connectError;
  tunnel::State state = tunnel::State::Disconnected;
  tunnel::Stats stats;
  std::optional<tunnel::ServerConfig> serverConfig;
  std::vector<pid_t> engines;
  /// Offered to every new subscriber at once, so a status stream answers.
  std::optional<tunnel::StatusEvent> greeting;

  // Recorded.
  std::vector<tunnel::ServerConfig> connects;
  int disconnects = 0;
  int subscribes = 0;
  std::vector<std::shared_ptr<tunnel::EventQueue>> subscribers;

 private:
  mutable std::mutex mu_;
};

}  // namespace korvald::rpc::testing
