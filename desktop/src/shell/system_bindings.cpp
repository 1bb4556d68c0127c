// The eight system commands: their arguments and where they run, bound to
// the bodies of the system-command and HTTP-bridge parts. A part this build
// lacks leaves its commands answering "command NAME is not available in
// this build" (after the usual argument checks), so the table stays whole.
#include "dispatcher.h"
#include "embedded_assets.h"

#if __has_include("system_commands.h")
#include "network_reset.h"
#include "system_commands.h"
#define QUILLON_HAVE_SYSTEM_COMMANDS 1
#endif
#if __has_include("http_bridge.h")
#include "http_bridge.h"
#define QUILLON_HAVE_HTTP_BRIDGE 1
#endif

namespace quillon::shell {
namespace {

using commands::ArgKind;
using commands::ManagedKind;
using platform::Error;
using platform::Result;

[[maybe_unused]] ShellBody unavailable(std::string_view name) {
  return [name](const Json&, const CallContext&) -> Result<Json> {
    return Error("command " + std::string(name) + " is not available in this build");
  };
}

ShellCommand command(std::string_view name, Runs runs, std::vector<commands::ArgSpec> args, ShellBody body) {
  return {commands::CommandSpec{name, std::move(args), ManagedKind::None, "", {}}, runs, std::move(body)};
}

// The parts' bodies take their own JSON flavour and check their arguments
// again, with the same texts.
template <class PartJson>
Result<Json> from_part(const Result<PartJson>& answer) {
  if (!answer) return answer.error();
  return Json(*answer);
}

template <class PartJson>
ShellBody part_body(Result<PartJson> (*body)(const PartJson&)) {
  return [body](const Json& args, const CallContext&) { return from_part(body(PartJson(args))); };
}

template <class PartJson>
ShellBody part_body(Result<PartJson> (*body)(const PartJson&, const framework::App&)) {
  return [body](const Json& args, const CallContext& context) { return from_part(body(PartJson(args), *context.app)); };
}

#ifdef QUILLON_HAVE_SYSTEM_COMMANDS
#define SYSTEM_BODY(name) part_body(commands::system::name)
#else
#define SYSTEM_BODY(name) unavailable(#name)
#endif

#ifdef QUILLON_HAVE_HTTP_BRIDGE
#define HTTP_BODY(name) part_body(http::name)
#else
#define HTTP_BODY(name) unavailable(#name)
#endif

// The address check asks the pages' own backend where they carry one (the
// pages of `make run` on loopback), else the build's echo service.
ShellBody public_ip_body() {
#ifdef QUILLON_HAVE_HTTP_BRIDGE
  const std::string_view own = assets::embedded_pages_public_ip_url();
  if (!own.empty()) {
    return [url = std::string(own)](const Json&, const CallContext&) { return from_part(http::check_public_ip_at(url)); };
  }
#endif
  return HTTP_BODY(check_public_ip);
}

}  // namespace

std::vector<ShellCommand> system_commands() {
  const auto main = Runs::main_thread;
  const auto task = Runs::task;
  return {
      command("open_url", main, {{"url", ArgKind::Text}}, SYSTEM_BODY(open_url)),
      command("flush_dns", main, {}, SYSTEM_BODY(flush_dns)),
      command("get_system_info", main, {}, SYSTEM_BODY(get_system_info)),
      // The bridge reads its `input` record itself.
      command("native_http_request", main, {}, HTTP_BODY(native_http_request)),
      command("check_public_ip", main, {}, public_ip_body()),
      command("set_auto_start", main, {{"enabled", ArgKind::Boolean}}, SYSTEM_BODY(set_auto_start)),
      command("open_logs_dir", task, {}, SYSTEM_BODY(open_logs_dir)),
      command("reset_network", task, {}, SYSTEM_BODY(reset_network)),
  };
}

}  // namespace quillon::shell
