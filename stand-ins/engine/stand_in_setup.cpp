#include "stand_in_setup.h"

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

#include "platform/loopback_listener.h"
#include "platform/sys_error.h"

namespace stand_ins::engine {

using nlohmann::json;

json behaviour_settings(const json& own) {
  json merged = json::object();
  if (const char* env = std::getenv("STAND_IN_ENGINE"); env && *env) {
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object, so bad JSON and non-object JSON both end in the same Fatal.
    json from_env = json::parse(env, nullptr, false);
    if (!from_env.is_object()) throw Fatal(kBadSettingsStatus, "stand-in: STAND_IN_ENGINE is not a JSON object");
    merged = std::move(from_env);
  }
  if (own.is_null()) return merged;
  if (!own.is_object()) throw Fatal(kBadSettingsStatus, "stand-in: the stand_in settings are not a JSON object");
  // The overlay is shallow: env {"a":1,"b":{"x":1}} with own {"b":{"y":2}} gives
  // {"a":1,"b":{"y":2}}, so a nested object is replaced whole.
  for (const auto& [key, value] : own.items()) merged[key] = value;
  return merged;
}

void write_side_files(const json& settings, const std::vector<std::string>& argv) {
  if (auto path = setting<std::string>(settings, "pid_file", ""); !path.empty()) {
    std::ofstream(path, std::ios::trunc) << ::getpid() << "\n";
  }
  if (auto path = setting<std::string>(settings, "record_file", ""); !path.empty()) {
    json env = json::object();
    for (const auto& name : setting<std::vector<std::string>>(settings, "record_env", {})) {
      if (const char* value = std::getenv(name.c_str())) env[name] = value;
    }
    json record = {{"argv", argv}, {"env", env}};
    // Written beside and renamed into place: a test that sees the file
    // reads the whole record, however soon after the start it looks.
    const std::string partial = path + ".partial";
    // Invalid UTF-8 in a recorded environment value is replaced rather than making dump throw.
    std::ofstream(partial, std::ios::trunc) << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    std::error_code ec;
    // The error_code overload means a failed rename is ignored instead of throwing.
    std::filesystem::rename(partial, path, ec);
  }
}

std::optional<int> immediate_exit_status(const json& settings) {
  // For example, exit_status 3 with exit_after_ms 500 gives none, while exit_after_ms 0 or absent
  // gives 3.
  if (!settings.contains("exit_status") || setting<int64_t>(settings, "exit_after_ms", 0) > 0) return std::nullopt;
  return setting<int>(settings, "exit_status", 0);
}

int listen_loopback(uint16_t port, const std::string& what) {
  auto listener = platform::sockets::listen_loopback(port, {.backlog = 16, .nonblocking = true, .reuse_address = true});
  // release hands the descriptor to the caller, who must close it.
  if (listener.fd) return listener.fd.release();
  const std::string step = listener.step;
  if (step == "socket") throw Fatal(1, what + ": socket: " + std::strerror(listener.error));
  // Go's form of the reason, as the engines print it: "bind: address already in use".
  throw Fatal(1, what + ": " + platform::sys_error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + step,
                                                  listener.error).message());
}

int accept_connection(int listen_fd) {
  // The accepted socket is non-blocking as well, so reads on it never stall the loop.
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
  if (n < 0) return std::nullopt;  // a folder, for one
  return text;
}

int64_t unix_time() { return static_cast<int64_t>(std::time(nullptr)); }

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  // The 32-byte buffer holds the 19-character text and its terminator.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace stand_ins::engine
