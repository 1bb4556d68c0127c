/*
 * Writes a configuration back as YAML. Save first creates the file's missing folders. Encoder then
 * walks the same member lists as decoding, emitting a block map per section and skipping
 * omit-empty members that are empty. Save checks the emitter's state, appends a final newline, and
 * hands the text to write_file_safely with mode 0600.
 */
#include <sys/stat.h>

#include <cerrno>

#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "config/fields.h"
#include "config/yaml_scalar.h"
#include "platform/safe_file.h"
#include "platform/sys_error.h"

namespace korvald::config {
namespace {

using platform::sys_error;

class Encoder {
 public:
  YAML::Emitter out;

  template <class S>
  void section(const S& s) {
    out << YAML::BeginMap;
    auto field = [&](const char* key, const char*, const auto& value, unsigned flags) {
      // kOmitEmpty members are skipped entirely, key included, so the file never shows them as
      // empty or null.
      if ((flags & detail::kOmitEmpty) && is_empty(value)) return;
      out << YAML::Key << key << YAML::Value;
      encode(value);
    };
    detail::describe(field, s);
    out << YAML::EndMap;
  }

  void encode(const std::string& v) {
    // A text that would read back as null, a bool or a number is quoted.
    if (detail::resolve_plain(v).kind != detail::ScalarKind::Str) out << YAML::DoubleQuoted;
    out << v;
  }
  void encode(int64_t v) { out << v; }
  // TrueFalseBool writes true and false, which the decoder reads back as bools.
  void encode(bool v) { out << YAML::TrueFalseBool << v; }
  void encode(const std::array<int64_t, 3>& v) {
    out << YAML::Flow << YAML::BeginSeq << v[0] << v[1] << v[2] << YAML::EndSeq;
  }
  void encode(const StringList& v) {
    // An unset or empty list is written in flow style, as a bracket pair on the key's own line.
    if (!v || v->empty()) {
      out << YAML::Flow;
    }
    out << YAML::BeginSeq;
    for (const auto& s : v.value_or(std::vector<std::string>{})) encode(s);
    out << YAML::EndSeq;
  }
  void encode(const DNSConfig& v) { section(v); }
  template <class Entry>
  void encode(const std::optional<Entry>& v) {
    if (v) {
      section(*v);
    } else {
      out << YAML::Null;
    }
  }
  void encode(const std::optional<std::vector<ServerEntry>>& v) {
    // An unset server list is written the same way as an empty one.
    if (!v || v->empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    if (v) {
      for (const auto& entry : *v) section(entry);
    }
    out << YAML::EndSeq;
  }

 private:
  static bool is_empty(const std::string& v) { return v.empty(); }
  static bool is_empty(const StringList& v) { return !v || v->empty(); }
  template <class Entry>
  static bool is_empty(const std::optional<Entry>& v) {
    return !v.has_value();
  }
  template <class T>
  static bool is_empty(const T&) {
    return false;
  }
};

// Creates `folder` and its missing parents with mode 0755 (whatever the umask).
platform::Status make_folders(const std::string& folder) {
  if (folder.empty()) return {};
  std::vector<std::string> missing;
  std::string current = folder;
  struct stat st{};
  // Climbs toward the root until a path exists. For "/a/b/c" with only "/a" present, "/a/b/c" and
  // "/a/b" are collected and "/a" stops the loop.
  while (!current.empty() && stat(current.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return sys_error("stat " + current, errno);
    missing.push_back(current);
    size_t slash = current.find_last_of('/');
    // Stops at the root's child or at a relative path's first part. Earlier, find_last_not_of
    // folds repeated slashes, so "/a//b" climbs to "/a".
    if (slash == std::string::npos || slash == 0) break;
    current = current.substr(0, current.find_last_not_of('/', slash) + 1);
  }
  // Creates folders from the shallowest down, since mkdir needs each parent to exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0755) != 0) {
      // A folder that appeared since stat is used as it is, without changing its mode.
      if (errno == EEXIST) continue;
      return sys_error("mkdir " + *it, errno);
    }
    // mkdir's 0755 is narrowed by the umask, so chmod sets the mode exactly.
    if (chmod(it->c_str(), 0755) != 0) return sys_error("chmod " + *it, errno);
  }
  return {};
}

}  // namespace

platform::Status Save(const Config& config, const std::string& path) {
  size_t slash = path.find_last_of('/');
  // A path with no slash, or only a leading one, needs no folders created.
  if (slash != std::string::npos && slash > 0) {
    if (auto made = make_folders(path.substr(0, slash)); !made) return made;
  }
  Encoder encoder;
  encoder.section(config);
  if (!encoder.out.good()) return platform::Error("encode config: " + encoder.out.GetLastError());
  // The emitter's text has no trailing newline, so one is added.
  std::string text = std::string(encoder.out.c_str()) + "\n";
  // Owner-only: the server entries may hold private keys and passwords.
  return platform::write_file_safely(path, text, {.mode = 0600});
}

}  // namespace korvald::config
