/*
 * Holds the table of connection commands the pages can call, along with the code that checks and
 * runs them. Each CommandSpec pairs a name with its expected argument keys and kinds, the manager
 * it needs if any, and a body that turns the JSON args into a typed call and its result back into
 * JSON. invoke looks a command up by exact name, check_args validates every declared argument and
 * the required manager, and only then does the body run, so bodies read their keys without
 * checking again. The table is built once on first use and then shared.
 */
#include "command_table.h"

#include "ovpn_commands.h"
#include "singbox_commands.h"
#include "vpn.h"

namespace quillon::commands {
namespace {

using platform::Error;
using platform::Result;

// Gives the expected-type phrase used in argument errors. The final return covers values outside
// the enum.
std::string expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::OptionalText: return "a string or null";
    case ArgKind::OptionalTextList: return "a list of strings or null";
    case ArgKind::Boolean: return "a boolean";
  }
  return "";
}

// Decides whether a present value has the declared kind. Null fits only the optional kinds, and a
// text list must hold only strings, so an empty array fits.
bool fits(ArgKind kind, const Json& value) {
  switch (kind) {
    case ArgKind::Text: return value.is_string();
    case ArgKind::OptionalText: return value.is_null() || value.is_string();
    case ArgKind::OptionalTextList:
      if (value.is_null()) return true;
      if (!value.is_array()) return false;
      for (const auto& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgKind::Boolean: return value.is_boolean();
  }
  return false;
}

// Optional kinds may be left out entirely, and check_args skips them when they are missing.
bool optional_kind(ArgKind kind) { return kind == ArgKind::OptionalText || kind == ArgKind::OptionalTextList; }

// Uses at, so it relies on check_args having already confirmed that the key is present and holds a
// string.
std::string text(const Json& args, const char* key) { return args.at(key).get<std::string>(); }

// An absent key and an explicit null both give nullopt.
std::optional<std::string> optional_text(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<std::string>> optional_text_list(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::vector<std::string>>();
}

// Adapts a typed body result to the table's JSON answer.
template <class T>
Result<Json> answer(const Result<T>& result) {
  if (!result) return result.error();
  return to_json(*result);
}

const SingBoxManager& singbox(const CommandContext& c) { return *c.singbox; }
const OvpnManager& ovpn(const CommandContext& c) { return *c.ovpn; }
// Falls back to the shared Runtime when the context carries none. singbox and ovpn, by contrast,
// dereference their pointers and rely on check_args having refused a null manager.
Runtime& runtime(const CommandContext& c) { return c.runtime ? *c.runtime : Runtime::shared(); }

std::vector<CommandSpec> build_table() {
  using K = ArgKind;
  using M = ManagedKind;
  std::vector<CommandSpec> t;
  // Generic road.
  t.push_back({"vpn_status", {}, M::None, "", [](const Json&, const CommandContext&) { return answer(vpn_status()); }});
  // managed names the manager the command needs, and managed_key is the key named in the error
  // when that manager is missing; here the key is singboxManager.
  t.push_back({"vpn_connect", {{"serverId", K::Text}, {"protocol", K::OptionalText}}, M::SingBox, "singboxManager",
               [](const Json& a, const CommandContext& c) {
                 return answer(vpn_connect(text(a, "serverId"), optional_text(a, "protocol"), singbox(c)));
               }});
  t.push_back({"vpn_disconnect", {}, M::None, "",
               [](const Json&, const CommandContext&) { return answer(vpn_disconnect()); }});
  t.push_back({"vpn_list_servers", {}, M::None, "",
               [](const Json&, const CommandContext&) -> Result<Json> { return to_json(vpn_list_servers()); }});
  // Both lists are optional, so either may be omitted or null.
  t.push_back({"vpn_ping_servers", {{"serverIds", K::OptionalTextList}, {"addresses", K::OptionalTextList}}, M::None, "",
               [](const Json& a, const CommandContext&) {
                 return answer(vpn_ping_servers(optional_text_list(a, "serverIds"), optional_text_list(a, "addresses")));
               }});
  // OpenVPN road.
  t.push_back({"ovpn_status", {}, M::Ovpn, "manager",
               [](const Json&, const CommandContext&) { return answer(ovpn_status()); }});
  t.push_back({"ovpn_connect",
               {{"profileName", K::Text}, {"username", K::OptionalText}, {"password", K::OptionalText}},
               M::Ovpn, "manager", [](const Json& a, const CommandContext& c) {
                 return answer(ovpn_connect(text(a, "profileName"), optional_text(a, "username"),
                                            optional_text(a, "password"), ovpn(c)));
               }});
  t.push_back({"ovpn_disconnect", {}, M::Ovpn, "manager",
               [](const Json&, const CommandContext&) { return answer(ovpn_disconnect()); }});
  t.push_back({"ovpn_save_profile", {{"filename", K::Text}, {"content", K::Text}}, M::Ovpn, "manager",
               [](const Json& a, const CommandContext& c) {
                 return answer(ovpn_save_profile(text(a, "filename"), text(a, "content"), ovpn(c), runtime(c)));
               }});
  t.push_back({"ovpn_list_profiles", {}, M::Ovpn, "manager",
               [](const Json&, const CommandContext& c) { return answer(ovpn_list_profiles(ovpn(c), runtime(c))); }});
  t.push_back({"ovpn_import_profile", {{"sourcePath", K::Text}}, M::Ovpn, "manager",
               [](const Json& a, const CommandContext& c) {
                 return answer(ovpn_import_profile(text(a, "sourcePath"), ovpn(c), runtime(c)));
               }});
  // The elevation-password commands keep nothing: the service does the
  // privileged work, and the password is dropped unread.
  t.push_back({"ovpn_set_sudo_password", {{"password", K::Text}}, M::Ovpn, "manager",
               [](const Json&, const CommandContext&) -> Result<Json> { return Json(nullptr); }});
  t.push_back({"ovpn_clear_sudo_password", {}, M::Ovpn, "manager",
               [](const Json&, const CommandContext&) -> Result<Json> { return Json(nullptr); }});
  // sing-box road.
  t.push_back({"singbox_status", {}, M::SingBox, "manager",
               [](const Json&, const CommandContext&) { return answer(singbox_status()); }});
  t.push_back({"singbox_connect",
               {{"configJson", K::Text}, {"protocol", K::OptionalText}, {"vpnMode", K::OptionalText}}, M::SingBox,
               "manager", [](const Json& a, const CommandContext& c) {
                 return answer(singbox_connect(text(a, "configJson"), optional_text(a, "protocol"),
                                               optional_text(a, "vpnMode"), singbox(c)));
               }});
  t.push_back({"singbox_disconnect", {}, M::SingBox, "manager",
               [](const Json&, const CommandContext&) { return answer(singbox_disconnect()); }});
  // These two bodies build their JSON directly from the manager's return values instead of going
  // through answer.
  t.push_back({"singbox_binary_path", {}, M::SingBox, "manager",
               [](const Json&, const CommandContext& c) -> Result<Json> { return Json(singbox(c).binary_path()); }});
  t.push_back({"singbox_is_installed", {}, M::SingBox, "manager",
               [](const Json&, const CommandContext& c) -> Result<Json> { return Json(singbox(c).is_installed()); }});
  t.push_back({"singbox_traffic_stats", {}, M::SingBox, "manager",
               [](const Json&, const CommandContext&) { return answer(singbox_traffic_stats()); }});
  t.push_back({"singbox_set_sudo_password", {{"password", K::Text}}, M::SingBox, "manager",
               [](const Json&, const CommandContext&) -> Result<Json> { return Json(nullptr); }});
  t.push_back({"singbox_clear_sudo_password", {}, M::SingBox, "manager",
               [](const Json&, const CommandContext&) -> Result<Json> { return Json(nullptr); }});
  return t;
}

}  // namespace

const std::vector<CommandSpec>& connection_commands() {
  // Built on the first call, when the function-local static is initialised, which is thread-safe.
  // Being const, the table cannot change afterwards.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Linear search by exact, case-sensitive name. It returns null when the name is absent, and the
// first match wins if a name repeats.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name) {
  for (const auto& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

platform::Status check_args(const CommandSpec& command, const Json& args, const CommandContext& context) {
  // Builds the error text the pages see. For example, a number passed for serverId gives: invalid
  // args `serverId` for command `vpn_connect`: invalid type: number, expected a string.
  auto invalid = [&](std::string_view key, const std::string& reason) {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command.name) + "`: " + reason);
  };
  static const Json kEmpty = Json::object();
  // Null args are treated as an empty object, so a command whose args are all optional accepts
  // null, while a command with a required arg reports that key as missing.
  const Json& object = args.is_null() ? kEmpty : args;
  for (const auto& arg : command.args) {
    // The object check runs only inside the loop, so commands that declare no arguments never look
    // at args at all.
    if (!object.is_object()) {
      return invalid(arg.key, "invalid type: " + std::string(object.type_name()) + ", expected an object");
    }
    auto it = object.find(std::string(arg.key));
    if (it == object.end()) {
      if (optional_kind(arg.kind)) continue;
      // The message repeats the command name, e.g. command vpn_connect missing required key
      // serverId.
      return invalid(arg.key, "command " + std::string(command.name) + " missing required key " + std::string(arg.key));
    }
    if (!fits(arg.kind, *it)) {
      return invalid(arg.key, "invalid type: " + std::string(it->type_name()) + ", expected " + expected_text(arg.kind));
    }
  }
  // The manager check runs only after every argument passes, so an argument error is reported
  // first.
  bool missing = (command.managed == ManagedKind::SingBox && context.singbox == nullptr) ||
                 (command.managed == ManagedKind::Ovpn && context.ovpn == nullptr);
  if (missing) {
    const char* type = command.managed == ManagedKind::SingBox ? "SingBoxManager" : "OvpnManager";
    // Names managed_key as the failing key and gives the manager type, e.g. state OvpnManager is
    // not registered.
    return invalid(command.managed_key, std::string("state ") + type + " is not registered");
  }
  return {};
}

platform::Result<Json> invoke(const std::vector<CommandSpec>& table, std::string_view name, const Json& args,
                              const CommandContext& context) {
  const CommandSpec* command = find_command(table, name);
  // Uses the same not-found wording the framework gives for commands no handler claims.
  if (command == nullptr) return Error("Command " + std::string(name) + " not found");
  if (auto checked = check_args(*command, args, context); !checked) return checked.error();
  static const Json kEmpty = Json::object();
  // The body gets the same null-to-object substitution check_args applied, so a body receives an
  // empty object whenever args were null.
  return command->body(args.is_null() ? kEmpty : args, context);
}

}  // namespace quillon::commands
