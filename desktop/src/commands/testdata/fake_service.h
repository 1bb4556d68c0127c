#pragma once
// Test helper: runs testdata/fake_korvald.py (a Python gRPC server written
// against the contract) on a free loopback port and points KORVALD_PORT at
// it. Behaviour per method is set through its scenario file; the calls it
// received are read back from its log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_program.h"
#include "loopback_port.h"

namespace quillon::testing {

class FakeKorvald {
 public:
  /// Starts the fake on `port` (0: a free one); with `run_as_uid` the child
  /// drops to that account (root only) before it runs Python.
  explicit FakeKorvald(std::optional<uid_t> run_as_uid = std::nullopt, int port = 0) {
    char tmpl[] = "/tmp/fake-korvald-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);  // the dropped account writes its log here
    scenario_ = dir_ + "/scenario.json";
    log_ = dir_ + "/calls.log";
    set_scenario(nlohmann::json::object());

    const std::string wanted = std::to_string(port);
    process_ = std::make_unique<platform::testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", FAKE_KORVALD_SCRIPT, scenario_, log_, wanted},
        std::vector<std::string>{"PYTHONPATH=" CONTRACT_PYTHON_DIR}, "", [&] {
          if (run_as_uid) {
            if (setgroups_none() != 0 || setgid(*run_as_uid) != 0 || setuid(*run_as_uid) != 0) _exit(126);
          }
        });
    const std::string line = process_->wait_for("", std::chrono::minutes(2)).value_or("(no output)");
    if (line.rfind("PORT ", 0) != 0) {
      process_->stop();
      throw std::runtime_error("fake korvald did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
    setenv("KORVALD_PORT", std::to_string(port_).c_str(), 1);
  }

  ~FakeKorvald() {
    process_->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }

  /// Replaces the whole scenario (method name -> behaviour).
  void set_scenario(const nlohmann::json& scenario) {
    std::ofstream(scenario_ + ".new") << scenario.dump();
    std::filesystem::rename(scenario_ + ".new", scenario_);
    ::chmod(scenario_.c_str(), 0644);
  }

  /// The calls received since the last clear, in order.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  /// The method names of calls(), in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call["method"]);
    return out;
  }

  void clear_calls() {
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

 private:
  static int setgroups_none() {
    gid_t none[1] = {0};
    return ::setgroups(0, none);
  }

  std::string dir_, scenario_, log_;
  std::unique_ptr<platform::testing::ChildProgram> process_;
  int port_ = 0;
};

/// A loopback listener that takes every connection and never answers, the
/// way a hung service looks from outside.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent listener failed");
    }
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;  // the listener was shut down
        std::lock_guard<std::mutex> lock(mu_);
        peers_.push_back(peer);
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    for (int peer : peers_) ::close(peer);
  }
  int port() const { return port_; }
  /// The connections taken so far.
  size_t accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepting_;
  mutable std::mutex mu_;
  std::vector<int> peers_;
};

using platform::testing::closed_port;

}  // namespace quillon::testing
