#pragma once
// The answer a refused caller gets: just enough HTTP/2 to end its first call
// with PERMISSION_DENIED and the reason, and then the end of the connection.
// The RPC framework never sees such a connection.
#include <memory>
#include <string>
#include <string_view>

struct nghttp2_session;

namespace korvald::rpc::admission {

/// One refused connection's HTTP/2 exchange, fed with what the caller sends.
class RefusalAnswer {
 public:
  /// `message` is the status text of the refusal.
  explicit RefusalAnswer(std::string message);
  ~RefusalAnswer();
  RefusalAnswer(const RefusalAnswer&) = delete;
  RefusalAnswer& operator=(const RefusalAnswer&) = delete;

  /// Takes bytes read from the caller. False when they are not HTTP/2: the
  /// connection is then simply closed.
  bool received(std::string_view bytes);
  /// What is to be sent to the caller now (possibly nothing).
  std::string pending();
  /// Whether the first call has been answered (and the connection ended on
  /// the HTTP/2 level); once `pending` is sent, the connection can close.
  bool answered() const { return answered_; }
  /// The method path of the first call, once it was received.
  const std::string& method() const { return method_; }

 private:
  static int onHeader(nghttp2_session*, const void* frame, const unsigned char* name, size_t namelen,
                      const unsigned char* value, size_t valuelen, unsigned char flags, void* self);
  static int onFrame(nghttp2_session*, const void* frame, void* self);
  void answer(int32_t stream);

  const std::string message_;
  nghttp2_session* session_ = nullptr;
  std::string method_;
  bool answered_ = false;
};

/// `text` percent-encoded as a grpc-message value.
std::string grpcMessageValue(std::string_view text);

}  // namespace korvald::rpc::admission
