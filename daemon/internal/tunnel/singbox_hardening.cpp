#include "tunnel/singbox_hardening.h"

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "tunnel/singbox_json.h"

namespace korvald::tunnel {
namespace {

using nlohmann::json;

// A rule is a path of member names ("[]" stands for every entry of a list)
// ending in the member to remove; `keep` may spare a member that is safe.
struct Rule {
  std::vector<std::string_view> path;
  std::function<bool(const json&)> keep;
};

// Every member of `object` whose name the engine reads as `name`.
std::vector<std::string> matchingKeys(const json& object, std::string_view name) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (engineKeyMatches(it.key(), name)) keys.push_back(it.key());
  }
  return keys;
}

class Remover {
 public:
  Remover(const logging::Logger& log) : log_(log) {}

  void apply(json& node, const Rule& rule, size_t step, const std::string& name) {
    std::string_view segment = rule.path[step];
    if (segment == "[]") {
      if (!node.is_array()) return;
      for (size_t i = 0; i < node.size(); ++i) {
        apply(node[i], rule, step + 1, name + "[" + std::to_string(i) + "]");
      }
      return;
    }
    std::string field = name.empty() ? std::string(segment) : name + "." + std::string(segment);
    for (const std::string& key : matchingKeys(node, segment)) {
      if (step + 1 < rule.path.size()) {
        apply(node[key], rule, step + 1, field);
      } else if (!rule.keep || !rule.keep(node[key])) {
        node.erase(key);
        log_.warn("removed unsafe setting from caller configuration", {{"field", field}});
        ++removed_;
      }
    }
  }

  int removed() const { return removed_; }

 private:
  const logging::Logger& log_;
  int removed_ = 0;
};

// A cache file stays when every path it names lies in the service's folder,
// or when it names none and is off (an enabled one without a path would be
// created in the engine's working folder).
bool safeCacheFile(const json& cache, const std::string& serviceFolder) {
  if (!cache.is_object()) return false;
  std::vector<std::string> paths = matchingKeys(cache, "path");
  if (!paths.empty()) {
    for (const std::string& key : paths) {
      const json& p = cache[key];
      if (!p.is_string() || !isInsideFolder(p.get<std::string>(), serviceFolder)) return false;
    }
    return true;
  }
  for (const std::string& key : matchingKeys(cache, "enabled")) {
    if (cache[key] != json(false)) return false;
  }
  return true;
}

std::vector<Rule> rules(const std::string& serviceFolder) {
  // Writes a log file wherever it names.
  std::vector<Rule> r{{{"log", "output"}, {}}};
  r.push_back({{"experimental", "cache_file"},
               [serviceFolder](const json& cache) { return safeCacheFile(cache, serviceFolder); }});
  // The controller would serve a folder's files as a web page, after
  // downloading and unpacking an archive into it; the old cache_file is a path.
  for (std::string_view key : {"external_ui", "external_ui_download_url", "external_ui_download_detour", "cache_file"}) {
    r.push_back({{"experimental", "clash_api", key}, {}});
  }
  // The Go profiler over HTTP on any address.
  r.push_back({{"experimental", "debug", "listen"}, {}});
  // The tor outbound starts a program of the caller's choosing and writes
  // its data folder; extra arguments and torrc lines can name more files.
  for (std::string_view key : {"executable_path", "extra_args", "data_directory", "torrc"}) {
    r.push_back({{"outbounds", "[]", key}, {}});
  }
  // The tailscale endpoint keeps its state in a folder.
  r.push_back({{"endpoints", "[]", "state_directory"}, {}});
  // A hysteria2 inbound's masquerade serves a local folder or another site.
  r.push_back({{"inbounds", "[]", "masquerade"}, {}});
  // ACME fetches certificates and stores them in a data folder.
  r.push_back({{"inbounds", "[]", "tls", "acme"}, {}});
  // The DERP service writes its key file, the ssm-api service its cache.
  r.push_back({{"services", "[]", "config_path"}, {}});
  r.push_back({{"services", "[]", "cache_path"}, {}});
  return r;
}

}  // namespace

int removeUnsafeFields(const logging::Logger& log, nlohmann::json& config, const std::string& serviceFolder) {
  Remover remover(log);
  for (const Rule& rule : rules(serviceFolder)) remover.apply(config, rule, 0, "");
  return remover.removed();
}

bool isInsideFolder(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  if (path.find('\0') != std::string::npos) return false;
  fs::path p(path);
  fs::path f(folder);
  if (!p.is_absolute() || !f.is_absolute()) return false;
  fs::path rel = p.lexically_normal().lexically_relative(f.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace korvald::tunnel
