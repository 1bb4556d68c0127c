#include "singbox.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>

#include "named_logger.h"
#include "platform/internet_settings.h"
#include "platform/known_folders.h"
#include "platform/windows_tools.h"
#include "poison_lock.h"
#include "runtime.h"
#include "status_mappers.h"
#include "text.h"

namespace quillon::commands {

struct SingBoxManager::Shared {
  PoisonMutex mu;
  SingBoxManagerState state;
};

namespace {

namespace fs = std::filesystem;
using platform::folders::join;

constexpr const char* kTarget = "x86_64-pc-windows-msvc";
constexpr const char* kDefaultImage = "singbox-core.exe";
constexpr const char* kInternetSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Log records go to whatever sinks the shell attaches to this logger; by
// default it has none.
spdlog::logger& log() {
  static const auto logger = named_logger("quillon_desktop::commands::singbox");
  return *logger;
}

void console(const std::string& text) {
  std::string line = "[VPN-CORE] " + to_valid_utf8(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// "Exists" means the entry's attributes can be read; a link counts as the
// entry it names.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// The sentinel counts even as a dangling link, so such a link is removed too.
bool sentinel_exists() {
  std::error_code ec;
  return fs::exists(fs::symlink_status(SingBoxManager::sentinel_path(), ec));
}

// Outside programs only clean up here: their output, exit status and even a
// failure to start are ignored.
void run_quietly(const char* tool, std::vector<std::string> args) {
  platform::tools::RunOptions options;
  options.hide_window = true;
  (void)platform::tools::run(tool, std::move(args), options);
}

void reset_proxy() {
  run_quietly("reg", {"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  platform::internet::refresh_settings();
}

std::string base_folder() { return platform::folders::home().value_or("."); }

std::string choose_binary(const std::string& fallback_dir) {
  std::string exe = platform::folders::executable_path();
  fs::path parent = fs::path(exe).parent_path();
  if (!exe.empty() && !parent.empty()) {
    const std::vector<std::string> bundled{std::string("singbox-core-") + kTarget + ".exe",
                                           std::string("sing-box-") + kTarget + ".exe", "singbox-core.exe",
                                           "sing-box.exe"};
    for (const auto& name : bundled) {
      std::string candidate = join(parent.string(), name);
      if (exists(candidate)) {
        std::error_code ec;
        fs::create_directories(fallback_dir, ec);
        log().info("Using bundled sing-box: {}", to_valid_utf8(candidate));
        console("Using bundled sing-box: " + candidate);
        return candidate;
      }
    }
  }
  std::error_code ec;
  fs::create_directories(fallback_dir, ec);
  std::string core = join(fallback_dir, "singbox-core.exe");
  if (exists(core)) {
    log().info("Using fallback sing-box: {}", to_valid_utf8(core));
    return core;
  }
  std::string alt = join(fallback_dir, "sing-box.exe");
  if (exists(alt)) {
    log().info("Using fallback sing-box (alt): {}", to_valid_utf8(alt));
    return alt;
  }
  log().warn("sing-box not found, will use fallback path: {}", to_valid_utf8(core));
  return core;
}

// Nothing in the product sets a system proxy (the engines may not, and the
// service puts the user's own proxy values back after every connection), so
// the proxy values are the user's: they are left as they are. Only a proxy
// that the sentinel file says a run of this program switched on is
// switched off.
void sanitize_system_network(const SingBoxManagerState& state) {
  const std::string banner = "Running full sanitize_system_network() to restore ground state...";
  log().info("[VPN-CORE] {}", banner);
  console(banner);
  if (sentinel_exists()) {
    reset_proxy();
    SingBoxManager::remove_sentinel();
    console("Refreshed Windows system proxy settings");
  }
  std::string image = fs::path(state.binary_path).filename().string();
  if (image.empty()) image = kDefaultImage;
  run_quietly("taskkill", {"/F", "/IM", to_valid_utf8(image)});
  run_quietly("taskkill", {"/F", "/IM", kDefaultImage});
  run_quietly("taskkill", {"/F", "/IM", "sing-box.exe"});
  run_quietly("ipconfig", {"/flushdns"});
}

}  // namespace

SingBoxManager::SingBoxManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

SingBoxManager SingBoxManager::create() {
  std::string base = base_folder();
  std::string quillon_dir = join(base, ".quillon");
  std::string data_dir = join(quillon_dir, "singbox");
  std::error_code ec;
  fs::create_directories(data_dir, ec);

  if (sentinel_exists()) {
    console("\u26A0\uFE0F  Proxy sentinel found \u2014 previous session crashed!");
    console("\U0001F527 Clearing orphaned system proxy...");
    reset_proxy();
    remove_sentinel();
    console("\u2705 Crash recovery complete \u2014 proxy cleared");
  }

  auto shared = std::make_shared<Shared>();
  shared->state.data_dir = data_dir;
  shared->state.binary_path = choose_binary(join(quillon_dir, "bin"));
  return SingBoxManager(std::move(shared));
}

// binary_path never changes after construction, so these two answer even
// when the lock is poisoned.
std::string SingBoxManager::binary_path() const {
  auto lock = shared_->mu.lock_ignoring_poison();
  return to_valid_utf8(shared_->state.binary_path);
}

bool SingBoxManager::is_installed() const {
  auto lock = shared_->mu.lock_ignoring_poison();
  return exists(shared_->state.binary_path);
}

platform::Result<SingBoxStatus> SingBoxManager::disconnect() const {
  // The service call comes first, so the lock is never held across it.
  (void)Runtime::shared().block_on(disconnect_via_service);

  auto guard = shared_->mu.lock();
  if (!guard) return guard.error();
  SingBoxManagerState& state = shared_->state;
  console("disconnect() called, mode=" + state.mode + ", state=" + std::string(state_text(state.current_status.state)));
  state.current_status.state = SingBoxState::Disconnecting;
  sanitize_system_network(state);
  state.current_status.state = SingBoxState::Disconnected;
  state.current_status.connected_since.reset();
  state.current_status.error_message.reset();
  state.traffic = SingBoxTraffic{};
  SingBoxStatus copy = state.current_status;
  log().info("sing-box disconnected successfully via sanitize_system_network");
  return copy;
}

std::string SingBoxManager::sentinel_path() {
  return join(join(platform::folders::home().value_or("/tmp"), ".quillon"), "proxy_active");
}

void SingBoxManager::remove_sentinel() {
  if (!sentinel_exists()) return;
  std::error_code ec;
  if (fs::remove(sentinel_path(), ec)) {
    console("Proxy sentinel removed");
  } else {
    console("Proxy sentinel could not be removed: " + (ec ? ec.message() : std::string("unknown error")));
  }
}

void SingBoxManager::cleanup_proxy_on_exit() {
  if (!sentinel_exists()) return;
  console("cleanup_proxy_on_exit: sentinel found, clearing proxy");
  reset_proxy();
  remove_sentinel();
}

platform::Status SingBoxManager::disconnect_via_service() {
  return send_disconnect("");
}

}  // namespace quillon::commands
