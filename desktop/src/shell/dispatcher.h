#pragma once
// The command dispatcher: the table of the application's 29 commands, the
// check of their arguments before any body runs, and where each body runs
// (inline on the main thread, or as a task on the runtime).
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "command_table.h"
#include "framework/app.h"
#include "framework/invoke.h"
#include "platform/result.h"

namespace quillon::shell {

/// The commands' JSON (keys in the order written).
using Json = commands::Json;

/// Where a command's body runs.
enum class Runs { main_thread, task };

/// What a body is given besides the page's arguments: the registered
/// managers, the runtime and the application handle.
struct CallContext {
  std::shared_ptr<commands::SingBoxManager> singbox;
  std::shared_ptr<commands::OvpnManager> ovpn;
  std::optional<framework::App> app;

  /// The view the connection commands take.
  commands::CommandContext managed() const;
  /// The context of a call to `app`: its registered managers and the shared runtime.
  static CallContext of(const framework::App& app);
};

/// A body that needs the application handle or reads a record argument.
using ShellBody = std::function<platform::Result<Json>(const Json& args, const CallContext& context)>;

/// One command of the table.
struct ShellCommand {
  /// Name, page arguments and managed object, all checked before the body
  /// runs; spec.body is the body unless `body` is set.
  commands::CommandSpec spec;
  Runs runs = Runs::task;
  ShellBody body;
};

/// The 29 commands: the eight system commands, then the 21 connection commands.
const std::vector<ShellCommand>& command_table();

/// The eight system commands in table order. A body that this build lacks
/// answers "command NAME is not available in this build".
std::vector<ShellCommand> system_commands();

/// The command named exactly `name` (byte for byte), or null.
const ShellCommand* find_shell_command(std::string_view name);

/// Checks the arguments in table order, then runs the body on the calling
/// thread; null arguments count as an empty object.
platform::Result<Json> run_command(const ShellCommand& command, const Json& args, const CallContext& context);

/// A command's result as the framework carries it to the page.
framework::Answer to_answer(platform::Result<Json> result);

/// The application's command handler: answers an inline command at once,
/// moves a task command's call into a task on the runtime, and returns
/// false (leaving the call to the framework's "Command NAME not found") for
/// any other name.
bool dispatch_command(framework::Invocation& call);

/// "invalid args `KEY` for command `NAME`: REASON".
platform::Error invalid_args(std::string_view key, std::string_view command, const std::string& reason);

}  // namespace quillon::shell
