// korvald: the privileged tunnel service, run by the service control manager
// or in a console.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "dns/manager.h"
#include "flags.h"
#include "service_files/service_folder.h"
#include "rpc/server.h"
#include "logging/logger.h"
#include "logging_setup.h"
#include "network/backup.h"
#include "platform/cancel.h"
#include "platform/engine_reach.h"
#include "platform/memory.h"
#include "platform/leak_block.h"
#include "platform/safe_file.h"
#include "privileges_windows.h"
#ifdef KORVALD_RECORDED_REACH
#include "recording_leak_guard.h"
#include "recording_reach_guard.h"
#endif
#include "service_windows.h"
#include "tunnel/manager.h"
#include "tunnel/openvpn/openvpn_files.h"
#include "tunnel/singbox/singbox_config.h"
#include "tunnel/singbox/singbox_controller.h"
#include "version.h"

namespace {

using namespace korvald;

// The start-up code drives the RPC server and the tunnel manager through
// these two small views of them.
class ServerControl : public startup::RpcServer {
 public:
  explicit ServerControl(rpc::Server& srv) : srv_(srv) {}
  platform::Status Serve(const startup::Context&) override { return srv_.Serve(); }
  void Stop() override { srv_.Stop(); }

 private:
  rpc::Server& srv_;
};

class TunnelView : public startup::TunnelControl {
 public:
  explicit TunnelView(std::shared_ptr<tunnel::Manager> mgr) : mgr_(std::move(mgr)) {}
  // A Connect under way counts as a tunnel: a stop waits for it and then
  // disconnects it.
  bool IsDisconnected() const override { return mgr_->Idle(); }
  platform::Status Disconnect(const startup::Context& ctx) override {
    mgr_->Disconnect(ctx);
    return {};
  }

 private:
  std::shared_ptr<tunnel::Manager> mgr_;
};

struct CancelOnExit {
  startup::Context ctx;
  ~CancelOnExit() { ctx->cancel(); }
};

// A relative -config names a file in the folder the service was started
// in; the working folder changes when the service folder is prepared.
std::string absoluteConfigPath(std::string path) {
  if (!path.empty() && path.front() != '/') {
    if (char* here = ::getcwd(nullptr, 0)) {
      path = std::string(here) + "/" + path;
      std::free(here);
    }
  }
  return path;
}

// Everything the service keeps lives in a folder only the administrator
// may write, which is also its working folder.
service_files::Prepared prepareServiceFolder(const logging::Logger& log, const std::string& logLevel) {
  platform::Result<service_files::Prepared> dataFolder = service_files::Prepare();
  if (!dataFolder) log.fatal("failed to prepare the service folder", {logging::err(dataFolder.error())});
  // The log opened before may lie in a folder that was since moved aside or
  // refused: it follows the folder in use.
  if (!dataFolder->moved.empty() || dataFolder->refused) startup::setupLogging(log, logLevel);
  for (const service_files::MovedAside& moved : dataFolder->moved) {
    log.warn("service folder not the administrator's, moved aside and made anew",
             {{"path", moved.from}, {"moved_to", moved.to}});
  }
  if (dataFolder->refused) {
    log.warn("service folder refused, using the fallback folder",
             {logging::err(*dataFolder->refused), {"fallback", dataFolder->path}});
  }
  return std::move(*dataFolder);
}

// Whatever a killed run left of its connection's files (keys and
// passwords among them) goes before anything else runs.
void removeLeftoverEngineFiles() {
  tunnel::openvpn::removeLeftoverOpenVPNSecrets();
  if (std::string engineConfig = tunnel::singbox::singboxConfigPath(); !engineConfig.empty()) {
    ::unlink(engineConfig.c_str());
    platform::remove_temporary_copies(engineConfig);
  }
  if (std::string backup = network::GetBackupFilePath(); !backup.empty()) platform::remove_temporary_copies(backup);
}

// The configuration file, or the defaults when it cannot be loaded, with
// the -socket flag over it.
config::Config loadConfig(const startup::Options& opts, const logging::Logger& log) {
  config::Config cfg;
  if (platform::Result<config::Config> loaded = config::Load(opts.config); loaded) {
    cfg = std::move(*loaded);
  } else {
    log.warn("could not load config, using defaults", {logging::err(loaded.error()), {"path", opts.config}});
    cfg = config::Default();
  }
  if (opts.socket != startup::kDefaultSocket) cfg.SocketPath = opts.socket;
  return cfg;
}

// A connection's backup still there means the last run ended while that
// connection had the machine's settings: all of it is undone before the
// first call. Any other backup (an older version's, taken at its start)
// holds nothing to undo.
void recoverFromUncleanEnd(tunnel::Manager& tunnelMgr, const logging::Logger& log) {
  // A record in a folder that was refused now is still the last run's.
  network::TakeOverRefusedBackup(log);
  if (network::ConnectionInProgress()) {
    log.warn("previous run ended uncleanly, restoring the network settings from before its connection");
    tunnelMgr.RecoverFromUncleanEnd();
  } else {
    network::DiscardBackup(log);
  }
}

// The engines' block of this machine: the system's own. The service's test
// build (KORVALD_RECORDED_REACH) can instead, for tests that run it outside a
// network of their own, only record it in the file
// KORVALD_ENGINE_REACH_RECORD names. Blocks an earlier run left are removed.
std::shared_ptr<platform::reach::Guard> engineReach([[maybe_unused]] const logging::Logger& log) {
  std::shared_ptr<platform::reach::Guard> guard = platform::reach::system_guard();
#ifdef KORVALD_RECORDED_REACH
  if (const char* record = std::getenv("KORVALD_ENGINE_REACH_RECORD"); record && *record) {
    log.warn("the engines' block of this machine is only recorded", {{"path", record}});
    guard = std::make_shared<platform::reach::RecordingGuard>(record);
  }
#endif
  guard->remove_stale();
  return guard;
}

// The block that holds IPv6 beside the tunnel while it connects: the
// system's own, or in the service's test build, beside the engines' block
// in the same file, only recorded. Blocks an earlier run left (a killed
// one's) are removed.
std::shared_ptr<platform::leak::Guard> ipv6Block([[maybe_unused]] const logging::Logger& log) {
  std::shared_ptr<platform::leak::Guard> guard = platform::leak::system_guard();
#ifdef KORVALD_RECORDED_REACH
  if (const char* record = std::getenv("KORVALD_ENGINE_REACH_RECORD"); record && *record) {
    guard = std::make_shared<platform::leak::RecordingGuard>(std::make_shared<platform::reach::RecordingGuard>(record));
  }
#endif
  guard->remove_stale();
  return guard;
}

}  // namespace

