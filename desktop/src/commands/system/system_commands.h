#pragma once
// The system commands: they act on the machine rather than the connection.
// Each takes the call's argument object (null counts as {}) and checks its
// own arguments, failing with "invalid args `KEY` for command `NAME`:
// REASON" before anything runs. Every program they start gets a hidden
// console and goes through platform::tools.
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "platform/result.h"

namespace quillon::commands::system {

/// The JSON of command arguments and answers.
using Json = nlohmann::json;

/// The application's version, as get_system_info reports it.
inline constexpr const char* kAppVersion = "1.4.2";

/// `open_url` {url}: hands the address, unchanged and as one item, to the
/// system's default handler when may_open_with_default_handler allows it,
/// without waiting; anything else is not opened. Answers null, also when
/// nothing could be opened.
platform::Result<Json> open_url(const Json& args);

/// `flush_dns`: runs "ipconfig /flushdns" to its end and answers "DNS cache
/// flushed" whatever it did.
platform::Result<Json> flush_dns(const Json& args);

/// `get_system_info`: the SystemInfo {os "windows", os_version "Windows",
/// arch "x86_64", hostname, app_version}, the host name being what
/// "hostname" prints without surrounding white space, or "unknown" when it
/// cannot run or prints no UTF-8.
platform::Result<Json> get_system_info(const Json& args);

/// `set_auto_start` {enabled}: enables or disables launch at log-on
/// through the LaunchAtLogOn that the autostart plugin registered with
/// `app`. Answers null, or the system's error text.
platform::Result<Json> set_auto_start(const Json& args, const framework::App& app);

/// `open_logs_dir`: creates LOCALAPPDATA/IDENTIFIER/logs (IDENTIFIER from
/// `app`'s context) with its parents and shows it with "explorer", without
/// waiting. Answers null; fails with "unknown path" without a local
/// application data folder, or with the system's error text.
platform::Result<Json> open_logs_dir(const Json& args, const framework::App& app);

}  // namespace quillon::commands::system
