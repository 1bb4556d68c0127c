#include "own_threads_server.h"

#include <grpc/grpc.h>

namespace korvald::rpc {

// The framework's server with its callback queue overridden; only the
// framework's own builder could otherwise make one.
class OwnThreadsServer::Framework final : public grpc::Server {
 public:
  Framework(grpc::ChannelArguments& args, grpc::CompletionQueue* queue, ServerInterceptors interceptors)
      : grpc::Server(&args, std::make_shared<std::vector<std::unique_ptr<grpc::ServerCompletionQueue>>>(),
                     /*min_pollers=*/1, /*max_pollers=*/1, /*sync_cq_timeout_msec=*/0, /*acceptors=*/{},
                     /*server_config_fetcher=*/nullptr, /*server_rq=*/nullptr, std::move(interceptors)),
        queue_(queue) {
    // Calls are queued only on completion queues the server knows of
    // before it starts.
    grpc_server_register_completion_queue(c_server(), queue_->cq(), nullptr);
  }

  bool add(grpc::Service* service) { return RegisterService(nullptr, service); }
  void start() { Start(nullptr, 0); }

 private:
  grpc::CompletionQueue* CallbackCQ() override { return queue_; }

  grpc::CompletionQueue* const queue_;
};

namespace {

// What the framework's shared callback threads do: take each completion
// and run the callback it carries.
void runCallbacks(grpc_completion_queue* queue) {
  for (;;) {
    grpc_event ev = grpc_completion_queue_next(queue, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    if (ev.type == GRPC_QUEUE_SHUTDOWN) return;
    if (ev.type != GRPC_OP_COMPLETE) continue;
    auto* callback = static_cast<grpc_completion_queue_functor*>(ev.tag);
    callback->functor_run(callback, ev.success);
  }
}

}  // namespace

std::unique_ptr<OwnThreadsServer> OwnThreadsServer::Start(grpc::ChannelArguments args,
                                                          const std::vector<grpc::Service*>& services,
                                                          ServerInterceptors interceptors, int threads) {
  std::unique_ptr<OwnThreadsServer> own(new OwnThreadsServer);
  own->queue_ = std::make_unique<grpc::CompletionQueue>();
  for (int i = 0; i < threads; ++i) own->threads_.emplace_back(runCallbacks, own->queue_->cq());
  own->server_ = std::make_unique<Framework>(args, own->queue_.get(), std::move(interceptors));
  for (grpc::Service* service : services) {
    if (!own->server_->add(service)) return nullptr;
  }
  own->server_->start();
  return own;
}

OwnThreadsServer::~OwnThreadsServer() {
  server_.reset();
  queue_->Shutdown();
  for (std::thread& t : threads_) t.join();
}

grpc::Server* OwnThreadsServer::server() const { return server_.get(); }

}  // namespace korvald::rpc
