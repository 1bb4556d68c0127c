#include "dispatcher.h"

#include <exception>
#include <map>

#include "framework/json_limits.h"

namespace quillon::shell {

commands::CommandContext CallContext::managed() const {
  return {singbox.get(), ovpn.get(), &commands::Runtime::shared()};
}

CallContext CallContext::of(const framework::App& app) {
  return {app.state_of<commands::SingBoxManager>(), app.state_of<commands::OvpnManager>(), app};
}

platform::Error invalid_args(std::string_view key, std::string_view command, const std::string& reason) {
  return platform::Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                         "`: " + reason);
}

const std::vector<ShellCommand>& command_table() {
  static const std::vector<ShellCommand> table = [] {
    auto all = system_commands();
    for (const auto& spec : commands::connection_commands()) all.push_back({spec, Runs::task, {}});
    return all;
  }();
  return table;
}

const ShellCommand* find_shell_command(std::string_view name) {
  static const auto index = [] {
    std::map<std::string_view, const ShellCommand*, std::less<>> by_name;
    for (const auto& command : command_table()) by_name.emplace(command.spec.name, &command);
    return by_name;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

platform::Result<Json> run_command(const ShellCommand& command, const Json& args, const CallContext& context) {
  static const Json kEmpty = Json::object();
  const Json& given = args.is_null() ? kEmpty : args;
  auto managed = context.managed();
  if (auto checked = commands::check_args(command.spec, given, managed); !checked) return checked.error();
  try {
    return command.body ? command.body(given, context) : command.spec.body(given, managed);
  } catch (const std::exception& e) {
    // A body's own failure is a value; this only keeps a bug from leaving
    // the call without its one answer.
    return platform::Error("command " + std::string(command.spec.name) + " failed: " + e.what());
  }
}

framework::Answer to_answer(platform::Result<Json> result) {
  if (!result) return result.error();
  return nlohmann::json(*result);
}

namespace {

/// The argument whose value nests too deep for the conversion below, which
/// copies the arguments level by level; empty when none does. Arguments that
/// are no object are named as a whole.
std::string too_deep_argument(const nlohmann::json& args) {
  if (!args.is_object()) return framework::nested_deeper_than(args) ? "args" : "";
  for (const auto& [key, value] : args.items()) {
    if (framework::nested_deeper_than(value, framework::kMaxJsonDepth - 1)) return key;
  }
  return "";
}

}  // namespace

bool dispatch_command(framework::Invocation& call) {
  const ShellCommand* command = find_shell_command(call.command());
  if (command == nullptr) return false;
  if (auto key = too_deep_argument(call.args()); !key.empty()) {
    call.reject(invalid_args(key, command->spec.name, framework::too_deep().message()).message());
    return true;
  }
  if (command->runs == Runs::main_thread) {
    call.answer(to_answer(run_command(*command, Json(call.args()), CallContext::of(call.app()))));
    return true;
  }
  // Nothing waits for the task: its answer to the page is its only output.
  (void)commands::Runtime::shared().spawn([command, call = std::move(call)]() mutable {
    call.answer(to_answer(run_command(*command, Json(call.args()), CallContext::of(call.app()))));
  });
  return true;
}

}  // namespace quillon::shell
