// The HTTP/2 flood counter fed byte strings: each bound at its value and one
// past it, frames split anywhere, the preface byte by byte, padding and
// lengths at their edges.
#include "http2_flood_counter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvald::rpc::admission {
namespace {

using namespace std::chrono_literals;
using Clock = Http2FloodCounter::Clock;

// Frame type codes as the protocol numbers them, under the names it uses for them.
enum : uint8_t { DATA = 0x0, HEADERS = 0x1, PRIORITY = 0x2, RST_STREAM = 0x3, SETTINGS = 0x4, PUSH_PROMISE = 0x5,
                 PING = 0x6, GOAWAY = 0x7, WINDOW_UPDATE = 0x8, CONTINUATION = 0x9 };
constexpr uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8;

// A frame header announcing `length` bytes, without them.
std::string header(size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  // Nine bytes: a 24-bit big-endian length, the type, the flags and a 32-bit big-endian stream id.
  // No payload is appended, so a header alone can announce more bytes than are ever sent.
  std::string h(9, '\0');
  h[0] = static_cast<char>(length >> 16);
  h[1] = static_cast<char>(length >> 8);
  h[2] = static_cast<char>(length);
  h[3] = static_cast<char>(type);
  h[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
  return h;
}

// The payload length in the frame header at `at` of `bytes`.
size_t frameLength(const std::string& bytes, size_t at) {
  auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[at + i])); };
  // Reads back the 24-bit length that header writes; used to walk a byte string frame by frame.
  return byte(0) << 16 | byte(1) << 8 | byte(2);
}

// A whole frame whose payload is `length` filler bytes.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, size_t length = 0) {
  // The filler is 'x', and a frame of length 0 is its header alone.
  return header(length, type, flags, stream) + std::string(length, 'x');
}

// A padded frame: the pad-length byte, `content` bytes, then `pad` zeros.
std::string padded(uint8_t type, uint8_t flags, uint32_t stream, size_t content, uint8_t pad) {
  // The announced length is 1 + content + pad, counting the pad-length byte; for example, content
  // 900 and pad 99 announce 1000.
  return header(1 + content + pad, type, flags | PADDED, stream) + std::string(1, static_cast<char>(pad)) +
         std::string(content, 'x') + std::string(pad, '\0');
}

// The preface plus one SETTINGS without ACK, which is charged to both the frame budget and the
// control rate.
const std::string kStart = std::string(Http2FloodCounter::kClientPreface) + frame(SETTINGS, 0, 0);
// Client streams are odd: index 0 is stream 1, and index 5 is stream 11.
uint32_t stream(size_t i) { return static_cast<uint32_t>(2 * i + 1); }
// Opens a stream and leaves the caller's side open.
std::string opens(size_t i) { return frame(HEADERS, END_HEADERS, stream(i), 20); }
// Opens a stream and ends the caller's side in the same HEADERS frame.
std::string calls(size_t i) { return frame(HEADERS, END_HEADERS | END_STREAM, stream(i), 20); }
// The server's final HEADERS for the same index; it ends the server's side and, after calls,
// closes the stream.
std::string answers(size_t i) { return frame(HEADERS, END_HEADERS | END_STREAM, stream(i), 10); }

// One bound: after `setup`, `bound` units are taken and the next one breaks
// it. `server` (when set) answers each unit before the next.
struct Row {
  const char* name;
  std::string setup;
  std::function<std::string(size_t)> unit;
  // The count of units that pass; the unit with index bound is the one expected to break.
  size_t bound;
  Http2Breach breach;
  // Fed after each passing unit, never after the breaking one.
  std::function<std::string(size_t)> server = nullptr;
};

