/*
 * Keeps the per-user Run registry value and its StartupApproved twin in step with launch at
 * log-on, and serves them through a framework plugin. The plugin's init builds one LaunchAtLogOn
 * from the product name and the running program's path and registers it with app.manage. After
 * that, handle serves enable, disable and is_enabled on that object, so handle depends on init
 * having succeeded first. Each registry write first checks that its key exists, and no key is ever
 * created here.
 */
#include "autostart_plugin.h"

#include "framework/app.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"

namespace quillon::commands::system {
namespace {

namespace reg = platform::registry;
using platform::Error;

// What Windows reports for a key or value that is not there.
const Error kNotFound("The system cannot find the file specified. (os error 2)");

// Opening a key for writing fails when it does not exist (it is not made).
platform::Status open_key(std::string_view key) {
  // A failed existence check passes its own error on, while a key that is simply missing gives
  // kNotFound.
  auto exists = reg::key_exists(key);
  if (!exists) return exists.error();
  if (!*exists) return kNotFound;
  return {};
}

// Twelve bytes, the first 0x02 and the rest zero; that first byte is even, so is_enabled reads
// this entry as switched on.
reg::Bytes approved_data() {
  reg::Bytes bytes(12, 0);
  bytes[0] = 0x02;
  return bytes;
}

class AutostartPlugin : public framework::Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}

  std::string name() const override { return "autostart"; }

  platform::Status init(framework::App& app) override {
    const std::string& product = app.context().product_name;
    if (product.empty()) return Error("launch at log-on: the application has no product name");
    auto launch = std::make_shared<LaunchAtLogOn>(product, platform::folders::executable_path(), args_);
    // A second LaunchAtLogOn in the same app is refused, and launch_ stays empty on every failing
    // path of init.
    if (!app.manage(launch)) return Error("launch at log-on: already set up");
    launch_ = std::move(launch);
    return {};
  }

  bool handle(const std::string& op, framework::Invocation& call) override {
    if (op == "enable" || op == "disable") {
      auto done = op == "enable" ? launch_->enable() : launch_->disable();
      done ? call.resolve(nullptr) : call.reject(done.error().message());
      return true;
    }
    if (op == "is_enabled") {
      auto enabled = launch_->is_enabled();
      enabled ? call.resolve(*enabled) : call.reject(enabled.error().message());
      return true;
    }
    return false;
  }

 private:
  std::vector<std::string> args_;
  std::shared_ptr<LaunchAtLogOn> launch_;
};

}  // namespace

LaunchAtLogOn::LaunchAtLogOn(std::string app_name, std::string program_path, std::vector<std::string> args)
    : app_name_(std::move(app_name)), program_path_(std::move(program_path)), args_(std::move(args)) {}

std::string LaunchAtLogOn::command_line() const {
  std::string line = "\"" + program_path_ + "\" ";
  for (size_t i = 0; i < args_.size(); ++i) line += (i ? " " : "") + args_[i];
  return line;
}

platform::Status LaunchAtLogOn::enable() const {
  // No Windows path holds a quote; one here would end the quoted path early.
  if (program_path_.find('"') != std::string::npos) {
    return Error("launch at log-on: the program path holds a double quote");
  }
  if (auto opened = open_key(kRunKey); !opened) return opened;
  if (auto written = reg::set_value(kRunKey, app_name_, command_line()); !written) return written;
  // When the StartupApproved key is missing, or its check fails, enable still succeeds with only
  // the Run value written.
  if (!open_key(kStartupApprovedKey)) return {};
  return reg::set_value(kStartupApprovedKey, app_name_, approved_data());
}

platform::Status LaunchAtLogOn::disable() const {
  if (auto opened = open_key(kRunKey); !opened) return opened;
  auto deleted = reg::delete_value(kRunKey, app_name_);
  if (!deleted) return deleted.error();
  // A value that was not there is reported as kNotFound, so a second disable in a row fails.
  if (!*deleted) return kNotFound;
  return {};
}

platform::Result<bool> LaunchAtLogOn::is_enabled() const {
  auto run = reg::get_value(kRunKey, app_name_);
  if (!run) return run.error();
  if (!run->has_value()) return false;
  auto approved = reg::get_value(kStartupApprovedKey, app_name_);
  // A missing or unreadable StartupApproved value never counts against the Run value; for example,
  // Run set with no approved value returns true.
  if (!approved || !approved->has_value()) return true;
  // Windows marks an entry the user switched off with an odd first byte.
  const auto* bytes = std::get_if<reg::Bytes>(&**approved);
  // Data that is not bytes, or empty bytes, counts as on; a first byte of 0x02 gives on and 0x03
  // gives off.
  return bytes == nullptr || bytes->empty() || ((*bytes)[0] & 1) == 0;
}

std::unique_ptr<framework::Plugin> make_launch_at_logon_plugin(std::vector<std::string> args) {
  return std::make_unique<AutostartPlugin>(std::move(args));
}

}  // namespace quillon::commands::system
