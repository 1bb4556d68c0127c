#include "tunnel/singbox_controller.h"

#include <string_view>

#include <fmt/format.h>

#include "tunnel/singbox_hardening.h"
#include "tunnel/singbox_json.h"

#ifndef KORVALD_CONTROLLER_ORIGINS
#error "KORVALD_CONTROLLER_ORIGINS (comma-separated web origins) must be set by the build"
#endif

namespace korvald::tunnel {
namespace {

using nlohmann::json;

constexpr std::string_view kControllerKeys[] = {"external_controller", "access_control_allow_origin",
                                                "access_control_allow_private_network"};

// The engine merges members whose names differ only in letter case into one
// setting, so a differently spelt controller key would override the
// service's own; only the exact spellings set below may stay.
void dropControllerSpellings(json& root) {
  for (auto e = root.begin(); e != root.end(); ++e) {
    if (!engineKeyMatches(e.key(), "experimental") || !e->is_object()) continue;
    for (auto c = e->begin(); c != e->end(); ++c) {
      if (!engineKeyMatches(c.key(), "clash_api") || !c->is_object()) continue;
      std::vector<std::string> doomed;
      for (auto k = c->begin(); k != c->end(); ++k) {
        for (std::string_view name : kControllerKeys) {
          if (engineKeyMatches(k.key(), name)) doomed.push_back(k.key());
        }
      }
      for (const std::string& key : doomed) c->erase(key);
    }
  }
}

}  // namespace

std::vector<std::string> controllerOrigins() {
  std::vector<std::string> origins;
  std::string_view all = KORVALD_CONTROLLER_ORIGINS;
  while (!all.empty()) {
    size_t comma = all.find(',');
    std::string_view one = all.substr(0, comma);
    if (!one.empty() && one != "*") origins.emplace_back(one);
    all = comma == std::string_view::npos ? std::string_view{} : all.substr(comma + 1);
  }
  return origins;
}

platform::Result<std::string> injectController(const logging::Logger& log, const std::string& config, int port,
                                               const EnginePolicy& policy) {
  auto parsed = readEngineJson(config);
  if (parsed.ok() && !parsed->is_object()) parsed = platform::Error("not a JSON object");
  if (!parsed.ok()) {
    log.warn("failed to parse singbox config for clash API injection", {logging::err(parsed.error())});
    return platform::Error::wrap("configuration is not a readable JSON object", parsed.error());
  }
  json root = std::move(parsed.value());

  removeUnsafeFields(log, root, policy.serviceFolder);
  dropControllerSpellings(root);

  json& experimental = root["experimental"];
  if (!experimental.is_object()) experimental = json::object();
  json& clash = experimental["clash_api"];
  if (!clash.is_object()) clash = json::object();
  clash["external_controller"] = fmt::format("127.0.0.1:{}", port);
  // An empty list means "any origin" to the engine, so there is always at
  // least one entry; a name under the reserved .invalid domain matches no page.
  json origins = json::array();
  for (const std::string& o : policy.controllerOrigins) {
    if (!o.empty() && o != "*") origins.push_back(o);
  }
  if (origins.empty()) origins.push_back("https://controller.invalid");
  clash["access_control_allow_origin"] = std::move(origins);
  clash["access_control_allow_private_network"] = false;

  return writeEngineJson(root);
}

}  // namespace korvald::tunnel
