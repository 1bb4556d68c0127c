#pragma once
// The permission set: which framework and plugin operations ("plugin:NAME|op")
// the pages of which windows and origins may call. The application's own
// commands are not subject to it.
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.h"
#include "platform/result.h"

namespace quillon::shell {

class PermissionSet {
 public:
  /// Which origins a set grants: a release build only `origins`, a
  /// development build `development_origins` too.
  enum class Build { release, development };

  /// Reads a set of the shape of desktop/ui/capabilities/main.json:
  /// identifier, windows, origins, optional development_origins, allow and
  /// deny (plugin to operations) and shell_open.pattern (an ECMAScript
  /// regular expression).
  static platform::Result<PermissionSet> parse(std::string_view json_text, Build build = Build::release);

  /// Granted when the operation is not denied, is allowed, and the calling
  /// window's label and the calling page's origin are ones the grants hold
  /// for. A refusal names the command and why.
  framework::PermissionDecision check(const framework::PermissionRequest& request) const;

  const std::string& identifier() const { return identifier_; }
  /// Every granted key "plugin:NAME|op", sorted.
  std::vector<std::string> granted_keys() const;
  /// The addresses the shell's open accepts.
  const std::regex& shell_open_rule() const { return shell_open_rule_; }

 private:
  std::string identifier_;
  std::set<std::string, std::less<>> windows_;
  std::set<std::string, std::less<>> origins_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> allow_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> deny_;
  std::regex shell_open_rule_;
};

/// The main window's set as the build embedded it.
std::string_view main_permission_set_json();

/// Whether this is a development build (the build setting
/// QUILLON_DEVELOPMENT_BUILD); a release build is not.
PermissionSet::Build permission_set_build();

/// The embedded set for this build, read once; an error when the embedded
/// text is not a valid set.
platform::Result<std::shared_ptr<const PermissionSet>> main_permission_set();

}  // namespace quillon::shell
