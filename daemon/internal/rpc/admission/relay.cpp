#include "relay.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/event_loop.h"

namespace korvald::rpc::admission {
namespace {

// Bytes read from one side per wake-up, so every connection gets its turn.
constexpr size_t kReadChunk = 16 * 1024;

using platform::EventLoop;
using Clock = std::chrono::steady_clock;

}  // namespace

struct Relay::Loop {
  struct Conn {
    uint64_t id;
    platform::UniqueSocket client;
    platform::UniqueSocket inner;
    platform::AccountId uid;
    Http2FloodCounter counter;
    // What the connection adds to its account's load.
    StreamLoad counted;
    std::string toInner, toClient;
    uint32_t clientEvents = 0, innerEvents = 0;
    // The caller has gone or was cut off: the framework is ending the
    // connection's calls, and its end is read until it closes.
    bool draining = false;
  };

  Loop(HandOff h, Http2Limits l, std::shared_ptr<AccountStreams> s, std::shared_ptr<RateLimitedLog> lg)
      : handOff(std::move(h)), limits(l), streamsOf(std::move(s)), log(std::move(lg)) {}

  HandOff handOff;
  const Http2Limits limits;
  const std::shared_ptr<AccountStreams> streamsOf;
  std::shared_ptr<RateLimitedLog> log;
  std::unique_ptr<EventLoop> events;
  std::mutex mu;  // guards incoming and stopping
  std::vector<std::pair<platform::UniqueSocket, platform::AccountId>> incoming;
  bool stopping = false;

  uint64_t nextId = 1;
  std::unordered_map<uint64_t, Conn> conns;
  // Accounts whose connections are closed unrelayed until then; an entry
  // goes at the first connection after it ran out.
  std::unordered_map<platform::AccountId, Clock::time_point> pausedUntil;

  void close() {
    std::vector<uint64_t> all;
    for (auto& [id, c] : conns) all.push_back(id);
    for (uint64_t id : all) end(id);
    std::lock_guard lock(mu);
    for (auto& [fd, uid] : incoming) platform::shut_down(std::move(fd));
    incoming.clear();
  }

  void run() {
    std::array<EventLoop::Event, 64> ready;
    for (;;) {
      size_t n = events->wait(ready, -1);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t key = ready[i].key;
        if (key == 0) {
          if (!takeIncoming()) return;
          continue;
        }
        auto it = conns.find(key >> 1);
        if (it != conns.end()) serve(it->second, (key & 1) != 0, ready[i].events);
      }
    }
  }

