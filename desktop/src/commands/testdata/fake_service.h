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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (run_as_uid) {
        if (setgroups_none() != 0 || setgid(*run_as_uid) != 0 || setuid(*run_as_uid) != 0) _exit(126);
      }
      setenv("PYTHONPATH", CONTRACT_PYTHON_DIR, 1);
      std::string wanted = std::to_string(port);
      execl("/usr/bin/python3", "python3", FAKE_KORVALD_SCRIPT, scenario_.c_str(), log_.c_str(), wanted.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("fake korvald did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
    setenv("KORVALD_PORT", std::to_string(port_).c_str(), 1);
  }

  ~FakeKorvald() {
    stop();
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

  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string dir_, scenario_, log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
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

/// A loopback port with nothing listening on it.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quillon::testing
