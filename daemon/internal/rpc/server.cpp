#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>

#include "caller_accounts.h"
#include "framework_limits.h"
#include "listen_address.h"
#include "logging_interceptors.h"
#include "malformed_request.h"
#include "platform/accounts.h"
#include "platform/event_loop.h"
#include "platform/socket_owner.h"
#include "platform/unique_fd.h"

namespace korvald::rpc {

using admission::Acceptor;
using admission::CallerCheck;
using admission::ConnectionLimits;
using admission::kDescriptorsPerConnection;
using admission::limitsFor;
using admission::RateLimitedLog;
using admission::Relay;

namespace {

// The listening socket on `addr`, or the system's reason why not; `error`
// is the system's error number then.
platform::Result<platform::UniqueFd> openListener(const ListenAddress& addr, int& error) {
  bool v6 = addr.host.find(':') != std::string::npos;
  platform::UniqueFd socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  error = errno;
  if (!socket) return platform::Error(std::strerror(errno));
  const int fd = socket.get();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(addr.port);
    inet_pton(AF_INET6, addr.host.c_str(), &sa.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr.port);
    inet_pton(AF_INET, addr.host.c_str(), &sa.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc == 0) rc = ::listen(fd, SOMAXCONN);
  if (rc != 0) {
    error = errno;
    return platform::Error(std::strerror(errno));
  }
  return socket;
}

uint16_t boundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

platform::Error listenFailure(const std::string& address, const std::string& cause) {
  return platform::Error("failed to listen on " + address + ": " + cause);
}

// Who holds the port, as far as the system tells: for the warning only.
logging::Fields portHolder(const ListenAddress& addr) {
  logging::Fields fields{{"address", addr.address}, {"port", addr.port}};
  platform::sockets::Endpoint at{addr.host, addr.port};
  if (auto uid = platform::sockets::listener_owner(at); uid) fields.push_back({"owner_uid", *uid});
  if (auto pid = platform::sockets::listener_process(at); pid) fields.push_back({"owner_pid", *pid});
  return fields;
}

}  // namespace

std::unique_ptr<Server> Server::New(std::shared_ptr<const config::Config> cfg,
                                    std::shared_ptr<TunnelManager> tunnelMgr, logging::Logger log, Limits limits) {
  return std::unique_ptr<Server>(new Server(std::move(cfg), std::move(tunnelMgr), std::move(log), limits));
}

Server::Server(std::shared_ptr<const config::Config> cfg, std::shared_ptr<TunnelManager> tunnelMgr,
               logging::Logger log, Limits limits)
    : cfg_(std::move(cfg)), tunnelMgr_(std::move(tunnelMgr)), log_(std::move(log)), limits_(limits) {
  admissionLog_ = std::make_shared<RateLimitedLog>(log_);
  gate_ = std::make_shared<const CallerCheck>(cfg_->RpcAllowedGroup,
                                             [mgr = tunnelMgr_] { return mgr->EngineProcesses(); });
  calls_ = std::make_shared<CallBounds>(limits_.calls, platform::accounts::administrator_uid(),
                                        [streams = accountStreams_](platform::AccountId uid) { return streams->of(uid); });
  handler_ = std::make_unique<DaemonHandler>(tunnelMgr_, cfg_, log_, calls_);
  ReflectionSource reflection{
      {Korvald::service_full_name(), grpc::reflection::v1::ServerReflection::service_full_name(),
       grpc::reflection::v1alpha::ServerReflection::service_full_name()},
      calls_,
      limits_.calls.reflectionRequestBytes};
  reflection_ = std::make_unique<ReflectionV1>(reflection);
  reflectionV1alpha_ = std::make_unique<ReflectionV1alpha>(std::move(reflection));
}

Server::~Server() { Stop(); }

platform::Status Server::Serve() {
  std::unique_lock lock(mu_);
  // A port another program holds (while the service was down) only keeps
  // it waiting until the port is free.
  bool warned = false;
  for (;;) {
    if (stopped_) return {};
    bool portTaken = false;
    platform::Status listening = listen(portTaken);
    if (listening) break;
    if (!portTaken) {
      failed_ = true;
      lock.unlock();
      changed_.notify_all();
      return listening;
    }
    if (!warned) {
      warned = true;
      logging::Fields fields = portHolder(*listenAddressFor(cfg_->SocketPath));
      fields.push_back(logging::err(listening.error()));
      log_.warn("RPC port taken by another program, trying again every second", std::move(fields));
    }
    changed_.wait_for(lock, kBindRetry, [&] { return stopped_; });
  }
  grpc::Server* administrator = administrator_->server();
  grpc::Server* others = othersSrv_.get();
  lock.unlock();
  changed_.notify_all();

  administrator->Wait();
  others->Wait();
  return {};
}

ServerInterceptors Server::interceptors() const {
  ServerInterceptors interceptors;
  interceptors.push_back(calls_->interceptor());
  interceptors.push_back(malformedRequestText());
  interceptors.push_back(unaryLogging(log_));
  interceptors.push_back(streamLogging(log_));
  return interceptors;
}

std::vector<grpc::Service*> Server::services() const {
  // The services hold no state of a server's own (their handlers are
  // callbacks), so both servers share them and the turns they keep.
  return {handler_.get(), reflection_.get(), reflectionV1alpha_.get()};
}

std::unique_ptr<grpc::Server> Server::startOthersFramework() {
  // No listening port of the framework's own: connections reach it only
  // through the acceptor, after the caller check.
  grpc::ServerBuilder builder;
  builder.SetOption(frameworkLimits(limits_, "korvald-rpc-others"));
  builder.experimental().SetInterceptorCreators(interceptors());
  for (grpc::Service* service : services()) builder.RegisterService(service);
  return builder.BuildAndStart();
}

platform::Status Server::listen(bool& portTaken) {
  platform::Result<ListenAddress> addr = listenAddressFor(cfg_->SocketPath);
  // Only a configured host and port can be refused, so that is what it names.
  if (!addr) return listenFailure(cfg_->SocketPath, addr.error().message());
  if (addr->hostFilledIn) {
    log_.warn("listen address has no host, listening on the loopback address only",
              {{"configured", cfg_->SocketPath}, {"address", addr->address}});
  }

  int error = 0;
  platform::Result<platform::UniqueFd> listener = openListener(*addr, error);
  if (!listener) {
    portTaken = error == EADDRINUSE;
    return listenFailure(addr->address, listener.error().message());
  }
  port_ = boundPort(listener->get());

  administrator_ = OwnThreadsServer::Start(frameworkArguments(limits_, "korvald-rpc-administrator"), services(),
                                           interceptors(), kAdministratorThreads);
  othersSrv_ = startOthersFramework();
  if (!administrator_ || !othersSrv_) {
    stopFrameworks();
    return listenFailure(addr->address, "the RPC framework did not start");
  }
  grpc::Server* administratorSrv = administrator_->server();
  grpc::Server* othersSrv = othersSrv_.get();
  const ConnectionLimits connections = limitsFor(platform::descriptor_limit());
  // The framework closes the descriptors it is given.
  relay_ = std::make_unique<Relay>(
      [othersSrv](platform::UniqueSocket fd, platform::AccountId uid) {
        noteCallerAccount(fd.get(), uid);
        grpc::AddInsecureChannelFromFd(othersSrv, fd.release());
      },
      limits_.http2, accountStreams_, admissionLog_);
  Relay* relay = relay_.get();
  if (relay->started()) {
    // The administrator's connections go to its server unrelayed: it is the
    // account the service runs as, so its frames need no counting, and
    // nothing another account sends stands between it and its calls.
    const platform::AccountId administrator = platform::accounts::administrator_uid();
    acceptor_ = std::make_unique<Acceptor>(
        std::move(*listener), gate_,
        [administrator, administratorSrv, relay](platform::UniqueSocket fd, platform::AccountId uid) {
          if (uid != administrator) return relay->add(std::move(fd), uid);
          noteCallerAccount(fd.get(), uid);
          grpc::AddInsecureChannelFromFd(administratorSrv, fd.release());
        },
        connections, admissionLog_);
  }
  platform::Status accepting = relay->started() ? acceptor_->started() : relay->started();
  // A listener that could take no connection would only seem to serve.
  if (size_t open = platform::descriptors_open(), limit = platform::descriptor_limit();
      accepting && open + kDescriptorsPerConnection > limit) {
    accepting = platform::Error("too few descriptors left to serve a connection (" +
                                std::to_string(limit - std::min(open, limit)) + " free, " +
                                std::to_string(kDescriptorsPerConnection) + " needed)");
  }
  if (!accepting) {
    acceptor_.reset();
    relay_.reset();
    stopFrameworks();
    return listenFailure(addr->address, accepting.error().message());
  }
  log_.info("gRPC server listening (Windows)", {{"address", platform::sockets::text_of({addr->host, port_})}});
  serving_ = true;
  return {};
}

void Server::stopFrameworks() {
  if (administrator_) administrator_->server()->Shutdown();
  administrator_.reset();
  if (othersSrv_) othersSrv_->Shutdown();
  othersSrv_.reset();
}

void Server::Stop() {
  std::vector<grpc::Server*> frameworks;
  Acceptor* acceptor;
  Relay* relay;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (administrator_) frameworks.push_back(administrator_->server());
    if (othersSrv_) frameworks.push_back(othersSrv_.get());
    acceptor = acceptor_.get();
    relay = relay_.get();
  }
  changed_.notify_all();
  if (acceptor) acceptor->stop();
  handler_->EndStreams();
  // The framework's shutdown refuses new calls at once, but after the calls
  // in progress it also waits for every client that merely holds a
  // connection open; those are cut as soon as the calls are done.
  std::vector<std::thread> shutdowns;
  const auto deadline = std::chrono::system_clock::now() + kStopGrace;
  for (grpc::Server* srv : frameworks) shutdowns.emplace_back([srv, deadline] { srv->Shutdown(deadline); });
  if (!frameworks.empty()) calls_->waitIdle(kStopGrace);
  for (grpc::Server* srv : frameworks) grpc_server_cancel_all_calls(srv->c_server());
  for (std::thread& t : shutdowns) t.join();
  // The relay carries the calls to their end, so it stops last.
  if (relay) relay->stop();
  log_.info("gRPC server stopped");
}

}  // namespace korvald::rpc
