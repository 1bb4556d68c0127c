#include "malformed_request.h"

namespace korvald::rpc {
namespace {

using grpc::experimental::InterceptionHookPoints;

class MalformedRequestText : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The framework hands on no message when the request did not decode.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() == nullptr) {
      undecoded_ = true;
    }
    if (undecoded_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      // A synchronous handler's framework answers INTERNAL, a callback
      // handler's UNIMPLEMENTED, both without a text.
      if ((status.error_code() == grpc::StatusCode::INTERNAL ||
           status.error_code() == grpc::StatusCode::UNIMPLEMENTED) &&
          status.error_message().empty()) {
        methods->ModifySendStatus(grpc::Status(grpc::StatusCode::INTERNAL, kMalformedRequest));
      }
    }
    methods->Proceed();
  }

 private:
  bool undecoded_ = false;
};

class Factory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new MalformedRequestText;
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> malformedRequestText() {
  return std::make_unique<Factory>();
}

}  // namespace korvald::rpc
