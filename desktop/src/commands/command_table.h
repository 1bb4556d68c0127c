#pragma once
// The table of the 21 connection commands: name, argument names and kinds,
// the managed object they take, and the body. The harness and the shell's
// dispatcher both call commands through it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "openvpn.h"
#include "platform/result.h"
#include "records.h"
#include "runtime.h"
#include "singbox.h"

namespace quillon::commands {

/// What an argument of the page must be.
enum class ArgKind {
  Text,              // a JSON string
  OptionalText,      // a JSON string, null or absent
  OptionalTextList,  // a JSON array of strings, null or absent
  Boolean,           // JSON true or false
};

/// One argument read from the call's JSON object (camelCase key).
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

/// The managed object a command takes besides the page's arguments.
enum class ManagedKind { None, SingBox, Ovpn };

/// What the desktop side supplies: the registered managers (null when not
/// registered) and the runtime.
struct CommandContext {
  const SingBoxManager* singbox = nullptr;
  const OvpnManager* ovpn = nullptr;
  Runtime* runtime = nullptr;
};

/// A command body: the call's (already checked) arguments and the context.
using CommandBody = std::function<platform::Result<Json>(const Json& args, const CommandContext& context)>;

/// One command of the table.
struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  ManagedKind managed = ManagedKind::None;
  /// The managed argument's name: "manager", or "singboxManager".
  std::string_view managed_key;
  CommandBody body;
};

/// The 21 connection commands.
const std::vector<CommandSpec>& connection_commands();

/// The command named exactly `name`, or null.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name);

/// Checks the arguments in table order, then the managed object. Errors:
/// "invalid args `KEY` for command `NAME`: REASON", REASON being "command
/// NAME missing required key KEY" or the type mismatch.
platform::Status check_args(const CommandSpec& command, const Json& args, const CommandContext& context);

/// Looks the name up, checks the arguments and runs the body on the calling
/// thread. An unknown name fails with "Command NAME not found"; null
/// arguments count as an empty object.
platform::Result<Json> invoke(const std::vector<CommandSpec>& table, std::string_view name, const Json& args,
                              const CommandContext& context);

}  // namespace quillon::commands
