#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "config/fields.h"
#include "config/yaml_scalar.h"
#include "platform/trusted_path.h"
#include "platform/safe_file.h"
#include "platform/sys_error.h"

namespace korvald::config {
namespace {

using platform::sys_error;

using detail::ResolvedScalar;
using detail::ScalarKind;

// The file decides what the administrator's service runs, so only one that
// no other account can have written or replaced is read.
platform::Result<std::string> read_whole(const std::string& path) { return platform::trust::read_trusted_file(path); }

int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

// Raised for faults that end decoding at once rather than being collected.
struct Abort {
  std::string message;
};

// Every mapping of the document, nested ones and those under unknown keys
// included, must name each key once. yaml-cpp keeps the last of two equal
// keys without a word, so this walk is ours.
class DuplicateKeyCheck {
 public:
  explicit DuplicateKeyCheck(std::vector<std::string>& errors) : errors_(errors) {}

  void walk(const YAML::Node& node) {
    // Aliases share nodes, so a small file can stand for a huge tree.
    if (++visited_ > kMaxVisits) throw Abort{"yaml: document contains excessive aliasing"};
    if (node.IsSequence()) {
      for (const auto& child : node) walk(child);
    } else if (node.IsMap()) {
      std::unordered_map<std::string, int> seen;
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (it->first.IsScalar()) {
          auto [pos, fresh] = seen.emplace(it->first.Scalar(), line_of(it->first));
          if (!fresh) {
            errors_.push_back("line " + std::to_string(line_of(it->first)) + ": mapping key \"" +
                              it->first.Scalar() + "\" already defined at line " + std::to_string(pos->second));
          }
        }
        walk(it->first);
        walk(it->second);
      }
    }
  }

 private:
  static constexpr long kMaxVisits = 100'000;
  std::vector<std::string>& errors_;
  long visited_ = 0;
};

// Decodes nodes into the configuration's members with the rules of the
// reference YAML decoder: null leaves a value (and a section) as it is but
// unsets a list or an optional entry; a list replaces the whole list; any
// type mismatch is recorded and fails the load.
class Decoder {
 public:
  std::vector<std::string> errors;

  template <class S>
  void section(const YAML::Node& node, S& out) {
    if (node.IsNull()) return;
    if (!node.IsMap()) return mismatch(node, detail::type_name<S>());
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      const YAML::Node value = it->second;
      auto field = [&](const char* yaml_key, const char*, auto& member, unsigned) {
        if (key == yaml_key) decode(value, member);
      };
      detail::describe(field, out);
    }
  }

  void decode(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) return mismatch(node, "string");
    out = node.Scalar();
  }

  void decode(const YAML::Node& node, int64_t& out) {
    if (node.IsNull()) return;
    ResolvedScalar r = node.IsScalar() ? detail::resolve(node) : ResolvedScalar{};
    if (node.IsScalar() && r.kind == ScalarKind::Int && r.fits) {
      out = r.integer;
    } else if (node.IsScalar() && r.kind == ScalarKind::Float && std::isfinite(r.number) &&
               r.number == std::trunc(r.number) && std::fabs(r.number) < 9.2e18) {
      // A whole number written as a float (1e3, 1380.0) is still that number;
      // a fraction is refused rather than cut.
      out = static_cast<int64_t>(r.number);
    } else if (r.kind != ScalarKind::Null) {
      mismatch(node, "int64");
    }
  }

  void decode(const YAML::Node& node, bool& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) return mismatch(node, "bool");
    ResolvedScalar r = detail::resolve(node);
    if (r.kind == ScalarKind::Bool) {
      out = r.boolean;
      return;
    }
    if (r.kind == ScalarKind::Null) return;
    if (r.kind == ScalarKind::Str) {
      // The YAML 1.1 words, still accepted where a bool is expected.
      static const char* kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static const char* kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
      for (const char* w : kTrue) {
        if (node.Scalar() == w) return void(out = true);
      }
      for (const char* w : kFalse) {
        if (node.Scalar() == w) return void(out = false);
      }
    }
    mismatch(node, "bool");
  }

  void decode(const YAML::Node& node, StringList& out) {
    if (node.IsNull()) return void(out.reset());
    if (!node.IsSequence()) return mismatch(node, "[]string");
    std::vector<std::string> items;
    for (const auto& child : node) {
      std::string item;
      decode(child, item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

  void decode(const YAML::Node& node, std::array<int64_t, 3>& out) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) return mismatch(node, "[3]int64");
    if (node.size() != out.size()) {
      throw Abort{"yaml: invalid array: want 3 elements but got " + std::to_string(node.size())};
    }
    for (size_t i = 0; i < out.size(); ++i) decode(node[i], out[i]);
  }

  void decode(const YAML::Node& node, DNSConfig& out) { section(node, out); }

  template <class Entry>
  void decode(const YAML::Node& node, std::optional<Entry>& out) {
    if (node.IsNull()) return void(out.reset());
    if (!node.IsMap()) return mismatch(node, detail::type_name<Entry>());
    if (!out) out.emplace();
    section(node, *out);
  }

  void decode(const YAML::Node& node, std::optional<std::vector<ServerEntry>>& out) {
    if (node.IsNull()) return void(out.reset());
    if (!node.IsSequence()) return mismatch(node, "[]config.ServerEntry");
    std::vector<ServerEntry> entries;
    for (const auto& child : node) {
      section(child, entries.emplace_back());
    }
    out = std::move(entries);
  }

  void mismatch(const YAML::Node& node, const std::string& type) {
    std::string value;
    if (node.IsScalar()) {
      value = node.Scalar();
      value = value.size() > 10 ? " `" + value.substr(0, 7) + "...`" : " `" + value + "`";
    }
    errors.push_back("line " + std::to_string(line_of(node)) + ": cannot unmarshal " + detail::short_tag(node) +
                     value + " into " + type);
  }
};

platform::Error unmarshal_errors(const std::vector<std::string>& errors) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors) text += "\n  " + e;
  return platform::Error(text);
}

}  // namespace

platform::Result<Config> Load(const std::string& path) {
  auto content = read_whole(path);
  if (!content) return content.error();
  Config config = Default();
  try {
    YAML::Node root = YAML::Load(*content);
    std::vector<std::string> errors;
    DuplicateKeyCheck(errors).walk(root);
    if (!errors.empty()) return unmarshal_errors(errors);
    Decoder decoder;
    decoder.section(root, config);
    if (!decoder.errors.empty()) return unmarshal_errors(decoder.errors);
  } catch (const Abort& a) {
    return platform::Error(a.message);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return platform::Error("yaml: " + e.msg);
    return platform::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  return config;
}

}  // namespace korvald::config
