#include "frame_guard.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/accounts.h"
#include "refusal.h"

namespace korvald::rpc::admission {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;
// Bytes read from one side per wake-up, so every connection gets its turn.
constexpr size_t kReadChunk = 16 * 1024;
// Log entries about closed connections per second.
constexpr size_t kLogPerSecond = 20;

enum : uint8_t { kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPushPromise = 0x5, kPing = 0x6,
                 kWindowUpdate = 0x8, kContinuation = 0x9 };
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr uint32_t kCancel = 0x8;

std::string frameHeader(size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  std::string out(kFrameHeader, '\0');
  out[0] = static_cast<char>(length >> 16);
  out[1] = static_cast<char>(length >> 8);
  out[2] = static_cast<char>(length);
  out[3] = static_cast<char>(type);
  out[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
  return out;
}

std::string word(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i));
  return out;
}

// An HPACK integer with a `prefix`-bit prefix, its first byte or-ed with `first`.
void hpackInteger(std::string& out, uint8_t first, int prefix, size_t value) {
  const size_t most = (1u << prefix) - 1;
  if (value < most) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | most));
  for (value -= most; value >= 128; value >>= 7) out.push_back(static_cast<char>((value & 127) | 128));
  out.push_back(static_cast<char>(value));
}

void hpackText(std::string& out, std::string_view text) {
  hpackInteger(out, 0, 7, text.size());
  out.append(text);
}

// A trailers-only answer that ends `stream` with RESOURCE_EXHAUSTED and
// `message`. Only literals that are never indexed: the caller's header
// tables stay exactly as the framework's encoder left them.
std::string exhausted(uint32_t stream, std::string_view message) {
  std::string block;
  block.push_back(static_cast<char>(0x88));  // :status 200, from the static table
  hpackInteger(block, 0x10, 4, 31);          // content-type, never indexed
  hpackText(block, "application/grpc");
  for (auto [name, value] : {std::pair<std::string_view, std::string>{"grpc-status", "8"},
                             {"grpc-message", grpcMessageValue(message)}}) {
    block.push_back(static_cast<char>(0x10));
    hpackText(block, name);
    hpackText(block, value);
  }
  return frameHeader(block.size(), kHeaders, kEndStream | kEndHeaders, stream) + block;
}

// Counts events in the current second.
class Budget {
 public:
  bool take(Clock::time_point now, size_t most) {
    if (now - start_ >= 1s) {
      start_ = now;
      used_ = 0;
    }
    return ++used_ <= most;
  }

 private:
  Clock::time_point start_{};
  size_t used_ = 0;
};

// Reads one direction's frame headers as the bytes go by; payloads are only
// counted off.
struct FrameReader {
  size_t prefaceLeft = 0;
  std::string header;
  size_t payloadLeft = 0;
  bool forwarding = true;
  // A header block in progress: CONTINUATION frames of `blockStream` only.
  bool inBlock = false;
  uint32_t blockStream = 0;
  size_t blockBytes = 0;
  bool blockRefused = false;

  bool atBoundary() const { return prefaceLeft == 0 && header.empty() && payloadLeft == 0 && !inBlock; }

  enum class Step { More, FrameEnded, Header };
  // Takes payload bytes (into `out` when forwarding) or header bytes from
  // the front of `bytes`: Header once a whole frame header is in `header`.
  Step take(std::string_view& bytes, std::string& out) {
    if (payloadLeft > 0) {
      size_t n = std::min(payloadLeft, bytes.size());
      if (forwarding) out.append(bytes.substr(0, n));
      payloadLeft -= n;
      bytes.remove_prefix(n);
      return payloadLeft == 0 ? Step::FrameEnded : Step::More;
    }
    size_t n = std::min(kFrameHeader - header.size(), bytes.size());
    header.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    return header.size() < kFrameHeader ? Step::More : Step::Header;
  }
};

struct Frame {
  size_t length;
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
};

// Ends a connection so that other handles on it see the end too.
void shutDown(platform::UniqueFd fd) { ::shutdown(fd.get(), SHUT_RDWR); }

Frame parse(const std::string& h) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(h[i]); };
  return {static_cast<size_t>(byte(0)) << 16 | static_cast<size_t>(byte(1)) << 8 | byte(2), byte(3), byte(4),
          (static_cast<uint32_t>(byte(5)) << 24 | static_cast<uint32_t>(byte(6)) << 16 |
           static_cast<uint32_t>(byte(7)) << 8 | byte(8)) &
              0x7fffffffu};
}

}  // namespace

