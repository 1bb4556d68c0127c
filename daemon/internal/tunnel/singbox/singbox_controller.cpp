/*
 * Rewrites a caller's sing-box JSON configuration so that the engine's clash API controller
 * listens only on loopback, with a given secret and a fixed list of allowed origins.
 * controllerOrigins splits a comma-separated list set by the build. newControllerSecret hands off
 * to randomSecret. injectController parses the configuration and runs keepClientSettings, then
 * refuseLocalTargets (only when the policy asks for it), then guardLocalDestinations, before it
 * rewrites experimental.cache_file and experimental.clash_api and serializes the result. Members
 * are looked up through engineMember and engineKeyMatches, so a key is found under any spelling
 * the engine would accept.
 */
#include "tunnel/singbox/singbox_controller.h"

#include <string_view>

#include <fmt/format.h>

#include "tunnel/random_secret.h"
#include "tunnel/singbox/singbox_guard.h"
#include "tunnel/singbox/singbox_hardening.h"
#include "tunnel/singbox/singbox_json.h"

#ifndef KORVALD_CONTROLLER_ORIGINS
#error "KORVALD_CONTROLLER_ORIGINS (comma-separated web origins) must be set by the build"
#endif

namespace korvald::tunnel::singbox {
namespace {

using nlohmann::json;

// These are the clash_api settings that injectController writes itself. dropControllerKeys erases
// any spelling of them that the caller gave.
constexpr std::string_view kControllerKeys[] = {"external_controller", "secret", "access_control_allow_origin",
                                                "access_control_allow_private_network"};

// The controller settings the service sets, under their exact spellings:
// the caller's own, in any letter case, go first.
void dropControllerKeys(json& clash) {
  // Keys are gathered first and erased afterwards, because erasing while iterating would
  // invalidate `k`.
  std::vector<std::string> doomed;
  for (auto k = clash.begin(); k != clash.end(); ++k) {
    for (std::string_view name : kControllerKeys) {
      if (engineKeyMatches(k.key(), name)) doomed.push_back(k.key());
    }
  }
  for (const std::string& key : doomed) clash.erase(key);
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

platform::Result<std::string> newControllerSecret() { return randomSecret(); }

platform::Result<std::string> injectController(const logging::Logger& log, const std::string& config, int port,
                                               const std::string& secret, const EnginePolicy& policy) {
  auto parsed = readEngineJson(config);
  // Valid JSON that is not an object, such as an array, is turned into an error here so that it
  // takes the same failure path as unreadable text.
  if (parsed.ok() && !parsed->is_object()) parsed = platform::Error("not a JSON object");
  if (!parsed.ok()) {
    log.warn("failed to parse singbox config for clash API injection", {logging::err(parsed.error())});
    return platform::Error::wrap("configuration is not a readable JSON object", parsed.error());
  }
  json root = std::move(parsed.value());

  // The controller members are written only after these steps, so whatever they remove or rewrite
  // cannot undo the values set below.
  if (auto kept = keepClientSettings(log, root); !kept.ok()) return kept.error();
  if (policy.localTargetsRefused) {
    if (auto local = refuseLocalTargets(root, policy.ownAddresses); !local.ok()) return local.error();
  }
  if (auto guarded = guardLocalDestinations(log, root, policy.ownAddresses); !guarded.ok()) {
    return platform::Error::wrap("configuration is not one the engine reads", guarded.error());
  }

  // The members are found the way the engine finds them, so that the one it
  // reads is the one set here.
  json& experimental = engineMemberOrAdd(root, "experimental");
  // A non-object "experimental" is replaced here, because nlohmann's operator[] throws on a string
  // or an array.
  if (!experimental.is_object()) experimental = json::object();
  if (json* cache = engineMember(experimental, "cache_file")) {
    // cache_file survives only when the policy names a path and the caller's value is an object.
    // Otherwise it is erased through an iterator, because the stored key may be spelled
    // differently from "cache_file".
    if (policy.cacheFile.empty() || !cache->is_object()) {
      for (auto it = experimental.begin(); it != experimental.end(); ++it) {
        if (engineKeyMatches(it.key(), "cache_file")) {
          experimental.erase(it);
          break;
        }
      }
      log.warn("removed unsafe setting from caller configuration", {{"field", "experimental.cache_file"}});
    } else {
      (*cache)["path"] = policy.cacheFile;
    }
  }
  json& clash = engineMemberOrAdd(experimental, "clash_api");
  if (!clash.is_object()) clash = json::object();
  // Caller spellings in any letter case are removed, so the exact keys set below are the only ones
  // the engine can read.
  dropControllerKeys(clash);
  clash["external_controller"] = fmt::format("127.0.0.1:{}", port);
  clash["secret"] = secret;
  // An empty list means "any origin" to the engine, so there is always at
  // least one entry; a name under the reserved .invalid domain matches no page.
  json origins = json::array();
  // The policy's list is filtered again, because it need not come from controllerOrigins.
  for (const std::string& o : policy.controllerOrigins) {
    if (!o.empty() && o != "*") origins.push_back(o);
  }
  if (origins.empty()) origins.push_back("https://controller.invalid");
  clash["access_control_allow_origin"] = std::move(origins);
  // With this set to false, a preflight never grants private-network access.
  clash["access_control_allow_private_network"] = false;

  return writeEngineJson(root);
}

}  // namespace korvald::tunnel::singbox
