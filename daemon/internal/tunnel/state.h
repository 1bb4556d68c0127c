#pragma once
// Tunnel states, statistics and the events sent to subscribers.
#include <chrono>
#include <cstdint>
#include <string>

namespace korvald::tunnel {

enum class State : int32_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3,
  Reconnecting = 4,
  Error = 5,
};

/// "disconnected", "connecting", …, "unknown" for any other value.
std::string String(State s);

/// Counters of the current or last connection.
struct Stats {
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  /// When the current connection attempt began; zero before the first.
  std::chrono::system_clock::time_point ConnectedAt{};
  int64_t LatencyMs = 0;
  uint64_t UploadSpeed = 0;
  uint64_t DownloadSpeed = 0;
};

/// One state change or traffic sample.
struct StatusEvent {
  tunnel::State State = State::Disconnected;
  std::string Message;
  tunnel::Stats Stats;
  std::chrono::system_clock::time_point Timestamp{};
};

}  // namespace korvald::tunnel
