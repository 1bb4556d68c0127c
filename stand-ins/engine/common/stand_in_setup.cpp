#include "common/stand_in_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace engine_stand_in {

using nlohmann::json;

// The variable gives the base and each top-level key of own replaces the same key, whole: base
// {"a":1,"b":2} with own {"b":3} gives {"a":1,"b":3}. Unset or empty variable: the base is an
// empty object.
json behaviour_settings(const json& own) {
  json merged = json::object();
  if (const char* env = std::getenv("STAND_IN_ENGINE"); env && *env) {
    // Parsing without exceptions gives a discarded value on invalid JSON, which is not an object
    // and so ends in Fatal.
    json from_env = json::parse(env, nullptr, false);
    if (!from_env.is_object()) throw Fatal(kBadSettingsStatus, "stand-in: STAND_IN_ENGINE is not a JSON object");
    merged = std::move(from_env);
  }
  if (own.is_null()) return merged;
  if (!own.is_object()) throw Fatal(kBadSettingsStatus, "stand-in: the stand_in settings are not a JSON object");
  for (const auto& [key, value] : own.items()) merged[key] = value;
  return merged;
}

void write_side_files(const json& settings, const std::vector<std::string>& argv) {
  // An empty path means the file was not asked for.
  if (auto path = setting<std::string>(settings, "pid_file", ""); !path.empty()) {
    std::ofstream(path, std::ios::trunc) << ::getpid() << "\n";
  }
  if (auto path = setting<std::string>(settings, "record_file", ""); !path.empty()) {
    json env = json::object();
    for (const auto& name : setting<std::vector<std::string>>(settings, "record_env", {})) {
      // Names from record_env that are not set are left out of "env".
      if (const char* value = std::getenv(name.c_str())) env[name] = value;
    }
    json record = {{"argv", argv}, {"env", env}};
    // Written beside and renamed into place: a test that sees the file
    // reads the whole record, however soon after the start it looks.
    const std::string partial = path + ".partial";
    // The replace handler stops invalid UTF-8 in argv or the environment from throwing; such bytes
    // become U+FFFD.
    std::ofstream(partial, std::ios::trunc) << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
  }
}

std::optional<int> immediate_exit_status(const json& settings) {
  // An immediate exit only when exit_status is given and exit_after_ms is not positive:
  // {"exit_status":3} gives 3, and adding "exit_after_ms":500 gives none.
  if (!settings.contains("exit_status") || setting<int64_t>(settings, "exit_after_ms", 0) > 0) return std::nullopt;
  return setting<int>(settings, "exit_status", 0);
}

int listen_loopback(uint16_t port, const std::string& what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Fatal(1, what + ": socket: " + std::strerror(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Names the call that failed, for the message.
  const char* step = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    step = "bind";
  } else if (::listen(fd, 16) != 0) {
    step = "listen";
  }
  if (step) {
    // Go's form of the reason, as the engines print it: "bind: address already in use".
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    ::close(fd);
    throw Fatal(1, what + ": listen tcp 127.0.0.1:" + std::to_string(port) + ": " + step + ": " + reason);
  }
  return fd;
}

int accept_connection(int listen_fd) {
  // The listener is non-blocking, so -1 with EAGAIN means no connection is waiting.
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost";
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // Both a failed open and a failed read give none, never partial text.
  if (n < 0) return std::nullopt;  // a folder, for one
  return text;
}

int64_t unix_time() { return static_cast<int64_t>(std::time(nullptr)); }

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  // Local time with a four-digit year, which fits the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace engine_stand_in