struct FrameGuard::Loop {
  struct Conn {
    uint64_t id;
    platform::UniqueFd client;
    platform::UniqueFd inner;
    // The framework's end of the relay (the framework owns it), known by
    // number and inode.
    int framework = -1;
    ino_t frameworkInode = 0;
    uid_t uid;
    bool admin;
    FrameReader up;    // the caller's frames
    FrameReader down;  // the framework's frames
    std::string toInner, toClient, laterToClient;
    std::unordered_set<uint32_t> open, refused;
    uint32_t lastStream = 0;
    Budget resets, control;
    uint32_t clientEvents = 0, innerEvents = 0;
    // Once it has had as many streams refused as a second allows, the
    // caller's further bytes wait here for the next second: closing the
    // connection would let it open as many calls anew at once, while the
    // framework is still running down the ones it had.
    std::string heldUp;
    std::optional<Clock::time_point> heldUntil;
  };

  Loop(HandOff h, FrameLimits l, logging::Logger lg) : handOff(std::move(h)), limits(l), log(std::move(lg)) {}

  HandOff handOff;
  FrameLimits limits;
  logging::Logger log;
  platform::UniqueFd epoll;
  platform::UniqueFd wake;
  std::mutex mu;  // guards incoming and stopping
  std::vector<std::pair<platform::UniqueFd, uid_t>> incoming;
  bool stopping = false;

  uint64_t nextId = 1;
  std::unordered_map<uint64_t, Conn> conns;
  std::unordered_map<uid_t, size_t> callsOf;
  size_t callsOfOthers = 0;
  Budget logBudget;
  std::unordered_set<uint64_t> held;  // connections whose bytes wait
  std::unordered_map<uid_t, Budget> refusalsOf;
  // The calls of an ended connection count against its account until the
  // framework has let go of them all, which it shows by closing its end of
  // the relay: ending a connection cancels its calls, and the framework
  // runs each cancelled call down on a thread of its own.
  struct Draining {
    uid_t uid;
    bool admin;
    size_t calls;
    int framework;
    ino_t inode;
  };
  std::vector<Draining> draining;
  std::unordered_map<uid_t, size_t> connectionsOf;  // relayed or draining
  size_t connections = 0;

