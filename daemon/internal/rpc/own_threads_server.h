#pragma once
// A framework server whose callbacks run on a completion queue and threads
// of its own. In this framework version every callback server of a process
// runs its callbacks on one shared completion queue with a few threads, so
// calls that keep those threads busy on one server delay every other
// server's; the administrator's server is made this way to stay out of it.
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace korvald::rpc {

using ServerInterceptors = std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>;

class OwnThreadsServer {
 public:
  /// Starts a server with `args`, the callback `services` (not owned: they
  /// must outlive it) and `interceptors`, its callbacks run by `threads`
  /// threads of its own. It listens on no port: connections are handed to
  /// it. None when the framework refuses a service.
  static std::unique_ptr<OwnThreadsServer> Start(grpc::ChannelArguments args,
                                                 const std::vector<grpc::Service*>& services,
                                                 ServerInterceptors interceptors, int threads);
  /// Destroys the server (shutting it down first if that was not done),
  /// then shuts its completion queue down and joins its threads.
  ~OwnThreadsServer();
  OwnThreadsServer(const OwnThreadsServer&) = delete;
  OwnThreadsServer& operator=(const OwnThreadsServer&) = delete;

  grpc::Server* server() const;

 private:
  class Framework;
  OwnThreadsServer() = default;

  // The queue outlives the server: the server's shutdown waits for
  // callbacks that only these threads run.
  std::unique_ptr<grpc::CompletionQueue> queue_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Framework> server_;
};

}  // namespace korvald::rpc