std::vector<Row> rows() {
  // Default limits, so each row's bound follows the header's constants.
  const Http2Limits d;
  // Two frames, SETTINGS and the HEADERS of stream 1, both already charged to the frame budget.
  const std::string openStream = kStart + opens(0);
  // Leaves a header block open on stream 3, so only CONTINUATION frames on stream 3 may follow.
  const std::string openBlock = openStream + frame(HEADERS, 0, 3, 10);
  // A unit that ignores its index and repeats one frame.
  auto repeat = [](std::string f) { return [f](size_t) { return f; }; };
  // Worked bounds: 256 opens pass and the 257th breaks. Answered calls keep at most one stream
  // open, so the 4001st new stream breaks on rate alone. The control row's setup is the preface
  // only, so all 100 control frames are units. The frame row takes 20000 - 2 units because its
  // setup spent two frames. The request row takes 5 MiB / 16 KiB = 320 full frames, exactly the
  // bound. The CONTINUATION row starts at 1024 bytes and takes 15 more to reach 16384.
  return {
      {"open streams", kStart, opens, d.openStreams, Http2Breach::TooManyOpenStreams},
      {"new streams per second, each answered", kStart, calls, d.newStreamsPerSecond, Http2Breach::TooManyNewStreams,
       answers},
      {"resets per second", kStart,
       [](size_t i) { return opens(i) + frame(RST_STREAM, 0, stream(i), 4); }, d.resetsPerSecond,
       Http2Breach::TooManyResets},
      {"SETTINGS and PING per second", kStart.substr(0, 24),
       [](size_t i) { return frame(i % 2 ? PING : SETTINGS, 0, 0, i % 2 ? 8 : 6); }, d.controlFramesPerSecond,
       Http2Breach::TooManyControlFrames},
      {"frames per second", openStream, repeat(frame(DATA, 0, 1, 1)), d.framesPerSecond - 2,
       Http2Breach::TooManyFrames},
      {"WINDOW_UPDATE", openStream, repeat(frame(WINDOW_UPDATE, 0, 1, 4)), d.lowValueFramesPerSecond,
       Http2Breach::TooManyLowValueFrames},
      {"PRIORITY", openStream, repeat(frame(PRIORITY, 0, 1, 5)), d.lowValueFramesPerSecond,
       Http2Breach::TooManyLowValueFrames},
      {"zero-length DATA", openStream, repeat(frame(DATA, 0, 1)), d.lowValueFramesPerSecond,
       Http2Breach::TooManyLowValueFrames},
      {"unknown frame types", openStream, [](size_t i) { return frame(static_cast<uint8_t>(0x0a + i % 200), 0, 1, i % 3); },
       d.lowValueFramesPerSecond, Http2Breach::TooManyLowValueFrames},
      {"acknowledgements", openStream, [](size_t i) { return frame(i % 2 ? PING : SETTINGS, ACK, 0, i % 2 ? 8 : 0); },
       d.lowValueFramesPerSecond, Http2Breach::TooManyLowValueFrames},
      {"zero-length CONTINUATION", openBlock, repeat(frame(CONTINUATION, 0, 3)), d.lowValueFramesPerSecond,
       Http2Breach::TooManyLowValueFrames},
      {"request bytes unanswered", openStream, repeat(frame(DATA, 0, 1, 16 * 1024)),
       d.unansweredRequestBytes / (16 * 1024), Http2Breach::TooManyUnansweredBytes},
      {"header block bytes in CONTINUATION", kStart + frame(HEADERS, 0, 1, 1024),
       repeat(frame(CONTINUATION, 0, 1, 1024)), d.headerBlockBytes / 1024 - 1, Http2Breach::HeaderBlockTooLarge},
  };
}

// Each row runs on a fresh counter at one instant, so no window renews partway through.
TEST(Http2FloodCounter, EveryBoundHoldsAtItsValueAndBreaksOnePast) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Http2FloodCounter counter;
    const auto now = Clock::now();
    ASSERT_EQ(counter.fromClient(row.setup, now), Http2Breach::None);
    for (size_t i = 0; i < row.bound; ++i) {
      ASSERT_EQ(counter.fromClient(row.unit(i), now), Http2Breach::None) << "unit " << i;
      if (row.server) counter.fromServer(row.server(i));
    }
    EXPECT_EQ(counter.fromClient(row.unit(row.bound), now), row.breach);
  }
}

