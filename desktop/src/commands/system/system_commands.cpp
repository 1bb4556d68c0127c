/*
 * Carries out the system commands. open_url and set_auto_start check their arguments with the same
 * spec-based check the connection commands use; the other commands ignore their arguments. The
 * commands then start a Windows tool with its window hidden, or act through state and context
 * taken from the App. open_url, flush_dns and get_system_info never fail once past the check,
 * because they drop tool failures. set_auto_start and open_logs_dir return platform and OS errors
 * as the command's error.
 */
#include "system_commands.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "autostart_plugin.h"
#include "command_table.h"
#include "open_rule.h"
#include "platform/known_folders.h"
#include "platform/shell_open.h"
#include "platform/windows_tools.h"
#include "text.h"

namespace quillon::commands::system {
namespace {

using platform::Error;
using platform::Result;

// Every tool start in this file passes these options so no console window appears; hide_window is
// the only field changed from its defaults.
platform::tools::RunOptions hidden() {
  platform::tools::RunOptions options;
  options.hide_window = true;
  return options;
}

// The same argument check (and texts) as the connection commands.
platform::Status check(std::string_view name, std::vector<commands::ArgSpec> spec, const Json& args) {
  // A one-off CommandSpec with ManagedKind::None lets check_args produce its usual texts. For
  // example, the tests expect "missing required key url" for both {} and null.
  commands::CommandSpec command{name, std::move(spec), commands::ManagedKind::None, "", {}};
  return commands::check_args(command, commands::Json(args), {});
}

}  // namespace

Result<Json> open_url(const Json& args) {
  if (auto checked = check("open_url", {{"url", commands::ArgKind::Text}}, args); !checked) return checked.error();
  // This runs only after check accepted url as text, which the tests show rejects a missing, null
  // or numeric value.
  const std::string url = args.at("url").get<std::string>();
  // A failure to hand the address over is not reported, like an address
  // the rule refuses.
  if (may_open_with_default_handler(url)) (void)platform::shell::open(url);
  return Json(nullptr);
}

Result<Json> flush_dns(const Json&) {
  (void)platform::tools::run("ipconfig", {"/flushdns"}, hidden());
  // The run's result, exit code included, is discarded, so this text is the answer even when
  // ipconfig is missing or fails.
  return Json("DNS cache flushed");
}

Result<Json> get_system_info(const Json&) {
  std::string hostname = "unknown";
  auto ran = platform::tools::run("hostname", {}, hidden());
  // The output is kept only when the tool ran and printed valid UTF-8. The exit code is not looked
  // at, so empty output with exit 1 gives an empty name, not "unknown".
  if (ran && commands::is_valid_utf8(ran->out)) hostname = std::string(commands::trim_unicode_white_space(ran->out));
  Json info = Json::object();
  info["os"] = "windows";
  info["os_version"] = "Windows";
  info["arch"] = "x86_64";
  info["hostname"] = hostname;
  info["app_version"] = kAppVersion;
  return info;
}

Result<Json> set_auto_start(const Json& args, const framework::App& app) {
  if (auto checked = check("set_auto_start", {{"enabled", commands::ArgKind::Boolean}}, args); !checked) {
    return checked.error();
  }
  // state_of finds nothing unless the autostart plugin was added when the app was built.
  auto launch = app.state_of<LaunchAtLogOn>();
  if (!launch) return Error("launch at log-on is not set up: the autostart plugin was not added");
  auto done = args.at("enabled").get<bool>() ? launch->enable() : launch->disable();
  if (!done) return done.error();
  return Json(nullptr);
}

Result<Json> open_logs_dir(const Json&, const framework::App& app) {
  auto base = platform::folders::local_app_data();
  if (!base) return Error("unknown path");
  const std::string dir =
      platform::folders::join(platform::folders::join(*base, app.context().identifier), "logs");
  std::error_code ec;
  // An existing folder is not an error, so repeated calls succeed. A file in the way sets ec,
  // whose value becomes the OS error text.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(commands::os_error_text(ec.value()));
  // explorer is not waited on; a failure to start it, such as the tool being unavailable, is
  // returned as the command's error.
  if (auto shown = platform::shell::start_detached("explorer", {dir}, hidden()); !shown) return shown.error();
  return Json(nullptr);
}

}  // namespace quillon::commands::system
