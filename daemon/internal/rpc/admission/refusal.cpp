#include "refusal.h"

#include <nghttp2/nghttp2.h>

#include <cstdint>

namespace korvald::rpc::admission {
namespace {

// The longest method path kept for the log.
constexpr size_t kMethodRoom = 256;

nghttp2_nv header(const char* name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::char_traits<char>::length(name),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::string grpcMessageValue(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

RefusalAnswer::RefusalAnswer(std::string message) : message_(std::move(message)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, reinterpret_cast<nghttp2_on_header_callback>(&RefusalAnswer::onHeader));
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, reinterpret_cast<nghttp2_on_frame_recv_callback>(&RefusalAnswer::onFrame));
  nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // One stream and a small header block are all a refusal needs to read.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 8192},
  };
  if (session_) nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
}

RefusalAnswer::~RefusalAnswer() {
  if (session_) nghttp2_session_del(session_);
}

int RefusalAnswer::onHeader(nghttp2_session*, const void* frame, const unsigned char* name, size_t namelen,
                            const unsigned char* value, size_t valuelen, unsigned char, void* self) {
  auto* me = static_cast<RefusalAnswer*>(self);
  const auto* f = static_cast<const nghttp2_frame*>(frame);
  if (f->hd.type == NGHTTP2_HEADERS && me->method_.empty() && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path") {
    me->method_.assign(reinterpret_cast<const char*>(value), std::min(valuelen, kMethodRoom));
  }
  return 0;
}

int RefusalAnswer::onFrame(nghttp2_session*, const void* frame, void* self) {
  auto* me = static_cast<RefusalAnswer*>(self);
  const auto* f = static_cast<const nghttp2_frame*>(frame);
  if (!me->answered_ && f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    me->answer(f->hd.stream_id);
  }
  return 0;
}

void RefusalAnswer::answer(int32_t stream) {
  answered_ = true;
  // A trailers-only response: the status in the one HEADERS frame that ends
  // the stream, then GOAWAY so the caller opens no further stream here.
  const std::string ok = "200", type = "application/grpc", code = "7", text = grpcMessageValue(message_);
  const nghttp2_nv headers[] = {header(":status", ok), header("content-type", type), header("grpc-status", code),
                                header("grpc-message", text)};
  nghttp2_submit_response(session_, stream, headers, 4, nullptr);
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_NO_ERROR, nullptr, 0);
}

bool RefusalAnswer::received(std::string_view bytes) {
  if (!session_) return false;
  if (answered_) return true;  // the rest is read and dropped
  ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return used >= 0;
}

std::string RefusalAnswer::pending() {
  std::string out;
  if (!session_) return out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace korvald::rpc::admission