TEST(Http2FloodCounter, RatesCountOverOneSecond) {
  for (const Row& row : rows()) {
    // These three bounds are not rates, so a new second does not renew them.
    if (row.breach == Http2Breach::TooManyOpenStreams || row.breach == Http2Breach::HeaderBlockTooLarge ||
        row.breach == Http2Breach::TooManyUnansweredBytes) {
      continue;
    }
    SCOPED_TRACE(row.name);
    Http2FloodCounter counter;
    const auto start = Clock::now();
    ASSERT_EQ(counter.fromClient(row.setup, start), Http2Breach::None);
    size_t i = 0;
    for (; i < row.bound; ++i) {
      ASSERT_EQ(counter.fromClient(row.unit(i), start), Http2Breach::None);
      if (row.server) counter.fromServer(row.server(i));
    }
    // Still the same second just before it ends; a new one once it has.
    Http2FloodCounter late = counter;
    EXPECT_EQ(late.fromClient(row.unit(i), start + 999ms), row.breach);
    // Exactly one second after the start the window restarts, since an elapsed time equal to one
    // second already renews it.
    ASSERT_EQ(counter.fromClient(row.unit(i), start + 1s), Http2Breach::None);
  }
}

// Every kind of frame counts toward the connection's budget of frames, the
// ones another bound also counts among them: with only that budget low,
// the frame past it breaks it, whatever its kind.
TEST(Http2FloodCounter, EveryFrameTypeCountsTowardTheFrameBudget) {
  const auto now = Clock::now();
  Http2Limits limits;
  // Low enough that the frame budget breaks before any other bound; control 100, resets 100 and
  // low value 1000 are never reached.
  limits.framesPerSecond = 12;
  // The setup's SETTINGS, HEADERS and open block count too.
  const size_t setupFrames = 3;
  // HEADERS units start at index 10, stream 21, above the setup's streams, so each opens a new
  // stream. RST_STREAM units name streams never opened, yet each still spends a frame.
  struct Kind {
    const char* name;
    std::function<std::string(size_t)> unit;
  } kinds[] = {
      {"DATA", [](size_t) { return frame(DATA, 0, 1, 1); }},
      {"zero-length DATA", [](size_t) { return frame(DATA, 0, 1); }},
      {"HEADERS of new streams", [](size_t i) { return calls(i + 10); }},
      {"PRIORITY", [](size_t) { return frame(PRIORITY, 0, 1, 5); }},
      {"RST_STREAM", [](size_t i) { return frame(RST_STREAM, 0, stream(i + 10), 4); }},
      {"SETTINGS", [](size_t) { return frame(SETTINGS, 0, 0, 6); }},
      {"PING", [](size_t) { return frame(PING, 0, 0, 8); }},
      {"acknowledgements", [](size_t i) { return frame(i % 2 ? PING : SETTINGS, ACK, 0, i % 2 ? 8 : 0); }},
      {"GOAWAY", [](size_t) { return frame(GOAWAY, 0, 0, 8); }},
      {"WINDOW_UPDATE", [](size_t) { return frame(WINDOW_UPDATE, 0, 0, 4); }},
      {"unknown types", [](size_t i) { return frame(static_cast<uint8_t>(0x0a + i), 0, 0, 1); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Http2FloodCounter counter(limits);
    ASSERT_EQ(counter.fromClient(kStart + opens(0) + frame(HEADERS, END_HEADERS, 3, 4), now), Http2Breach::None);
    for (size_t i = 0; i < limits.framesPerSecond - setupFrames; ++i) {
      ASSERT_EQ(counter.fromClient(kind.unit(i), now), Http2Breach::None) << "frame " << i;
    }
    // The unit fed here is the thirteenth frame of the second: 3 setup frames plus 9 units make
    // 12.
    EXPECT_EQ(counter.fromClient(kind.unit(limits.framesPerSecond), now), Http2Breach::TooManyFrames);
  }
  // CONTINUATION, within its block.
  Http2FloodCounter counter(limits);
  std::string block = kStart + frame(HEADERS, 0, 1, 1);
  // Indices 2 to 11 add ten CONTINUATIONs after SETTINGS and HEADERS: twelve frames in all,
  // holding 11 block bytes.
  for (size_t i = 2; i < limits.framesPerSecond; ++i) block += frame(CONTINUATION, 0, 1, 1);
  ASSERT_EQ(counter.fromClient(block, now), Http2Breach::None);
  // The thirteenth frame breaks the budget, though it would end the block well within the byte
  // bound.
  EXPECT_EQ(counter.fromClient(frame(CONTINUATION, END_HEADERS, 1, 1), now), Http2Breach::TooManyFrames);
}

TEST(Http2FloodCounter, StreamsCloseWhenBothSidesEndedOrEitherReset) {
  Http2FloodCounter counter;
  const auto now = Clock::now();
  std::string all = kStart;
  // 256 streams, ids 1 to 511, exactly the default bound.
  for (size_t i = 0; i < kMaxOpenStreams; ++i) all += opens(i);
  ASSERT_EQ(counter.fromClient(all, now), Http2Breach::None);
  EXPECT_EQ(counter.openStreams(), kMaxOpenStreams);

  // The caller's end alone, or the server's alone, leaves a stream open.
  ASSERT_EQ(counter.fromClient(frame(DATA, END_STREAM, stream(0), 5), now), Http2Breach::None);
  // stream(1) is stream 3: its server side ends while its caller side stays open.
  counter.fromServer(frame(DATA, END_STREAM, stream(1), 5));
  EXPECT_EQ(counter.openStreams(), kMaxOpenStreams);
  Http2FloodCounter full = counter;
  EXPECT_EQ(full.fromClient(opens(kMaxOpenStreams), now), Http2Breach::TooManyOpenStreams);

  // Both ends, the server's reset and the caller's reset each free one.
  counter.fromServer(frame(HEADERS, END_HEADERS | END_STREAM, stream(0), 3));
  counter.fromServer(frame(RST_STREAM, 0, stream(2), 4));
  ASSERT_EQ(counter.fromClient(frame(RST_STREAM, 0, stream(3), 4), now), Http2Breach::None);
  EXPECT_EQ(counter.openStreams(), kMaxOpenStreams - 3);
  std::string three;
  // The three new ids are above every id seen, so they count as new streams and fill the map back
  // to 256.
  for (size_t i = kMaxOpenStreams; i < kMaxOpenStreams + 3; ++i) three += opens(i);
  ASSERT_EQ(counter.fromClient(three, now), Http2Breach::None);
  EXPECT_EQ(counter.fromClient(opens(kMaxOpenStreams + 3), now), Http2Breach::TooManyOpenStreams);
}

// Request bytes count over every open stream of the connection until the
// server answers on their stream, or the stream ends or is reset.
TEST(Http2FloodCounter, UnansweredRequestBytesAreGivenBackByAnAnswerAnEndOrAReset) {
  const auto now = Clock::now();
  Http2Limits limits;
  limits.unansweredRequestBytes = 3000;
  Http2FloodCounter counter(limits);
  ASSERT_EQ(counter.fromClient(kStart + opens(0) + opens(1) + opens(2), now), Http2Breach::None);
  // 1000 + 1000 + a padded frame of 1 + 900 + 99 = 1000 bytes, so the total meets the bound of
  // 3000 exactly without breaking it.
  ASSERT_EQ(counter.fromClient(frame(DATA, 0, stream(0), 1000) + frame(DATA, 0, stream(1), 1000) +
                                   padded(DATA, END_STREAM, stream(2), 900, 99),
                               now),
            Http2Breach::None);
  EXPECT_EQ(counter.unansweredBytes(), 3000u);
  Http2FloodCounter full = counter;
  EXPECT_EQ(full.fromClient(frame(DATA, 0, stream(0), 1), now), Http2Breach::TooManyUnansweredBytes);

  // The server's window updates and pings answer nothing; its headers do.
  counter.fromServer(frame(WINDOW_UPDATE, 0, stream(0), 4) + frame(PING, ACK, 0, 8));
  EXPECT_EQ(counter.unansweredBytes(), 3000u);
  counter.fromServer(frame(HEADERS, END_HEADERS, stream(0), 10));
  // The server's HEADERS on stream 1 releases the 1000 bytes counted there.
  EXPECT_EQ(counter.unansweredBytes(), 2000u);
  // The caller's reset, and the server's, give a stream's bytes back; a
  // stream answered and ended on both sides holds nothing.
  ASSERT_EQ(counter.fromClient(frame(RST_STREAM, 0, stream(1), 4), now), Http2Breach::None);
  EXPECT_EQ(counter.unansweredBytes(), 1000u);
  counter.fromServer(frame(RST_STREAM, 0, stream(2), 4));
  // The padded DATA had already ended the caller's side of stream 5; the server's reset closes it
  // and returns its 1000.
  EXPECT_EQ(counter.unansweredBytes(), 0u);
  // 3000 more bytes on stream 1 meet the bound again; the server's ending DATA then releases them
  // and closes the stream.
  ASSERT_EQ(counter.fromClient(frame(DATA, END_STREAM, stream(0), 3000), now), Http2Breach::None);
  counter.fromServer(frame(DATA, END_STREAM, stream(0), 5));
  EXPECT_EQ(counter.unansweredBytes(), 0u);
  EXPECT_EQ(counter.openStreams(), 0u);
  // Bytes on a stream that is not open are the framework's to refuse.
  ASSERT_EQ(counter.fromClient(frame(DATA, 0, stream(1), 3001), now), Http2Breach::None);
}

TEST(Http2FloodCounter, OnlyNewOddStreamsAreCountedAsOpened) {
  Http2FloodCounter counter;
  const auto now = Clock::now();
  ASSERT_EQ(counter.fromClient(kStart + opens(5), now), Http2Breach::None);
  // Trailers on an open stream, a header block on an old or an even stream.
  std::string others = frame(HEADERS, END_HEADERS | END_STREAM, stream(5), 4) + frame(HEADERS, END_HEADERS, 3, 4) +
                       frame(HEADERS, END_HEADERS, 12, 4);
  ASSERT_EQ(counter.fromClient(others, now), Http2Breach::None);
  EXPECT_EQ(counter.openStreams(), 1u);
}

TEST(Http2FloodCounter, FrameLengthsAtTheirEdges) {
  const auto now = Clock::now();
  struct Case {
    std::string bytes;
    Http2Breach breach;
  } cases[] = {
      {frame(DATA, 0, 1, kMaxFrameBytes), Http2Breach::None},
      {frame(DATA, 0, 1, kMaxFrameBytes + 1), Http2Breach::FrameTooLarge},
      // Told by the header alone: the payload is never awaited.
      {header(0xffffff, DATA, 0, 1), Http2Breach::FrameTooLarge},
      {header(kMaxFrameBytes + 1, HEADERS, END_HEADERS, 3), Http2Breach::FrameTooLarge},
      {padded(DATA, 0, 1, kMaxFrameBytes - 256, 255), Http2Breach::None},
      {padded(DATA, 0, 1, kMaxFrameBytes - 255, 255), Http2Breach::FrameTooLarge},
  };
  for (const Case& c : cases) {
    Http2FloodCounter counter;
    ASSERT_EQ(counter.fromClient(kStart + opens(0), now), Http2Breach::None);
    EXPECT_EQ(counter.fromClient(c.bytes, now), c.breach) << c.bytes.size() << " bytes";
  }
}

TEST(Http2FloodCounter, HeaderBlockBytesCountPaddingAndEveryFragment) {
  const auto now = Clock::now();
  const size_t most = kMaxHeaderBlockBytes;
  // The padded cases announce 1 + (most - 101) + 100 = most bytes, so both the padding and the
  // pad-length byte count as block bytes. The split cases reach most as 16383 + 1, and one more
  // CONTINUATION byte breaks the bound.
  struct Case {
    const char* name;
    std::string block;
    Http2Breach breach;
  } cases[] = {
      {"one frame at the bound", frame(HEADERS, END_HEADERS, 1, most), Http2Breach::None},
      {"padded, at the bound", padded(HEADERS, END_HEADERS, 1, most - 101, 100), Http2Breach::None},
      {"padded, then one byte more", padded(HEADERS, 0, 1, most - 101, 100) + frame(CONTINUATION, END_HEADERS, 1, 1),
       Http2Breach::HeaderBlockTooLarge},
      {"split, at the bound", frame(HEADERS, 0, 1, most - 1) + frame(CONTINUATION, END_HEADERS, 1, 1),
       Http2Breach::None},
      {"split, one past", frame(HEADERS, 0, 1, most - 1) + frame(CONTINUATION, 0, 1, 1) +
                              frame(CONTINUATION, END_HEADERS, 1, 1),
       Http2Breach::HeaderBlockTooLarge},
      {"interrupted by DATA", frame(HEADERS, 0, 1, 10) + frame(DATA, 0, 1, 1), Http2Breach::HeaderBlockInterrupted},
      {"continued on another stream", frame(HEADERS, 0, 1, 10) + frame(CONTINUATION, END_HEADERS, 3, 1),
       Http2Breach::HeaderBlockInterrupted},
      {"CONTINUATION with no block", frame(CONTINUATION, END_HEADERS, 1, 1), Http2Breach::HeaderBlockInterrupted},
      {"a new block after an ended one", frame(HEADERS, END_HEADERS, 1, most) + frame(HEADERS, END_HEADERS, 3, most),
       Http2Breach::None},
  };
  for (const Case& c : cases) {
    Http2FloodCounter counter;
    EXPECT_EQ(counter.fromClient(kStart + c.block, now), c.breach) << c.name;
  }
}

TEST(Http2FloodCounter, AHeaderBlockBoundBelowTheFrameSizeHoldsInOneFrame) {
  const auto now = Clock::now();
  Http2Limits limits;
  limits.headerBlockBytes = 1000;
  Http2FloodCounter at(limits), past(limits);
  // The bound is enforced on the HEADERS frame itself, not only once CONTINUATION frames add to
  // it.
  EXPECT_EQ(at.fromClient(kStart + frame(HEADERS, END_HEADERS, 1, 1000), now), Http2Breach::None);
  EXPECT_EQ(past.fromClient(kStart + frame(HEADERS, END_HEADERS, 1, 1001), now), Http2Breach::HeaderBlockTooLarge);
}

TEST(Http2FloodCounter, FramesWithContentOrAnEndAreNotLowValue) {
  const auto now = Clock::now();
  // padded(DATA, 0, 1, 0, 0) announces one byte, the pad-length byte, so it is not zero-length. An
  // empty DATA with END_STREAM ends the caller's side, and GOAWAY is not low value.
  const std::string fine[] = {frame(DATA, 0, 1, 1), padded(DATA, 0, 1, 0, 0), frame(DATA, END_STREAM, 1),
                              frame(GOAWAY, 0, 0, 8)};
  for (const std::string& f : fine) {
    Http2FloodCounter counter;
    std::string all = kStart + opens(0);
    // 1001 copies, one past the low-value bound, plus the setup's two frames stay far below the
    // frame budget; 1001 one-byte DATA frames stay below the unanswered bound too.
    for (size_t i = 0; i <= kMaxLowValueFramesPerSecond; ++i) all += f;
    EXPECT_EQ(counter.fromClient(all, now), Http2Breach::None) << "type " << int(f[3]) << " length " << f.size() - 9;
  }
}

TEST(Http2FloodCounter, PushPromiseAndAWrongPrefaceEndTheConnection) {
  const auto now = Clock::now();
  Http2FloodCounter pushing;
  EXPECT_EQ(pushing.fromClient(kStart + opens(0) + frame(PUSH_PROMISE, END_HEADERS, 1, 8), now),
            Http2Breach::PushPromiseFromClient);
  for (size_t at = 0; at < 24; ++at) {
    std::string preface(Http2FloodCounter::kClientPreface);
    // Each of the 24 bytes is changed in turn, so a mismatch anywhere in the preface is caught.
    preface[at] ^= 0x20;
    Http2FloodCounter counter;
    EXPECT_EQ(counter.fromClient(preface, now), Http2Breach::NotHttp2) << "byte " << at;
  }
  Http2FloodCounter http1;
  // An HTTP/1.1 request line differs from the preface at its first byte.
  EXPECT_EQ(http1.fromClient("GET / HTTP/1.1\r\n", now), Http2Breach::NotHttp2);
}

// Every row's bytes fed one byte at a time, and in uneven pieces, give the
// same verdict at the same byte as fed whole.
TEST(Http2FloodCounter, SplitAnywhereGivesTheSameVerdict) {
  const auto now = Clock::now();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    if (row.server) continue;  // interleaved with the server's answers; fed whole above
    std::string all = row.setup;
    for (size_t i = 0; i <= row.bound; ++i) all += row.unit(i);
    const std::string last = row.unit(row.bound);
    // The verdict comes with the byte that completes the header of the last
    // unit's last frame.
    size_t lastFrame = 0;
    // Steps by 9 + payload length through the last unit, so lastFrame ends at the offset of its
    // final frame. For the resets unit (29 bytes of HEADERS, then RST_STREAM), it ends at 29.
    for (size_t at = 0; at < last.size(); at += 9 + frameLength(last, at)) lastFrame = at;
    // The ninth header byte of that frame, the byte after which next returns the frame.
    const size_t breakingByte = all.size() - last.size() + lastFrame + 8;
    // Pieces of 1, 7 and 4099 bytes; the last takes many frames at once.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096 + 3}}) {
      Http2FloodCounter counter;
      size_t at = 0;
      Http2Breach seen = Http2Breach::None;
      for (; at < all.size(); at += piece) {
        seen = counter.fromClient(std::string_view(all).substr(at, piece), now);
        if (seen != Http2Breach::None) break;
      }
      EXPECT_EQ(seen, row.breach) << "pieces of " << piece;
      // The breaking piece must be the one containing breakingByte: it starts at or before that
      // byte and ends after it.
      EXPECT_LE(at, breakingByte) << "pieces of " << piece;
      EXPECT_GT(at + piece, breakingByte) << "pieces of " << piece;
    }
  }
}