int main(int argc, char** argv) {
  // What a burst of large calls took goes back to the system once they end.
  platform::return_freed_memory_promptly();
  startup::CommandLine cmd = startup::parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!cmd.options) {
    std::fputs(cmd.stderr_text.c_str(), stderr);
    return cmd.exit_code;
  }
  startup::Options opts = *cmd.options;
  if (opts.version) {
    std::fputs(startup::versionLine().c_str(), stdout);
    return 0;
  }
  opts.config = absoluteConfigPath(opts.config);

  logging::Logger log;
  startup::setupLogging(log, opts.log_level);
  log.info("starting korvald", startup::buildFields());

  if (platform::Status admin = startup::checkPrivileges(); !admin) {
    log.fatal("privilege check failed", {logging::err(admin.error())});
  }

  const service_files::Prepared dataFolder = prepareServiceFolder(log, opts.log_level);
  removeLeftoverEngineFiles();

  config::Config cfg = loadConfig(opts, log);
  if (platform::Status readers = service_files::SetLogReaders(cfg.RpcAllowedGroup); !readers) {
    log.warn("log files readable by the administrator only", {logging::err(readers.error())});
  }
  // A configured sing-box is used only where the administrator alone can
  // change it; otherwise the service searches for its own.
  cfg.SingBoxBinary = service_files::VetEngine(cfg.SingBoxBinary, "configured", log);
  log.debug("effective configuration", {{"config", config::EffectiveJson(cfg)}});
  auto sharedCfg = std::make_shared<const config::Config>(cfg);

  CancelOnExit startupCtx{platform::CancelScope::make()};

  std::shared_ptr<dns::Manager> dnsMgr = dns::NewManager(log.with_component("dns"));
  tunnel::Timings timings;
  timings.tunnelCheckUrl = cfg.TunnelCheckURL;
  tunnel::EnginePolicy policy{tunnel::singbox::controllerOrigins(), dataFolder.path, {}};
  policy.leakGuard = ipv6Block(log);
  std::shared_ptr<tunnel::Manager> tunnelMgr = tunnel::Manager::NewManager(
      log.with_component("tunnel"), dnsMgr, cfg.SingBoxBinary, engineReach(log), timings, std::move(policy));
  recoverFromUncleanEnd(*tunnelMgr, log);

  std::unique_ptr<rpc::Server> srv = rpc::Server::New(sharedCfg, rpc::managerPort(tunnelMgr), log.with_component("grpc"));
  if (!srv) log.fatal("failed to create gRPC server");
  log.info("gRPC server starting", {{"socket", cfg.SocketPath}});

  ServerControl server(*srv);
  TunnelView tunnel(tunnelMgr);
  startup::ServiceHooks hooks;
  hooks.force_interactive = opts.interactive;
  if (platform::Status ran = startup::runService(startupCtx.ctx, server, tunnel, log, hooks); !ran) {
    log.fatal("daemon execution failed", {logging::err(ran.error())});
  }

  tunnelMgr->FinishShutdown();
  log.info("korvald shut down cleanly");
  return 0;
}
