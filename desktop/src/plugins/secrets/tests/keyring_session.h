#pragma once
// A private Secret Service for tests: a session bus and an unlocked
// gnome-keyring daemon under a temporary home, started by the test program
// on first use and stopped by pid when it exits (or dies). The user's own
// keyrings are never touched. One per process: GLib keeps its session bus
// connection for the life of the process.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace quillon::plugins::secrets::testing {

class KeyringSession {
 public:
  /// The process's session, started on the first call: both daemons, and
  /// this process's session bus pointed at them. Null, with the reason in
  /// `why_not`, when the tools are missing or do not come up.
  static KeyringSession* shared(std::string& why_not);
  /// Whether this process has started a session (and so talks to its bus).
  static bool started();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  /// Stops the keyring daemon and starts it again on the same files, as
  /// after a restart of the user's session; false when it does not come up.
  bool restart_keyring();
  /// The folder that holds the keyring files.
  std::string keyring_dir() const;

 private:
  KeyringSession() = default;
  static std::unique_ptr<KeyringSession> start(std::string& why_not);
  bool start_keyring();

  std::string home_;
  std::string bus_address_;
  std::optional<std::string> previous_bus_address_;
  bool bus_address_set_ = false;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

/// The process's session, or a skip of the calling test without one.
#define QUILLON_KEYRING_SESSION_OR_SKIP(name)                                               \
  std::string name##_why_not;                                                               \
  auto* name = ::quillon::plugins::secrets::testing::KeyringSession::shared(name##_why_not); \
  if (!name) GTEST_SKIP() << "no test keyring: " << name##_why_not

}  // namespace quillon::plugins::secrets::testing
