/*
 * Chooses the sing-box executable that the service will launch. getSingboxPath tries, in order,
 * the client's ServerConfig path, the configured path, an engine-named file in the service's own
 * folder, "sing-box" on PATH, three fixed locations, and finally the bare name. A path from the
 * client or the configuration must pass unusable: it must be an executable regular file, named
 * like an engine, and not the service itself. A refusal is logged as a warning and the search
 * moves on.
 */
#include "tunnel/singbox/singbox_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/ascii.h"
#include "platform/known_folders.h"

namespace korvald::tunnel::singbox {
namespace {

// The service runs the file it finds with its own rights, so a data file
// that merely sorts first (sing-box-config.json) must not be taken.
bool isExecutableFile(const std::string& path) {
  // stat follows links, so a link to an executable regular file passes. access then checks execute
  // permission.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The same file as the service's own executable, under any name or link.
bool isOwnExecutable(const std::string& path) {
  std::string self = platform::folders::executable_path();
  struct stat own {}, given {};
  // If the service's own path is unknown or either stat fails, the path is treated as not the
  // service's own.
  if (self.empty() || ::stat(self.c_str(), &own) != 0 || ::stat(path.c_str(), &given) != 0) return false;
  return own.st_dev == given.st_dev && own.st_ino == given.st_ino;
}

// Why a path given by the caller or the configuration is not taken; "" when
// it is.
std::string unusable(const std::string& path) {
  if (!isExecutableFile(path)) return "not an executable file";
  if (!isEngineName(std::filesystem::path(path).filename().string())) return "not named like an engine";
  if (isOwnExecutable(path)) return "the service's own executable";
  return "";
}

std::string inOwnFolder() {
  std::string self = platform::folders::executable_path();
  if (self.empty()) return "";
  std::filesystem::path folder = std::filesystem::path(self).parent_path();
  std::error_code ec;
  std::vector<std::string> names;
  // increment(ec) records an error instead of throwing. Any listing error returns "" so that a
  // partial listing is never searched.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return "";
  // Sorting makes the choice independent of directory order. For example, "sing-box" is taken
  // before "singbox-core", because '-' (0x2D) is less than 'b'.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!isEngineName(name)) continue;
    std::string candidate = platform::folders::join(folder.string(), name);
    if (isExecutableFile(candidate) && !isOwnExecutable(candidate)) return candidate;
  }
  return "";
}

std::string onSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string all = path;
  size_t start = 0;
  // Using <= lets a trailing ':' produce a final empty entry, which is skipped. For "/a:", "/a" is
  // searched, then "" is skipped.
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    // Empty and relative entries name the working folder, which is not searched.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = platform::folders::join(dir, name);
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

bool isEngineName(std::string_view fileName) {
  std::string l = platform::ascii_lower(fileName);
  // This is a prefix match after lower-casing, so "Sing-Box.exe" qualifies.
  return l.starts_with("singbox-core") || l.starts_with("sing-box");
}

std::string getSingboxPath(const logging::Logger& log, const std::string& configuredBinary,
                           const ServerConfig* params) {
  if (params && !params->SingboxBinary.empty()) {
    std::string why = unusable(params->SingboxBinary);
    if (why.empty()) return params->SingboxBinary;
    log.warn("Client-supplied sing-box path not found, using fallback", {{"path", params->SingboxBinary}, {"reason", why}});
  }
  // The isExecutableFile check comes first, so an empty or missing configured path falls through
  // without a warning. Only a configured executable that unusable refuses is logged.
  if (isExecutableFile(configuredBinary)) {
    std::string why = unusable(configuredBinary);
    if (why.empty()) return configuredBinary;
    log.warn("refused configured sing-box path, using the service's own search",
             {{"path", configuredBinary}, {"reason", why}});
  }
  if (std::string own = inOwnFolder(); !own.empty()) return own;
  if (std::string found = onSearchPath("sing-box"); !found.empty()) return found;
  for (const char* known : {"/usr/local/bin/sing-box", "/usr/bin/sing-box", "/opt/homebrew/bin/sing-box"}) {
    if (isExecutableFile(known)) return known;
  }
  // Reached only when every search fails, so the caller gets a bare name rather than a path.
  return "sing-box";
}

}  // namespace korvald::tunnel::singbox