  // False once stopping.
  bool takeIncoming() {
    std::vector<std::pair<platform::UniqueSocket, platform::AccountId>> taken;
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      taken.swap(incoming);
    }
    for (auto& [fd, uid] : taken) begin(std::move(fd), uid);
    return true;
  }

  void begin(platform::UniqueSocket client, platform::AccountId uid) {
    if (paused(uid)) {
      log->warn("RPC connection closed: the account broke the HTTP/2 bounds a moment ago", {{"uid", uid}});
      return platform::shut_down(std::move(client));
    }
    platform::UniqueSocket inner, frameworkEnd;
    if (platform::Status paired = platform::socket_pair(inner, frameworkEnd); !paired) {
      log->warn("RPC connection closed: no room to relay it", {logging::err(paired.error())});
      return platform::shut_down(std::move(client));
    }
    const uint64_t id = nextId++;
    Conn& c = conns.emplace(id, Conn{id, std::move(client), std::move(inner), uid, Http2FloodCounter(limits), {}, {}, {}})
                  .first->second;
    if (!watch(c, false, false) || !watch(c, true, false)) return end(id);
    handOff(std::move(frameworkEnd), uid);
  }

  uint32_t wanted(const Conn& c, bool inner) const {
    // A side is read only while what it sends has room on the other side.
    const std::string& from = inner ? c.toClient : c.toInner;
    const std::string& to = inner ? c.toInner : c.toClient;
    uint32_t ev = 0;
    if (from.size() < kRelayBufferBytes) ev |= EventLoop::kReadable;
    if (!to.empty()) ev |= EventLoop::kWritable;
    return ev;
  }

  bool watch(Conn& c, bool inner, bool change) {
    const uint32_t ev = wanted(c, inner);
    uint32_t& now = inner ? c.innerEvents : c.clientEvents;
    if (change && ev == now) return true;
    if (!events->watch(inner ? c.inner.get() : c.client.get(), c.id << 1 | (inner ? 1 : 0), ev, change)) return false;
    now = ev;
    return true;
  }

  void serve(Conn& c, bool inner, uint32_t ready) {
    if (c.draining && !inner) return;  // the caller's side is gone already
    const uint64_t id = c.id;
    const int fd = inner ? c.inner.get() : c.client.get();
    if (ready & (EventLoop::kReadable | EventLoop::kEnded)) {
      char buf[kReadChunk];
      ssize_t n = platform::retry_on_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        if (c.draining || inner) {
          if (!c.draining) flush(c.client.get(), c.toClient);
          return end(id);
        }
        // The caller left: what it sent last goes on, as far as it can
        // without waiting, and the framework ends the calls.
        flush(c.inner.get(), c.toInner);
        return drain(c);
      }
      if (n > 0) {
        const std::string_view bytes(buf, static_cast<size_t>(n));
        if (inner) {
          c.counter.fromServer(bytes);
          recount(c);
          if (!c.draining) c.toClient.append(bytes);
        } else if (Http2Breach breach = c.counter.fromClient(bytes, Http2FloodCounter::Clock::now());
                   breach != Http2Breach::None) {
          recount(c);
          return cutOff(c, describe(breach));
        } else if (std::string_view over = overAccountBound(c); !over.empty()) {
          // None of these bytes reaches the framework.
          return cutOff(c, over);
        } else {
          c.toInner.append(bytes);
        }
      }
    }
    if (c.draining) return;
    if (!flush(c.client.get(), c.toClient) || !flush(c.inner.get(), c.toInner)) return drain(c);
    if (!watch(c, false, true) || !watch(c, true, true)) return drain(c);
  }

  // The account's load once this connection's is what its counter says.
  StreamLoad recount(Conn& c) {
    const StreamLoad now{c.counter.openStreams(), c.counter.unansweredBytes()};
    const StreamLoad total = streamsOf->move(c.uid, c.counted, now);
    c.counted = now;
    return total;
  }

  // Recounts what the caller's bytes just read added; the account bound
  // they take the account past, or "". Only what grows is held to the
  // account's bounds: a connection that adds nothing is not cut off while
  // one already cut off still counts.
  std::string_view overAccountBound(Conn& c) {
    const StreamLoad before = c.counted;
    const StreamLoad total = recount(c);
    if (c.counted.streams > before.streams && total.streams > kMaxStreamsPerAccount) {
      return "too many streams open for the account";
    }
    if (c.counted.unansweredBytes > before.unansweredBytes &&
        total.unansweredBytes > limits.unansweredRequestBytesPerAccount) {
      return "too many request bytes unanswered for the account";
    }
    return "";
  }

  // Whether `uid`'s connections are paused after a cut-off.
  bool paused(platform::AccountId uid) {
    auto it = pausedUntil.find(uid);
    if (it == pausedUntil.end()) return false;
    if (Clock::now() < it->second) return true;
    pausedUntil.erase(it);
    return false;
  }

  void cutOff(Conn& c, std::string_view reason) {
    pausedUntil[c.uid] = Clock::now() + kPauseAfterCutOff;
    log->warn("RPC connection closed: it broke the HTTP/2 bounds", {{"uid", c.uid}, {"reason", std::string(reason)}});
    drain(c);
  }

  // The caller's side is closed; the framework's end is told the connection
  // ended and is read (and dropped) until the framework closes it.
  void drain(Conn& c) {
    if (c.draining) return;
    c.draining = true;
    events->forget(c.client.get());
    platform::shut_down(std::move(c.client));
    c.toClient.clear();
    c.toInner.clear();
    ::shutdown(c.inner.get(), SHUT_WR);
    if (!events->watch(c.inner.get(), c.id << 1 | 1, EventLoop::kReadable, true)) end(c.id);
  }

  // False when the connection is gone.
  static bool flush(int fd, std::string& out) {
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = platform::retry_on_eintr(
          [&] { return ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL); });
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      out.erase(0, sent);
      return n < 0 && errno == EAGAIN;
    }
    out.clear();
    return true;
  }

  // Both sides closed; the connection's streams no longer count.
  void end(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.client) events->forget(c.client.get());
    events->forget(c.inner.get());
    platform::shut_down(std::move(c.client));
    platform::shut_down(std::move(c.inner));
    streamsOf->move(c.uid, c.counted, {});
    conns.erase(it);
  }
};

size_t AccountStreams::of(platform::AccountId uid) const { return loadOf(uid).streams; }

StreamLoad AccountStreams::loadOf(platform::AccountId uid) const {
  std::lock_guard lock(mu_);
  auto it = load_.find(uid);
  return it == load_.end() ? StreamLoad{} : it->second;
}

StreamLoad AccountStreams::move(platform::AccountId uid, StreamLoad before, StreamLoad after) {
  if (before.streams == after.streams && before.unansweredBytes == after.unansweredBytes) return loadOf(uid);
  auto moved = [](size_t total, size_t from, size_t to) { return total + to - std::min(total + to, from); };
  std::lock_guard lock(mu_);
  StreamLoad& mine = load_[uid];
  mine.streams = moved(mine.streams, before.streams, after.streams);
  mine.unansweredBytes = moved(mine.unansweredBytes, before.unansweredBytes, after.unansweredBytes);
  const StreamLoad now = mine;
  if (now.streams == 0 && now.unansweredBytes == 0) load_.erase(uid);
  return now;
}

Relay::Relay(HandOff handOff, Http2Limits limits, std::shared_ptr<AccountStreams> streams,
             std::shared_ptr<RateLimitedLog> log)
    : loop_(std::make_unique<Loop>(std::move(handOff), limits, std::move(streams), std::move(log))) {
  auto events = EventLoop::open();
  if (!events) {
    started_ = platform::Error::wrap("the connection relay could not start", events.error());
    stop();
    return;
  }
  loop_->events = std::move(*events);
  try {
    thread_ = std::thread([this] { loop_->run(); });
  } catch (const std::system_error& e) {
    started_ = platform::Error(std::string("the connection relay could not start: ") + e.what());
    stop();
  }
}

Relay::~Relay() { stop(); }

void Relay::add(platform::UniqueSocket client, platform::AccountId uid) {
  {
    std::lock_guard lock(loop_->mu);
    if (!loop_->stopping) loop_->incoming.emplace_back(std::move(client), uid);
  }
  if (client) return platform::shut_down(std::move(client));
  loop_->events->wake();
}

void Relay::stop() {
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->stopping) return;
    loop_->stopping = true;
  }
  if (thread_.joinable()) {
    loop_->events->wake();
    thread_.join();
  }
  loop_->close();
}

}  // namespace korvald::rpc::admission