TEST(Http2FloodCounter, PrefaceByteByByteThenFrames) {
  const auto now = Clock::now();
  Http2FloodCounter counter;
  const std::string bytes = kStart + calls(0);
  // Each call gets one byte, so the preface match and every frame header complete across calls.
  for (char c : bytes) ASSERT_EQ(counter.fromClient(std::string_view(&c, 1), now), Http2Breach::None);
  EXPECT_EQ(counter.openStreams(), 1u);
  // The server's frames split anywhere still end the stream.
  const std::string answer = frame(SETTINGS, 0, 0, 12) + frame(HEADERS, END_HEADERS, 1, 30) + frame(DATA, 0, 1, 7) +
                             frame(HEADERS, END_HEADERS | END_STREAM, 1, 9);
  for (char c : answer) counter.fromServer(std::string_view(&c, 1));
  EXPECT_EQ(counter.openStreams(), 0u);
}

TEST(Http2FloodCounter, EveryBreachHasAText) {
  for (Http2Breach b : {Http2Breach::NotHttp2, Http2Breach::FrameTooLarge, Http2Breach::HeaderBlockTooLarge,
                        Http2Breach::HeaderBlockInterrupted, Http2Breach::TooManyOpenStreams,
                        Http2Breach::TooManyNewStreams, Http2Breach::TooManyResets,
                        Http2Breach::TooManyControlFrames, Http2Breach::PushPromiseFromClient,
                        Http2Breach::TooManyFrames, Http2Breach::TooManyLowValueFrames,
                        Http2Breach::TooManyUnansweredBytes}) {
    EXPECT_FALSE(describe(b).empty()) << static_cast<int>(b);
  }
  EXPECT_TRUE(describe(Http2Breach::None).empty());
}

}  // namespace
}  // namespace korvald::rpc::admission
