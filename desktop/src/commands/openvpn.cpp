/*
 * Keeps stored OpenVPN profiles in one folder and reads each profile's first "remote" directive.
 * OvpnManager holds a shared pointer to one Shared record with the folder path and a PoisonMutex,
 * so copies of a manager share one lock. Each public method takes that lock first and returns its
 * error if locking fails. Names are checked before any path is joined. Every read goes through
 * read_profile_file, and writes use write_file_safely with mode 0600. stored() builds the returned
 * record from a name and a path, parsing the remote pair from the file on disk.
 */
#include "openvpn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "platform/known_folders.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"
#include "poison_lock.h"
#include "text.h"

namespace quillon::commands {

// Shared by every copy of an OvpnManager, so the lock covers all of them.
struct OvpnManager::Shared {
  PoisonMutex mu;
  std::string profiles_dir;
};

namespace {

using platform::Error;
using platform::folders::join;

constexpr uint16_t kDefaultPort = 1194;

// Accepts one leading "+", then only digits. It stops as soon as the value passes 65535, so the
// uint32_t never overflows. "65536" fails on its last digit, while "00080" gives 80.
std::optional<uint16_t> parse_port(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The part of a file name after its last ".", where a name without one, or
// whose only "." is its first character, has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  // Without this check, rfind would find the dot at index 1 and ".." would get an empty extension.
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // A dot at index 0 means a name like ".ovpn" has no extension, so list_profiles skips it.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Trailing slashes are removed first, because filename() of "a/b/" is empty. A lone "/" is kept as
// it is.
std::string final_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return std::filesystem::path(path).filename().string();
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The stem ends at the first dot, so "Con.txt.ovpn" is checked as "CON". COM and LPT match only
// with one digit from 1 to 9, so "COM0" and "COM10" pass.
bool reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  // Windows ignores trailing blanks before the extension: "CON .txt" is CON.
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += ascii_upper(c);
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  for (auto device : kPlain) {
    if (upper == device) return true;
  }
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// The remote pair is read back from `path`, so it reflects the bytes that are on disk, not the
// caller's text.
OvpnStoredProfile stored(std::string filename, const std::string& path) {
  RemotePair remote = parse_remote(path);
  return OvpnStoredProfile{to_valid_utf8(filename), std::move(remote.host), remote.port, to_valid_utf8(path)};
}

}  // namespace

// Lines are split on "\n", and a trailing "\r" is dropped. The prefix test needs a literal blank
// after "remote", so "remote\tt 5" is skipped. A bare "remote " trims to "remote" and is skipped
// too. The first matching line returns at once.
RemotePair parse_remote_text(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.rfind("remote ", 0) != 0) continue;
    auto tokens = split_unicode_white_space(trimmed);
    RemotePair pair;
    if (tokens.size() > 1) pair.host = std::string(tokens[1]);
    // When there is no third token, port keeps RemotePair's default of 1194. An invalid token also
    // gives 1194.
    if (tokens.size() > 2) pair.port = parse_port(tokens[2]).value_or(kDefaultPort);
    return pair;
  }
  return RemotePair{};
}

RemotePair parse_remote(const std::string& path) {
  auto content = read_profile_file(path);
  // An unreadable file and a non-UTF-8 file both give the empty pair. Links are refused here,
  // because read_profile_file defaults to refusing them.
  if (!content || !is_valid_utf8(*content)) return RemotePair{};
  return parse_remote_text(*content);
}

platform::Result<std::string> read_profile_file(const std::string& path, Links links) {
  // With O_NONBLOCK, opening a FIFO that has no writer does not wait. With O_NOFOLLOW, the open
  // fails with ELOOP when the last path component is a link.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
  platform::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd && errno == ELOOP && links == Links::refuse) return Error("it is a link, which is not followed");
  if (!fd) return Error(os_error_text(errno));
  struct stat st {};
  // fstat checks the file that was actually opened, not a path whose target could change between a
  // check and the open.
  if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error("it is not a regular file");
  const Error too_large("it is larger than " + std::to_string(kMaxProfileBytes) + " bytes");
  // The size is checked before reading, and again in the loop below.
  if (static_cast<uint64_t>(st.st_size) > kMaxProfileBytes) return too_large;
  std::string out;
  char buf[65536];
  for (;;) {
    // A read that a signal interrupts is repeated instead of being treated as a failure.
    ssize_t n = platform::retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return Error(os_error_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (out.size() > kMaxProfileBytes) return too_large;
  }
  return out;
}

