#pragma once
// What both engine stand-ins share around their loop: the behaviour
// settings, the side files a test asks for, the loopback listener and the
// way a fatal start-up error ends the program.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace stand_ins::engine {

/// Ends the program with `status` after printing the message on stderr.
class Fatal : public std::runtime_error {
 public:
  Fatal(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

/// Exit status for a behaviour or stand-in setting that cannot be used (a
/// fault of the test, not of the engine's caller).
inline constexpr int kBadSettingsStatus = 2;

/// The behaviour: the JSON object in the environment variable
/// STAND_IN_ENGINE (unset or empty for none), overlaid key by key by `own`
/// (the object the configuration file carries; null for none). Throws Fatal
/// with kBadSettingsStatus when either is not a JSON object.
nlohmann::json behaviour_settings(const nlohmann::json& own);

/// Reads the setting `key` of `settings`, `fallback` when absent or null.
/// A value of another kind throws Fatal with kBadSettingsStatus.
template <class T>
T setting(const nlohmann::json& settings, const char* key, T fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return fallback;
  // The JSON library would wrap a negative number into a huge unsigned one.
  bool negative_unsigned = false;
  if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    negative_unsigned = it->is_number_integer() && !it->is_number_unsigned();
  }
  try {
    if (!negative_unsigned) return it->get<T>();
  } catch (const nlohmann::json::exception&) {
  }
  throw Fatal(kBadSettingsStatus, std::string("stand-in: setting \"") + key + "\" has the wrong kind of value");
}

/// Writes "pid_file" (the process id and a line feed) and "record_file"
/// ({"argv": [...], "env": {NAME: value}} for the names listed in
/// "record_env" that are set) when the settings name them.
void write_side_files(const nlohmann::json& settings, const std::vector<std::string>& argv);

/// When the settings give "exit_status" without a positive "exit_after_ms",
/// the status to exit with at once.
std::optional<int> immediate_exit_status(const nlohmann::json& settings);

/// A listening TCP socket on 127.0.0.1:`port` (non-blocking). Throws Fatal
/// (status 1) with `what` and the system's reason when it cannot be opened.
int listen_loopback(uint16_t port, const std::string& what);

/// Accepts one pending connection; -1 when none is waiting.
int accept_connection(int listen_fd);

/// True for the host part of an address the stand-ins may listen on.
bool is_loopback_host(const std::string& host);

/// Reads a whole file; none when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

/// Seconds since 1970 and the local time as "YYYY-MM-DD HH:MM:SS".
int64_t unix_time();
std::string local_time_text();

}  // namespace stand_ins::engine
