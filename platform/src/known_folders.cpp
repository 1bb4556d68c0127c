/*
 * Resolves common folder paths, trying environment variables first and then the account database,
 * /proc/self/exe or fixed defaults. home() feeds local_app_data(), and join() builds paths without
 * doubled slashes. executable_path() tries a replaceable function pointer before reading the link.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform::folders {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one are treated the same.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_of_account() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, and 16384 bytes is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::string program_data() { return env_value("ProgramData").value_or(""); }

std::string temp_dir() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    // The first nonempty value among TMPDIR, TMP and TEMP wins, in that order.
    if (auto v = env_value(name)) return *v;
  }
  return "/tmp";
}

std::optional<std::string> home() {
  if (auto v = env_value("HOME")) return v;
  return home_of_account();
}

std::optional<std::string> local_app_data() {
  if (auto v = env_value("LOCALAPPDATA")) return v;
  auto h = home();
  if (!h) return std::nullopt;
  // With HOME=/home/u, this gives /home/u/.local/share.
  return join(join(*h, ".local"), "share");
}

namespace detail {
std::optional<std::string> (*executable_path_override)() = nullptr;
}  // namespace detail

std::string executable_path() {
  if (detail::executable_path_override) {
    // If the override gives nullopt, the path is read from /proc/self/exe instead.
    if (auto v = detail::executable_path_override()) return *v;
  }
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink does not add a terminator, and a result that fills the whole buffer may be cut off,
  // so an empty string is returned then.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Examples: join("/a//", "/b") gives "/a/b", join("/", "x") gives "/x", join("a", "/") gives "a",
// and join("/", "/") gives "/".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // The second part never restarts the path at the root: joining a name
  // from outside onto a folder stays inside that folder's path text.
  size_t end = a.find_last_not_of('/');
  std::string head = end == std::string::npos ? "" : a.substr(0, end + 1);
  size_t start = b.find_first_not_of('/');
  std::string tail = start == std::string::npos ? "" : b.substr(start);
  if (tail.empty()) return head.empty() ? "/" : head;
  return head + "/" + tail;
}

}  // namespace platform::folders
