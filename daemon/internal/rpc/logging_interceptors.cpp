#include "logging_interceptors.h"

#include <chrono>
#include <string>

namespace korvald::rpc {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

std::string errorText(const grpc::Status& status) {
  return status.error_message().empty() ? "status code " + std::to_string(status.error_code())
                                        : status.error_message();
}

class CallLogging : public grpc::experimental::Interceptor {
 public:
  CallLogging(logging::Logger log, std::string method, bool stream)
      : log_(std::move(log)), method_(std::move(method)), stream_(stream) {
    if (stream_) log_.debug("stream started", {{"method", method_}});
  }

  ~CallLogging() override {
    // A call the framework ends without sending a status (the client went
    // away first) still gets its end entry.
    if (!logged_) logEnd(grpc::Status(grpc::StatusCode::CANCELLED, "call ended without a status"));
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      logEnd(methods->GetSendStatus());
    }
    methods->Proceed();
  }

 private:
  void logEnd(const grpc::Status& status) {
    logged_ = true;
    logging::Fields fields{{"method", method_},
                           logging::duration_ms("duration", std::chrono::steady_clock::now() - start_)};
    if (!status.ok()) fields.push_back(logging::err(errorText(status)));
    log_.debug(stream_ ? "stream ended" : "unary RPC", std::move(fields));
  }

  const logging::Logger log_;
  const std::string method_;
  const bool stream_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool logged_ = false;
};

class LoggingFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  LoggingFactory(logging::Logger log, bool streams) : log_(std::move(log)), streams_(streams) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    bool stream = info->type() != ServerRpcInfo::Type::UNARY;
    // Every call passes here: at a level above debug it costs nothing more.
    if (stream != streams_ || log_.level() > logging::Level::Debug) return nullptr;
    return new CallLogging(log_, info->method(), stream);
  }

 private:
  const logging::Logger log_;
  const bool streams_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> unaryLogging(logging::Logger log) {
  return std::make_unique<LoggingFactory>(std::move(log), false);
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> streamLogging(logging::Logger log) {
  return std::make_unique<LoggingFactory>(std::move(log), true);
}

}  // namespace korvald::rpc
