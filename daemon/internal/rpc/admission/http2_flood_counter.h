#pragma once
// Counts one HTTP/2 connection's frames as they pass, both ways, and tells
// when the caller breaks a bound. The RPC framework of this version bounds
// none of these floods itself (streams opened and reset at once, header
// blocks that never end, streams beyond its own advertised maximum before
// the caller acknowledged it, frames that carry nothing): the connection is
// then closed before they fill the service's memory or its pollers. Only the
// nine-byte frame headers are read; payloads are counted off unread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace korvald::rpc::admission {

/// Calls open at once on one connection: what the framework advertises as
/// its maximum of concurrent streams. A client that opens more, whether or
/// not it has acknowledged that setting yet, is misbehaving.
inline constexpr size_t kMaxOpenStreams = 256;
/// New streams one connection may open per second: a client calling as fast
/// as it can over one connection opens about 2,000 (one call takes about
/// 0.5 ms here); beyond that each stream is only work for the pollers.
inline constexpr size_t kMaxNewStreamsPerSecond = 4000;
/// Streams the caller may reset per second: a real client cancels a call
/// now and then; opening and resetting streams at once costs the framework
/// a call each while the bound on open streams never sees them.
inline constexpr size_t kMaxResetsPerSecond = 100;
/// The largest header block (HEADERS and its CONTINUATION frames, padding
/// included), the same bound the framework holds the decoded block to: a
/// block that never ends is otherwise kept in memory whole.
inline constexpr size_t kMaxHeaderBlockBytes = 16 * 1024;
/// The largest frame payload: the framework's advertised SETTINGS_MAX_FRAME_SIZE
/// (the protocol's default), which no client may exceed.
inline constexpr size_t kMaxFrameBytes = 16 * 1024;
/// SETTINGS and PING frames (not their acknowledgements) per second: a
/// client sends one SETTINGS at the start and pings to measure the link;
/// each is answered, so a flood of them is a flood of answers.
inline constexpr size_t kMaxControlFramesPerSecond = 100;
/// Frames of every type per second on one connection: several per call at
/// the fastest call rate above.
inline constexpr size_t kMaxFramesPerSecond = 20000;
/// Frames that carry nothing a call needs, per second: zero-length DATA and
/// CONTINUATION without an end flag, WINDOW_UPDATE, PRIORITY, the
/// acknowledgements of SETTINGS and PING, and frame types the protocol does
/// not define. A client sends a few per call; the framework still parses
/// each, so a stream of them slows every connection's calls.
inline constexpr size_t kMaxLowValueFramesPerSecond = 1000;

/// Request bytes (DATA payloads) the caller may have sent on its open
/// streams that the server has not begun to answer yet. The framework
/// takes in a whole message before it checks its size and lets many
/// streams fill at once, so without this a caller that starts many large
/// requests holds that many messages in the service. The largest request
/// the framework takes (4 MiB) fits with room for the small calls beside it.
inline constexpr size_t kMaxUnansweredRequestBytes = 5u << 20;
/// The same over all the connections of one account, held by the relay:
/// an account's clients send one large request at a time (a Connect that
/// carries a whole engine configuration), so this is room for the largest on
/// one connection and for the calls of its other connections beside it. The
/// bound of one connection alone would let an account's 32 connections hold
/// 160 MiB.
inline constexpr size_t kMaxUnansweredRequestBytesPerAccount = 8u << 20;

/// The bounds a connection's frames are held to (defaults above); the
/// relay holds the per-account one.
struct Http2Limits {
  size_t openStreams = kMaxOpenStreams;
  size_t newStreamsPerSecond = kMaxNewStreamsPerSecond;
  size_t resetsPerSecond = kMaxResetsPerSecond;
  size_t headerBlockBytes = kMaxHeaderBlockBytes;
  size_t frameBytes = kMaxFrameBytes;
  size_t controlFramesPerSecond = kMaxControlFramesPerSecond;
  size_t framesPerSecond = kMaxFramesPerSecond;
  size_t lowValueFramesPerSecond = kMaxLowValueFramesPerSecond;
  size_t unansweredRequestBytes = kMaxUnansweredRequestBytes;
  size_t unansweredRequestBytesPerAccount = kMaxUnansweredRequestBytesPerAccount;
};

/// The bound a connection broke, or None.
enum class Http2Breach {
  None,
  NotHttp2,
  FrameTooLarge,
  HeaderBlockTooLarge,
  HeaderBlockInterrupted,
  TooManyOpenStreams,
  TooManyNewStreams,
  TooManyResets,
  TooManyControlFrames,
  PushPromiseFromClient,
  TooManyFrames,
  TooManyLowValueFrames,
  TooManyUnansweredBytes,
};

/// The breach as a short text for the log ("" for None).
std::string_view describe(Http2Breach breach);

/// The counter of one connection. Fed every byte of both directions in
/// order; once it has answered a breach, the connection is to be closed and
/// the counter is not fed again.
class Http2FloodCounter {
 public:
  /// What every client connection begins with.
  static constexpr std::string_view kClientPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

  using Clock = std::chrono::steady_clock;

  explicit Http2FloodCounter(Http2Limits limits = {}) : limits_(limits) {}

  /// Bytes the caller sent, read at `now`.
  Http2Breach fromClient(std::string_view bytes, Clock::time_point now);
  /// Bytes the server sent (they end streams; they break no bound).
  void fromServer(std::string_view bytes);

  /// Streams open now, as far as the frames seen tell.
  size_t openStreams() const { return open_.size(); }
  /// Request bytes on open streams the server has not begun to answer.
  size_t unansweredBytes() const { return unanswered_; }

 private:
  struct Frame {
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
  };

  // Splits one direction's bytes into frame headers, payloads counted off.
  class Reader {
   public:
    explicit Reader(std::string_view preface) : preface_(preface) {}
    // Takes bytes from the front of `bytes`; true with `frame` filled once a
    // whole frame header has been read. `prefaceOk` turns false when the
    // preface's bytes differ.
    bool next(std::string_view& bytes, Frame& frame, bool& prefaceOk);

   private:
    std::string_view preface_;  // what is still to come of it
    unsigned char header_[9] = {};
    size_t headerHave_ = 0;
    size_t payloadLeft_ = 0;
  };

  // Events counted over one-second windows.
  class PerSecond {
   public:
    bool take(Clock::time_point now, size_t most);

   private:
    Clock::time_point start_{};
    bool started_ = false;
    size_t used_ = 0;
  };

  Http2Breach clientFrame(const Frame& f, Clock::time_point now);
  void serverFrame(const Frame& f);
  // An open stream: which sides have ended it (bit 1 the caller's, bit 2
  // the server's) and the caller's bytes on it since the server's last frame.
  struct Stream {
    uint8_t ended = 0;
    size_t unanswered = 0;
  };

  // A side's end of `stream`; the stream is closed once both sides ended.
  void ended(uint32_t stream, uint8_t side);
  void close(std::unordered_map<uint32_t, Stream>::iterator it);

  const Http2Limits limits_;
  Reader client_{kClientPreface};
  Reader server_{{}};
  std::unordered_map<uint32_t, Stream> open_;
  size_t unanswered_ = 0;
  uint32_t lastStream_ = 0;
  bool inBlock_ = false;
  uint32_t blockStream_ = 0;
  size_t blockBytes_ = 0;
  PerSecond newStreams_, resets_, control_, frames_, lowValue_;
};

}  // namespace korvald::rpc::admission
