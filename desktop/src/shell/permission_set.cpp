/*
 * Reads a permission set from JSON text and answers permission requests from it. parse checks each
 * field through read_texts and read_operations, returns the first failure wrapped with "read
 * permission set", and fills the members only after every list has been read. check and
 * granted_keys then consult the allow and deny maps through listed. main_permission_set parses the
 * embedded text once and returns that same result, success or error, on every call.
 */
#include "permission_set.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quillon::shell {
namespace {

using Json = nlohmann::json;
using platform::Error;

using OperationMap = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Looks up `key` in the object and gathers its strings into a sorted set, so duplicates collapse:
// ["main", "main"] gives one entry. A missing key, a value that is not a list, or any item that is
// not a string all give the same error text.
platform::Result<std::set<std::string, std::less<>>> read_texts(const Json& set, const char* key) {
  auto it = set.find(key);
  if (it == set.end() || !it->is_array()) return Error(std::string("`") + key + "` must be a list of texts");
  std::set<std::string, std::less<>> texts;
  for (const auto& item : *it) {
    if (!item.is_string()) return Error(std::string("`") + key + "` must be a list of texts");
    texts.insert(item.get<std::string>());
  }
  return texts;
}

// Each member of the object must itself be a list of texts. Its list is read again through
// read_texts with the plugin name as the key, and that error is replaced by one naming
// `key.plugin`. An empty object gives an empty map, which grants or denies nothing.
platform::Result<OperationMap> read_operations(const Json& set, const char* key) {
  auto it = set.find(key);
  if (it == set.end() || !it->is_object()) return Error(std::string("`") + key + "` must be an object");
  OperationMap map;
  for (const auto& [plugin, ops] : it->items()) {
    auto texts = read_texts(*it, plugin.c_str());
    if (!texts) return Error(std::string("`") + key + "." + plugin + "` must be a list of texts");
    map.emplace(plugin, std::move(*texts));
  }
  return map;
}

// True only when the plugin has an entry and that entry's set holds the operation. std::less<>
// lets both lookups take string_views without building strings.
bool listed(const OperationMap& map, std::string_view plugin, std::string_view op) {
  auto it = map.find(plugin);
  return it != map.end() && it->second.count(op) > 0;
}

}  // namespace

platform::Result<PermissionSet> PermissionSet::parse(std::string_view json_text, Build build) {
  // With exceptions turned off, malformed JSON yields a discarded value instead of throwing, and
  // that value fails the is_object test below.
  auto set = Json::parse(json_text, nullptr, false);
  if (!set.is_object()) return Error("read permission set: not a JSON object");
  PermissionSet parsed;
  auto wrap = [](const Error& e) { return Error::wrap("read permission set", e); };
  if (!set.contains("identifier") || !set["identifier"].is_string()) return wrap(Error("`identifier` must be a text"));
  parsed.identifier_ = set["identifier"];
  auto windows = read_texts(set, "windows");
  if (!windows) return wrap(windows.error());
  auto origins = read_texts(set, "origins");
  if (!origins) return wrap(origins.error());
  if (set.contains("development_origins")) {
    auto development = read_texts(set, "development_origins");
    if (!development) return wrap(development.error());
    // merge moves the development origins into the release ones. In a release build, a development
    // list that is present is still checked and then dropped.
    if (build == Build::development) origins->merge(*development);
  }
  auto allow = read_operations(set, "allow");
  if (!allow) return wrap(allow.error());
  auto deny = read_operations(set, "deny");
  if (!deny) return wrap(deny.error());
  parsed.windows_ = std::move(*windows);
  parsed.origins_ = std::move(*origins);
  parsed.allow_ = std::move(*allow);
  parsed.deny_ = std::move(*deny);
  // shell_open is required. Whether it is missing, is not an object, or lacks a string pattern,
  // the result is the one error below.
  const Json* pattern = set.contains("shell_open") ? &set["shell_open"] : nullptr;
  if (!pattern || !pattern->is_object() || !pattern->contains("pattern") || !(*pattern)["pattern"].is_string()) {
    return wrap(Error("`shell_open.pattern` must be a text"));
  }
  try {
    // An invalid pattern throws regex_error here at construction, so a bad pattern fails parse and
    // not a later match.
    parsed.shell_open_rule_ = std::regex((*pattern)["pattern"].get<std::string>(), std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return wrap(Error(std::string("`shell_open.pattern` is not a regular expression: ") + e.what()));
  }
  return parsed;
}

framework::PermissionDecision PermissionSet::check(const framework::PermissionRequest& request) const {
  using framework::PermissionDecision;
  const std::string& command = request.command;
  // Deny is checked before allow, so an operation listed in both is refused with the "denied"
  // reason.
  if (listed(deny_, request.plugin, request.operation)) {
    return PermissionDecision::refuse(command + " not allowed: denied by the permission set");
  }
  if (!listed(allow_, request.plugin, request.operation)) {
    return PermissionDecision::refuse(command + " not allowed: not granted by the permission set");
  }
  // The window label and the origin must each be in their sets. If either one is missing, the
  // request is refused and the message names both.
  if (!windows_.count(request.window_label) || !origins_.count(request.origin)) {
    return PermissionDecision::refuse(command + " not allowed on window `" + request.window_label + "` at origin " +
                                      request.origin);
  }
  return PermissionDecision::grant();
}

std::vector<std::string> PermissionSet::granted_keys() const {
  std::vector<std::string> keys;
  for (const auto& [plugin, ops] : allow_) {
    for (const auto& op : ops) {
      // Each allowed pair that is not also denied becomes a key. For example, allow {shell: [open,
      // x]} with deny {shell: [x]} yields only "plugin:shell|open". The keys are then sorted as
      // whole strings.
      if (!listed(deny_, plugin, op)) keys.push_back("plugin:" + plugin + "|" + op);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

platform::Result<std::shared_ptr<const PermissionSet>> main_permission_set() {
  // This is a function-local static, so the lambda runs on the first call only, and C++ makes that
  // initialisation thread-safe. Later calls copy the stored Result and share the one
  // PermissionSet.
  static const auto parsed = [] () -> platform::Result<std::shared_ptr<const PermissionSet>> {
    auto set = PermissionSet::parse(main_permission_set_json(), permission_set_build());
    // A parse failure is stored as well, so every later call returns the same error without
    // parsing again.
    if (!set) return set.error();
    return std::make_shared<const PermissionSet>(std::move(*set));
  }();
  return parsed;
}

}  // namespace quillon::shell