// The first rule that matches gives the reason. ".." anywhere in the name refuses it, so "a..ovpn"
// fails. The NUL byte falls under the control-character test, being below 0x20.
platform::Status check_plain_name(std::string_view name) {
  const char* reason = nullptr;
  if (name.empty()) {
    reason = "it is empty";
  } else if (name == "." || name.find("..") != std::string_view::npos) {
    reason = "it must not hold \"..\" or be \".\"";
  } else if (name.find_first_of("/\\:") != std::string_view::npos) {
    reason = "it must not hold \"/\", \"\\\" or \":\"";
  } else if (std::any_of(name.begin(), name.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    reason = "it must not hold control characters";
  } else if (reserved_device_name(name)) {
    reason = "it is a reserved device name";
  }
  if (reason == nullptr) return {};
  return Error(std::string("Profile name must be a plain file name: ") + reason);
}

std::string default_profiles_dir() {
  if (auto home = platform::folders::home()) return join(join(*home, ".quillon"), "profiles");
  return join(join(platform::folders::temp_dir(), "quillon"), "profiles");
}

OvpnManager::OvpnManager(std::string profiles_dir) : shared_(std::make_shared<Shared>()) {
  std::error_code ec;
  // The error_code overload keeps a failure from throwing. Later calls then report the problem
  // themselves, for example as "Cannot read profiles dir".
  std::filesystem::create_directories(profiles_dir, ec);
  shared_->profiles_dir = std::move(profiles_dir);
}

const std::string& OvpnManager::profiles_dir() const { return shared_->profiles_dir; }

platform::Result<OvpnStoredProfile> OvpnManager::save_profile(std::string_view filename,
                                                             std::string_view content) const {
  auto guard = shared_->mu.lock();
  if (!guard) return guard.error();
  // The suffix test is case-sensitive and comes before the name check, so "work.OVPN" gets this
  // message.
  if (filename.size() < 5 || filename.substr(filename.size() - 5) != ".ovpn") {
    return Error("Filename must end with .ovpn");
  }
  if (auto plain = check_plain_name(filename); !plain) return plain.error();
  // The name has passed check_plain_name, so the joined path names an entry directly inside the
  // folder.
  std::string path = join(shared_->profiles_dir, std::string(filename));
  // Replaced through a temporary file, so a failed save never leaves half a
  // profile; owner-only, since profiles may carry keys.
  auto written = platform::write_file_safely(path, content, {0600, true});
  if (!written) return Error("Failed to write profile: " + written.error().message());
  return stored(std::string(filename), path);
}

platform::Result<std::vector<OvpnStoredProfile>> OvpnManager::list_profiles() const {
  auto guard = shared_->mu.lock();
  if (!guard) return guard.error();
  DIR* dir = ::opendir(shared_->profiles_dir.c_str());
  if (dir == nullptr) return Error("Cannot read profiles dir: " + os_error_text(errno));
  std::vector<OvpnStoredProfile> out;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The extension must be exactly "ovpn" in this letter case. A folder named "x.ovpn" is listed
    // too, and its unreadable content gives an empty remote pair.
    if (extension_of(name) != std::optional<std::string_view>("ovpn")) continue;
    out.push_back(stored(std::string(name), join(shared_->profiles_dir, std::string(name))));
  }
  ::closedir(dir);
  return out;
}

platform::Result<OvpnStoredProfile> OvpnManager::import_profile(const std::string& source) const {
  auto guard = shared_->mu.lock();
  if (!guard) return guard.error();
  struct stat st {};
  // stat follows links, so a link that points at an existing file passes this test.
  if (::stat(source.c_str(), &st) != 0) return Error("Source file not found: " + source);
  std::string name = final_component(source);
  if (extension_of(name) != std::optional<std::string_view>("ovpn")) {
    return Error("File must have .ovpn extension");
  }
  if (auto plain = check_plain_name(name); !plain) return plain.error();
  // Links are followed for a source the user picked. The target's bytes are copied, so the stored
  // profile is a regular file.
  auto content = read_profile_file(source, Links::follow);
  if (!content) return Error("Failed to copy profile: " + content.error().message());
  std::string target = join(shared_->profiles_dir, name);
  auto written = platform::write_file_safely(target, *content, {0600, true});
  if (!written) return Error("Failed to copy profile: " + written.error().message());
  return stored(name, target);
}

platform::Result<std::string> OvpnManager::profile_path(std::string_view name) const {
  auto guard = shared_->mu.lock();
  if (!guard) return guard.error();
  // Only the name is checked here; whether the file exists is left to the caller.
  if (auto plain = check_plain_name(name); !plain) return plain.error();
  return join(shared_->profiles_dir, std::string(name));
}

}  // namespace quillon::commands