  bool open() {
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll || !wake) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) == 0;
  }

  void close() {
    std::vector<uint64_t> all;
    for (auto& [id, c] : conns) all.push_back(id);
    for (uint64_t id : all) end(id, nullptr);
    std::lock_guard lock(mu);
    for (auto& [fd, uid] : incoming) shutDown(std::move(fd));
    incoming.clear();
    epoll.reset();
    wake.reset();
  }

  void run() {
    std::array<epoll_event, 64> events;
    for (;;) {
      int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), held.empty() && draining.empty() ? -1 : 50);
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == 0) {
          if (!takeIncoming()) return;
          continue;
        }
        auto it = conns.find(key >> 1);
        if (it == conns.end()) continue;
        serve(it->second, (key & 1) != 0, events[i].events);
      }
      if (!held.empty()) resumeHeld();
      if (!draining.empty()) drained();
    }
  }

  // False once stopping.
  bool takeIncoming() {
    uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wake.get(), &count, sizeof count);
    std::vector<std::pair<platform::UniqueFd, uid_t>> taken;
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      taken.swap(incoming);
    }
    for (auto& [fd, uid] : taken) begin(std::move(fd), uid);
    return true;
  }

  void resumeHeld() {
    const auto now = Clock::now();
    std::vector<uint64_t> due;
    for (uint64_t id : held) {
      auto it = conns.find(id);
      if (it == conns.end() || *it->second.heldUntil <= now) due.push_back(id);
    }
    for (uint64_t id : due) {
      held.erase(id);
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      c.heldUntil.reset();
      std::string bytes = std::move(c.heldUp);
      c.heldUp.clear();
      if (const char* abuse = fromClient(c, bytes)) {
        end(id, abuse);
        continue;
      }
      if (!flush(c.client.get(), c.toClient) || !flush(c.inner.get(), c.toInner) ||
          !watch(c, false, EPOLL_CTL_MOD) || !watch(c, true, EPOLL_CTL_MOD)) {
        end(id, nullptr);
      }
    }
  }

  // Whether descriptor `fd` of this process is still the socket `inode`.
  static bool stillOpen(int fd, ino_t inode) {
    struct stat st{};
    return ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0 && st.st_ino == inode;
  }

  void drained() {
    std::erase_if(draining, [&](const Draining& d) {
      if (stillOpen(d.framework, d.inode)) return false;
      for (size_t i = 0; i < d.calls; ++i) release(d.uid, d.admin);
      releaseConnection(d.uid);
      return true;
    });
  }

  void releaseConnection(uid_t uid) {
    auto it = connectionsOf.find(uid);
    if (it != connectionsOf.end() && --it->second == 0) connectionsOf.erase(it);
    --connections;
  }

  void begin(platform::UniqueFd fd, uid_t uid) {
    if (!draining.empty()) drained();
    if (connections >= limits.connections || connectionsOf[uid] >= limits.connectionsPerAccount) {
      if (logBudget.take(Clock::now(), kLogPerSecond)) {
        log.warn("RPC connection closed: too many connections still being ended", {{"uid", uid}});
      }
      return shutDown(std::move(fd));
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      if (logBudget.take(Clock::now(), kLogPerSecond)) {
        log.warn("RPC connection closed: no room to relay it", {logging::err(std::strerror(errno))});
      }
      return shutDown(std::move(fd));
    }
    platform::UniqueFd frameworkEnd(pair[1]);
    Conn c{};
    c.id = nextId++;
    c.client = std::move(fd);
    c.inner.reset(pair[0]);
    c.uid = uid;
    c.admin = uid == platform::accounts::administrator_uid();
    c.up.prefaceLeft = kPreface.size();
    ++connectionsOf[uid];
    ++connections;
    auto& placed = conns.emplace(c.id, std::move(c)).first->second;
    if (!watch(placed, false, EPOLL_CTL_ADD) || !watch(placed, true, EPOLL_CTL_ADD)) {
      frameworkEnd.reset();
      end(placed.id, nullptr);
      return;
    }
    struct stat st{};
    if (::fstat(frameworkEnd.get(), &st) == 0) {
      placed.framework = frameworkEnd.get();
      placed.frameworkInode = st.st_ino;
    }
    handOff(std::move(frameworkEnd), uid);
  }

  uint32_t wanted(const Conn& c, bool inner) const {
    const std::string& in = inner ? c.toClient : c.toInner;
    const std::string& out = inner ? c.toInner : c.toClient;
    uint32_t ev = EPOLLRDHUP;
    // The caller's frames can also make answers for it: it is read only
    // while it takes what it is sent.
    bool room = in.size() < limits.bufferBytes && (inner || !c.heldUntil) &&
                (inner || c.toClient.size() + c.laterToClient.size() < 2 * limits.bufferBytes);
    if (room) ev |= EPOLLIN;
    if (!out.empty()) ev |= EPOLLOUT;
    return ev;
  }

  bool watch(Conn& c, bool inner, int op) {
    uint32_t ev = wanted(c, inner);
    uint32_t& now = inner ? c.innerEvents : c.clientEvents;
    if (op == EPOLL_CTL_MOD && ev == now) return true;
    epoll_event e{};
    e.events = ev;
    e.data.u64 = c.id << 1 | (inner ? 1 : 0);
    if (::epoll_ctl(epoll.get(), op, inner ? c.inner.get() : c.client.get(), &e) != 0) return false;
    now = ev;
    return true;
  }

  void serve(Conn& c, bool inner, uint32_t events) {
    const uint64_t id = c.id;
    int fd = inner ? c.inner.get() : c.client.get();
    // A caller whose bytes wait is not read; if it leaves, what waits is
    // dropped with it.
    if (!inner && c.heldUntil) {
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return end(id, nullptr);
      events &= ~static_cast<uint32_t>(EPOLLIN);
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buf[kReadChunk];
      ssize_t n = platform::retry_on_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        // Whatever is left for the other side goes out first, as far as it
        // can without waiting.
        flush(c.client.get(), c.toClient);
        flush(c.inner.get(), c.toInner);
        return end(id, nullptr);
      }
      if (n > 0) {
        const char* abuse = inner ? fromInner(c, {buf, static_cast<size_t>(n)})
                                  : fromClient(c, {buf, static_cast<size_t>(n)});
        if (abuse) return end(id, abuse);
      }
    }
    if (!flush(c.client.get(), c.toClient) || !flush(c.inner.get(), c.toInner)) return end(id, nullptr);
    if (!watch(c, false, EPOLL_CTL_MOD) || !watch(c, true, EPOLL_CTL_MOD)) return end(id, nullptr);
  }

  // False when the connection is gone.
  static bool flush(int fd, std::string& out) {
    while (!out.empty()) {
      ssize_t n = platform::retry_on_eintr([&] { return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL); });
      if (n > 0) {
        out.erase(0, static_cast<size_t>(n));
        continue;
      }
      return n < 0 && errno == EAGAIN;
    }
    return true;
  }

  void end(uint64_t id, const char* abuse) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (abuse && logBudget.take(Clock::now(), kLogPerSecond)) {
      log.warn("RPC connection closed: it broke the HTTP/2 bounds", {{"uid", c.uid}, {"reason", std::string(abuse)}});
    }
    if (c.framework >= 0) {
      draining.push_back({c.uid, c.admin, c.open.size(), c.framework, c.frameworkInode});
    } else {
      for (size_t i = 0; i < c.open.size(); ++i) release(c.uid, c.admin);
      releaseConnection(c.uid);
    }
    held.erase(id);
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.client.get(), nullptr);
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.inner.get(), nullptr);
    shutDown(std::move(c.client));
    conns.erase(it);
  }

  void release(uid_t uid, bool admin) {
    auto it = callsOf.find(uid);
    if (it != callsOf.end() && --it->second == 0) callsOf.erase(it);
    if (!admin) --callsOfOthers;
  }

  // Why a new call of the connection's account cannot be taken, or null.
  const char* callRoom(const Conn& c) const {
    auto it = callsOf.find(c.uid);
    if ((it == callsOf.end() ? 0 : it->second) >= limits.callsPerAccount) return "account";
    if (!c.admin && callsOfOthers >= limits.callsOfOthers) return "others";
    if (c.open.size() >= limits.streamsPerConnection) return "connection";
    return nullptr;
  }

  std::string refusalText(std::string_view which) const {
    if (which == "account") {
      return "too many calls in progress: at most " + std::to_string(limits.callsPerAccount) +
             " calls of one account at once";
    }
    if (which == "others") {
      return "too many calls in progress: at most " + std::to_string(limits.callsOfOthers) +
             " calls of accounts other than the administrator at once";
    }
    return "too many calls in progress: at most " + std::to_string(limits.streamsPerConnection) +
           " calls on one connection at once";
  }

  // The caller's bytes, forwarded frame by frame; the reason when they break
  // a bound.
  const char* fromClient(Conn& c, std::string_view bytes) {
    FrameReader& r = c.up;
    const auto now = Clock::now();
    while (!bytes.empty()) {
      if (r.prefaceLeft > 0) {
        size_t n = std::min(r.prefaceLeft, bytes.size());
        if (bytes.substr(0, n) != kPreface.substr(kPreface.size() - r.prefaceLeft, n)) return "not HTTP/2";
        c.toInner.append(bytes.substr(0, n));
        r.prefaceLeft -= n;
        bytes.remove_prefix(n);
        continue;
      }
      FrameReader::Step step = r.take(bytes, c.toInner);
      if (step == FrameReader::Step::FrameEnded) endOfClientFrame(c);
      if (step != FrameReader::Step::Header) continue;
      const Frame f = parse(r.header);
      r.forwarding = true;
      if (r.inBlock) {
        if (f.type != kContinuation || f.stream != r.blockStream) return "header block interrupted";
        r.blockBytes += f.length;
        if (r.blockBytes > limits.headerBlockBytes) return "header block too large";
        if (f.flags & kEndHeaders) r.inBlock = false;
      } else if (f.type == kContinuation) {
        return "CONTINUATION outside a header block";
      } else if (f.type == kHeaders) {
        if (f.length > limits.headerBlockBytes) return "header block too large";
        r.blockStream = f.stream;
        r.blockBytes = f.length;
        r.blockRefused = false;
        r.inBlock = (f.flags & kEndHeaders) == 0;
        if (f.stream % 2 == 1 && f.stream > c.lastStream) {
          const uint32_t before = c.lastStream;
          c.lastStream = f.stream;
          if (const char* which = callRoom(c)) {
            // Each refused stream still reaches the framework as a call
            // it runs down, so an account's refusals are bounded over all
            // its connections.
            if (!refusalsOf[c.uid].take(now, limits.resetsPerSecond)) {
              // Taken again, from this frame's header, in the next second.
              c.lastStream = before;
              c.heldUp = r.header;
              c.heldUp.append(bytes);
              r.header.clear();
              c.heldUntil = now + 1s;
              held.insert(c.id);
              break;
            }
            r.blockRefused = true;
            c.refused.insert(f.stream);
            c.laterToClient += exhausted(f.stream, refusalText(which));
          } else {
            c.open.insert(f.stream);
            ++callsOf[c.uid];
            if (!c.admin) ++callsOfOthers;
          }
        }
      } else if (f.type == kRstStream) {
        if (!c.resets.take(now, limits.resetsPerSecond)) return "too many streams reset";
        if (c.refused.count(f.stream)) {
          r.forwarding = false;
        } else if (c.open.erase(f.stream)) {
          release(c.uid, c.admin);
        }
      } else if (f.type == kData && c.refused.count(f.stream)) {
        // Never reaches the framework, so the caller's window is given back
        // here.
        r.forwarding = false;
        if (f.length > 0) c.laterToClient += frameHeader(4, kWindowUpdate, 0, 0) + word(static_cast<uint32_t>(f.length));
      } else if ((f.type == kSettings || f.type == kPing) && !(f.flags & kAck)) {
        if (!c.control.take(now, limits.controlPerSecond)) return "too many settings or pings";
      } else if (f.type == kPushPromise) {
        return "PUSH_PROMISE from a client";
      }
      if (r.forwarding) c.toInner.append(r.header);
      r.header.clear();
      r.payloadLeft = f.length;
      if (f.length == 0) endOfClientFrame(c);
    }
    moveLaterToClient(c);
    return nullptr;
  }

  // After the last frame of a refused stream's header block the framework
  // is told the caller cancelled it: the block itself reached it, so both
  // sides' header tables stay in step.
  void endOfClientFrame(Conn& c) {
    FrameReader& r = c.up;
    if (r.blockRefused && !r.inBlock) {
      r.blockRefused = false;
      c.toInner += frameHeader(4, kRstStream, 0, r.blockStream) + word(kCancel);
    }
  }

  // The framework's bytes: streams it ends are counted off; its frames for a
  // stream answered here are dropped, its header blocks never (the caller's
  // header table must see every one).
  const char* fromInner(Conn& c, std::string_view bytes) {
    FrameReader& r = c.down;
    while (!bytes.empty()) {
      FrameReader::Step step = r.take(bytes, c.toClient);
      if (step == FrameReader::Step::FrameEnded) moveLaterToClient(c);
      if (step != FrameReader::Step::Header) continue;
      const Frame f = parse(r.header);
      r.forwarding = true;
      if (r.inBlock) {
        if (f.flags & kEndHeaders) r.inBlock = false;
      } else if (f.type == kHeaders || f.type == kPushPromise) {
        r.inBlock = (f.flags & kEndHeaders) == 0;
      }
      const bool ends = f.type == kRstStream || ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream));
      if (c.refused.count(f.stream)) {
        if (f.type == kData || f.type == kRstStream || f.type == kWindowUpdate) r.forwarding = false;
        if (ends) c.refused.erase(f.stream);
      } else if (ends && c.open.erase(f.stream)) {
        release(c.uid, c.admin);
      }
      if (r.forwarding) c.toClient.append(r.header);
      r.header.clear();
      r.payloadLeft = f.length;
      if (f.length == 0) moveLaterToClient(c);
    }
    return nullptr;
  }

  // Answers made here go out between the framework's frames, never inside
  // one of its header blocks.
  static void moveLaterToClient(Conn& c) {
    if (c.laterToClient.empty() || !c.down.atBoundary()) return;
    c.toClient += c.laterToClient;
    c.laterToClient.clear();
  }
};

FrameGuard::FrameGuard(HandOff handOff, FrameLimits limits, logging::Logger log)
    : loop_(std::make_unique<Loop>(std::move(handOff), limits, std::move(log))) {
  if (!loop_->open()) {
    started_ = platform::Error(std::string("the connection relay could not start: ") + std::strerror(errno));
    stop();
    return;
  }
  try {
    thread_ = std::thread([this] { loop_->run(); });
  } catch (const std::system_error& e) {
    started_ = platform::Error(std::string("the connection relay could not start: ") + e.what());
    stop();
  }
}

FrameGuard::~FrameGuard() { stop(); }

void FrameGuard::add(platform::UniqueFd fd, uid_t uid) {
  {
    std::lock_guard lock(loop_->mu);
    if (!loop_->stopping) loop_->incoming.emplace_back(std::move(fd), uid);
  }
  if (fd) return shutDown(std::move(fd));
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(loop_->wake.get(), &one, sizeof one);
}

void FrameGuard::stop() {
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->stopping) return;
    loop_->stopping = true;
  }
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(loop_->wake.get(), &one, sizeof one);
    thread_.join();
  }
  loop_->close();
}

}  // namespace korvald::rpc::admission
