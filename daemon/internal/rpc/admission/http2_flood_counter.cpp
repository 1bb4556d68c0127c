/*
 * Watches both directions of one HTTP/2 connection by frame headers alone. Each direction's Reader
 * cuts the bytes into headers and skips payloads, keeping a partial header or an unread payload
 * across calls. clientFrame charges client frames to one-second rate windows and tracks open
 * streams, the current header block and request bytes not yet answered. Server frames only release
 * those bytes and end or reset streams. A stream leaves the open map once both sides have ended it
 * or either side has reset it, and its unanswered bytes leave with it.
 */
#include "http2_flood_counter.h"

#include <algorithm>
#include <cstring>

namespace korvald::rpc::admission {
namespace {

// Frame type codes, numbered as the HTTP/2 protocol numbers them.
enum : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
// END_STREAM and ACK are both bit 0x1; which one a frame carries depends on its type.
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr uint8_t kCallerEnded = 1, kServerEnded = 2;

}  // namespace

std::string_view describe(Http2Breach breach) {
  switch (breach) {
    case Http2Breach::None: return "";
    case Http2Breach::NotHttp2: return "not HTTP/2";
    case Http2Breach::FrameTooLarge: return "frame too large";
    case Http2Breach::HeaderBlockTooLarge: return "header block too large";
    case Http2Breach::HeaderBlockInterrupted: return "header block interrupted";
    case Http2Breach::TooManyOpenStreams: return "too many streams open";
    case Http2Breach::TooManyNewStreams: return "too many new streams";
    case Http2Breach::TooManyResets: return "too many streams reset";
    case Http2Breach::TooManyControlFrames: return "too many settings or pings";
    case Http2Breach::PushPromiseFromClient: return "PUSH_PROMISE from a client";
    case Http2Breach::TooManyFrames: return "too many frames";
    case Http2Breach::TooManyLowValueFrames: return "too many frames that carry nothing";
    case Http2Breach::TooManyUnansweredBytes: return "too many request bytes unanswered";
  }
  return "";
}

// The preface is matched over whatever overlap this call holds, so it may arrive split across
// calls; what is still to come waits in preface_.
bool Http2FloodCounter::Reader::next(std::string_view& bytes, Frame& frame, bool& prefaceOk) {
  while (!bytes.empty()) {
    if (!preface_.empty()) {
      const size_t n = std::min(preface_.size(), bytes.size());
      if (bytes.substr(0, n) != preface_.substr(0, n)) {
        prefaceOk = false;
        return false;
      }
      preface_.remove_prefix(n);
      bytes.remove_prefix(n);
      continue;
    }
    if (payloadLeft_ > 0) {
      const size_t n = std::min(payloadLeft_, bytes.size());
      payloadLeft_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    // A header may span calls: the bytes gathered so far stay in header_, and a later call
    // completes it.
    const size_t n = std::min(sizeof header_ - headerHave_, bytes.size());
    std::memcpy(header_ + headerHave_, bytes.data(), n);
    headerHave_ += n;
    bytes.remove_prefix(n);
    if (headerHave_ < sizeof header_) return false;
    headerHave_ = 0;
    frame.length = uint32_t{header_[0]} << 16 | uint32_t{header_[1]} << 8 | header_[2];
    frame.type = header_[3];
    frame.flags = header_[4];
    frame.stream = (uint32_t{header_[5]} << 24 | uint32_t{header_[6]} << 16 | uint32_t{header_[7]} << 8 | header_[8]) &
                   0x7fffffffu;
    // The frame is returned as soon as its header is complete, and later passes skip its payload.
    // A breach is therefore found without waiting for the payload to arrive.
    payloadLeft_ = frame.length;
    return true;
  }
  return false;
}

bool Http2FloodCounter::PerSecond::take(Clock::time_point now, size_t most) {
  // The windows are fixed, not sliding: the count restarts at the first take a full second or more
  // after the window began. With most 100 and a window begun at 0 s, the 101st take at 0.5 s
  // fails, and a take at exactly 1.0 s starts a new window.
  if (!started_ || now - start_ >= std::chrono::seconds(1)) {
    started_ = true;
    start_ = now;
    used_ = 0;
  }
  return ++used_ <= most;
}

Http2Breach Http2FloodCounter::fromClient(std::string_view bytes, Clock::time_point now) {
  Frame f{};
  bool prefaceOk = true;
  while (client_.next(bytes, f, prefaceOk)) {
    if (Http2Breach b = clientFrame(f, now); b != Http2Breach::None) return b;
  }
  return prefaceOk ? Http2Breach::None : Http2Breach::NotHttp2;
}

void Http2FloodCounter::fromServer(std::string_view bytes) {
  Frame f{};
  bool prefaceOk = true;
  while (server_.next(bytes, f, prefaceOk)) serverFrame(f);
}

// Every frame is charged to the total budget first, even one that another bound then refuses. The
// size test uses the header's length, so padding is included.
Http2Breach Http2FloodCounter::clientFrame(const Frame& f, Clock::time_point now) {
  if (!frames_.take(now, limits_.framesPerSecond)) return Http2Breach::TooManyFrames;
  if (f.length > limits_.frameBytes) return Http2Breach::FrameTooLarge;
  bool lowValue = false;
  if (inBlock_) {
    if (f.type != kContinuation || f.stream != blockStream_) return Http2Breach::HeaderBlockInterrupted;
    blockBytes_ += f.length;
    if (blockBytes_ > limits_.headerBlockBytes) return Http2Breach::HeaderBlockTooLarge;
    inBlock_ = (f.flags & kEndHeaders) == 0;
    // Only an empty CONTINUATION that leaves the block open is low value; an empty one that ends
    // the block is not.
    lowValue = f.length == 0 && inBlock_;
  } else {
    switch (f.type) {
      case kHeaders:
        blockStream_ = f.stream;
        blockBytes_ = f.length;
        if (blockBytes_ > limits_.headerBlockBytes) return Http2Breach::HeaderBlockTooLarge;
        inBlock_ = (f.flags & kEndHeaders) == 0;
        // Only odd ids above the highest seen count as new streams. Trailers, reused lower ids and
        // even ids open nothing.
        if (f.stream % 2 == 1 && f.stream > lastStream_) {
          lastStream_ = f.stream;
          if (!newStreams_.take(now, limits_.newStreamsPerSecond)) return Http2Breach::TooManyNewStreams;
          open_.emplace(f.stream, Stream{});
          // The check comes after the insert, so with a bound of 256 it is the 257th open stream
          // that breaks it.
          if (open_.size() > limits_.openStreams) return Http2Breach::TooManyOpenStreams;
        }
        if (f.flags & kEndStream) ended(f.stream, kCallerEnded);
        break;
      case kContinuation:
        return Http2Breach::HeaderBlockInterrupted;
      case kData:
        // DATA on a stream that is not open adds nothing to the unanswered bytes.
        if (auto it = open_.find(f.stream); it != open_.end()) {
          it->second.unanswered += f.length;
          unanswered_ += f.length;
          if (unanswered_ > limits_.unansweredRequestBytes) return Http2Breach::TooManyUnansweredBytes;
        }
        if (f.flags & kEndStream) {
          ended(f.stream, kCallerEnded);
        } else {
          lowValue = f.length == 0;
        }
        break;
      case kRstStream:
        // A reset is charged to the reset rate whether or not its stream is open.
        if (!resets_.take(now, limits_.resetsPerSecond)) return Http2Breach::TooManyResets;
        if (auto it = open_.find(f.stream); it != open_.end()) close(it);
        break;
      case kSettings:
      case kPing:
        if (f.flags & kAck) {
          lowValue = true;
        } else if (!control_.take(now, limits_.controlFramesPerSecond)) {
          return Http2Breach::TooManyControlFrames;
        }
        break;
      case kPushPromise:
        return Http2Breach::PushPromiseFromClient;
      case kGoAway:
        break;
      case kWindowUpdate:
      case kPriority:
      default:  // and the types the protocol does not define
        lowValue = true;
        break;
    }
  }
  if (lowValue && !lowValue_.take(now, limits_.lowValueFramesPerSecond)) return Http2Breach::TooManyLowValueFrames;
  return Http2Breach::None;
}

void Http2FloodCounter::serverFrame(const Frame& f) {
  // Frames on streams not in the open map are ignored. Stream 0 is among them, being even, so the
  // server's SETTINGS, PING and GOAWAY change nothing.
  auto it = open_.find(f.stream);
  if (it == open_.end()) return;
  switch (f.type) {
    case kHeaders:
    case kData:
      // The server has taken what came before on this stream.
      unanswered_ -= it->second.unanswered;
      it->second.unanswered = 0;
      if (f.flags & kEndStream) ended(f.stream, kServerEnded);
      break;
    case kRstStream:
      close(it);
      break;
    default:
      break;
  }
}

void Http2FloodCounter::ended(uint32_t stream, uint8_t side) {
  auto it = open_.find(stream);
  if (it == open_.end()) return;
  it->second.ended |= side;
  if (it->second.ended == (kCallerEnded | kServerEnded)) close(it);
}

// The stream's unanswered bytes leave the total before the entry is erased; the iterator is
// invalid afterwards.
void Http2FloodCounter::close(std::unordered_map<uint32_t, Stream>::iterator it) {
  unanswered_ -= it->second.unanswered;
  open_.erase(it);
}

}  // namespace korvald::rpc::admission
