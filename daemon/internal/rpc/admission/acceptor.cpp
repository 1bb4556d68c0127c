#include "acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/accounts.h"
#include "platform/event_loop.h"
#include "platform/socket_address.h"
#include "refusal.h"

namespace korvald::rpc::admission {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::EventLoop;

// Connections taken from the queue per wake-up, so refusals in progress and
// closing connections are served in between.
constexpr int kAcceptBatch = 64;
// The pause before accepting again after the system had no room.
constexpr auto kBackOff = 100ms;
// After the answer, how long the caller has to end its side: it may still be
// sending its request, and closing before it has read the answer would reset
// the connection and lose the answer.
constexpr auto kLinger = 1000ms;
// Allowances of new connections kept beyond which a full one is dropped.
constexpr size_t kMostAllowances = 64;
// The account of refused callers whose account could not be established.
constexpr uid_t kUnknownAccount = static_cast<uid_t>(-1);

std::string peerText(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "unknown";
  auto peer = platform::sockets::endpoint_of(sa);
  return peer ? platform::sockets::text_of(*peer) : "unknown";
}

void decrement(std::unordered_map<uid_t, size_t>& counts, uid_t key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

size_t countOf(const std::unordered_map<uid_t, size_t>& counts, uid_t key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

ConnectionLimits limitsFor(size_t descriptors) {
  ConnectionLimits limits;
  // Room kept for the service's files, pipes, engines and the framework.
  const size_t room = descriptors > 256 ? descriptors - 128 : descriptors / 2;
  limits.refusingTotal = std::max<size_t>(1, std::min(limits.refusingTotal, room / 8));
  limits.total = std::max<size_t>(1, std::min(limits.total, (room - limits.refusingTotal) / kDescriptorsPerConnection));
  limits.othersTotal = limits.total > kAdministratorReserve ? limits.total - kAdministratorReserve : 0;
  limits.perAccount = std::min(limits.perAccount, limits.total);
  limits.newBurst = limits.perAccount + limits.newPerSecond;
  limits.refusingPerAccount = std::min(limits.refusingPerAccount, limits.refusingTotal);
  return limits;
}

struct Acceptor::Loop {
  struct Refusal {
    platform::UniqueFd fd;
    uid_t account = kUnknownAccount;
    std::optional<uid_t> uid;
    std::string peer;
    platform::Error reason{""};
    std::unique_ptr<RefusalAnswer> answer;
    std::string out;
    size_t read = 0;
    Clock::time_point deadline;
    bool wantsOut = false;
    bool closing = false;  // answered and sent; waiting for the caller to leave
    bool logged = false;
  };

  // Our duplicate of an admitted connection's descriptor, and its account.
  struct Admitted {
    platform::UniqueFd duplicate;
    uid_t account;
  };

  // An account's allowance of new connections: refilled at newPerSecond up
  // to newBurst.
  struct Allowance {
    double left;
    Clock::time_point at;
  };

  Loop(platform::UniqueFd listenerFd, std::shared_ptr<const CallerCheck> c, HandOff h, ConnectionLimits l,
       std::shared_ptr<RateLimitedLog> lg, std::atomic<size_t>& count)
      : listener(std::move(listenerFd)), check(std::move(c)), handOff(std::move(h)), limits(l), log(std::move(lg)),
        admitted(count) {}

  platform::UniqueFd listener;
  std::unique_ptr<EventLoop> events;
  platform::UniqueFd reserve;
  std::shared_ptr<const CallerCheck> check;
  HandOff handOff;
  ConnectionLimits limits;
  std::shared_ptr<RateLimitedLog> log;
  std::atomic<size_t>& admitted;

  // Both by descriptor number.
  std::unordered_map<int, Admitted> watched;
  std::unordered_map<uid_t, size_t> admittedOf;
  std::unordered_map<int, Refusal> refusals;
  std::unordered_map<uid_t, size_t> refusingOf;
  // Of every account but the administrator.
  std::unordered_map<uid_t, Allowance> newOf;
  std::optional<Clock::time_point> pausedUntil;

  bool open() {
    auto loop = EventLoop::open();
    if (!loop) return false;
    events = std::move(*loop);
    // Kept free for the moment the descriptor table is full (see noRoom).
    reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int flags = ::fcntl(listener.get(), F_GETFL);
    ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    return watch(listener.get(), EventLoop::kReadable);
  }

  // Descriptors are watched under their number plus one: key 0 is the
  // wake-up's.
  bool watch(int fd, uint32_t ev) { return events->watch(fd, static_cast<uint64_t>(fd) + 1, ev, false); }
  void rewatch(int fd, uint32_t ev) { events->watch(fd, static_cast<uint64_t>(fd) + 1, ev, true); }

  void close() {
    for (auto& [fd, r] : refusals) logRefusal(r);
    refusals.clear();
    watched.clear();
    listener.reset();
    reserve.reset();
  }

  void run() {
    std::array<EventLoop::Event, 64> ready;
    for (;;) {
      size_t n = events->wait(ready, timeoutMs());
      bool acceptNow = false;
      for (size_t i = 0; i < n; ++i) {
        if (ready[i].key == 0) return;
        const int fd = static_cast<int>(ready[i].key - 1);
        if (fd == listener.get()) {
          acceptNow = true;
        } else if (auto w = watched.find(fd); w != watched.end()) {
          ended(w);
        } else if (refusals.count(fd)) {
          serveRefusal(fd, ready[i].events);
        }
      }
      const auto now = Clock::now();
      expire(now);
      if (pausedUntil && now >= *pausedUntil) {
        pausedUntil.reset();
        rewatch(listener.get(), EventLoop::kReadable);
        acceptNow = true;
      }
      // Accepting last: no event of this round can name a descriptor that
      // was closed and then reused by a connection accepted in the round.
      if (acceptNow && !pausedUntil) acceptSome();
    }
  }

  int timeoutMs() const {
    auto next = Clock::now() + 1s;
    if (pausedUntil) next = std::min(next, *pausedUntil);
    for (const auto& [fd, r] : refusals) next = std::min(next, r.deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(0, left) + 1);
  }

  void pause() {
    pausedUntil = Clock::now() + kBackOff;
    rewatch(listener.get(), 0);
  }

  void acceptSome() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      platform::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd) {
        accepted(std::move(fd));
        continue;
      }
      switch (errno) {
        case EAGAIN:
          return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
          noRoom();
          return;
        default:
          log->warn("accepting RPC connections failed", {logging::err(std::strerror(errno))});
          pause();
          return;
      }
    }
  }

  // With no descriptor left the waiting connection cannot be taken off the
  // queue, and the listener would stay ready for ever: the reserve makes
  // room to take it and close it, and accepting pauses briefly.
  void noRoom() {
    if (reserve) {
      reserve.reset();
      platform::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)).reset();
      reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    log->warn("RPC connection closed: no descriptor left");
    pause();
  }

  void accepted(platform::UniqueFd fd) {
    auto peer = check->identify(fd.get());
    const auto now = Clock::now();
    // An account that has used up its new connections costs nothing more:
    // neither a look at its membership, nor an answer, nor the framework.
    if (peer && peer->uid != platform::accounts::administrator_uid()) {
      if (newLeft(peer->uid, now) < 1) return turnAway(std::move(fd), peer->uid, now);
      newOf.try_emplace(peer->uid, Allowance{static_cast<double>(limits.newBurst), now}).first->second.left -= 1;
    }
    Verdict verdict = check->check(peer);
    if (!verdict.allowed) return refuse(std::move(fd), std::move(verdict));
    admit(std::move(fd), *verdict.uid);
  }

  // New connections `uid` may still open now (more than one when it has no
  // allowance yet); refills the allowance.
  double newLeft(uid_t uid, Clock::time_point now) {
    auto it = newOf.find(uid);
    if (it == newOf.end()) return static_cast<double>(limits.newBurst);
    Allowance& a = it->second;
    const double burst = static_cast<double>(limits.newBurst);
    a.left = std::min(burst, a.left + std::chrono::duration<double>(now - a.at).count() *
                                          static_cast<double>(limits.newPerSecond));
    a.at = now;
    if (a.left >= burst && newOf.size() > kMostAllowances) {
      newOf.erase(it);
      return burst;
    }
    return a.left;
  }

  // A connection of `uid` past its allowance: closed as it goes out of
  // the caller's hands, or held unread in one of the account's refusal
  // slots until it is closed at its deadline (expire). It is not watched,
  // so what the caller sends wakes nothing here.
  void turnAway(platform::UniqueFd fd, uid_t uid, Clock::time_point now) {
    log->warn("RPC connection closed: too many new connections",
              {{"uid", uid}, {"per_second", limits.newPerSecond}, {"burst", limits.newBurst}});
    if (refusals.size() >= limits.refusingTotal || countOf(refusingOf, uid) >= limits.refusingPerAccount) return;
    Refusal r;
    r.account = uid;
    r.logged = true;
    r.closing = true;
    r.deadline = now + limits.turnedAwayTime;
    const int number = fd.get();
    r.fd = std::move(fd);
    ++refusingOf[uid];
    refusals.emplace(number, std::move(r));
  }

  void admit(platform::UniqueFd fd, uid_t uid) {
    const uid_t administrator = platform::accounts::administrator_uid();
    if (admitted.load() >= limits.total || countOf(admittedOf, uid) >= limits.perAccount ||
        (uid != administrator && admitted.load() - countOf(admittedOf, administrator) >= limits.othersTotal)) {
      log->warn("RPC connection closed: too many connections",
                {{"peer", peerText(fd.get())}, {"uid", uid}, {"account_limit", limits.perAccount},
                 {"limit", limits.total}});
      return;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The framework owns `fd` from here; the duplicate tells when the
    // connection has ended, so the bounds are kept without asking it.
    platform::UniqueFd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup || !watch(dup.get(), 0)) {
      dup.reset();
      fd.reset();
      noRoom();
      return;
    }
    const int number = dup.get();
    watched.emplace(number, Admitted{std::move(dup), uid});
    ++admittedOf[uid];
    ++admitted;
    handOff(std::move(fd), uid);
  }

  void ended(std::unordered_map<int, Admitted>::iterator it) {
    events->forget(it->first);
    decrement(admittedOf, it->second.account);
    --admitted;
    watched.erase(it);
  }

  void refuse(platform::UniqueFd fd, Verdict verdict) {
    Refusal r;
    r.uid = verdict.uid;
    r.account = verdict.uid.value_or(kUnknownAccount);
    r.peer = peerText(fd.get());
    r.reason = verdict.allowed.error();
    if (refusals.size() >= limits.refusingTotal || countOf(refusingOf, r.account) >= limits.refusingPerAccount ||
        !watch(fd.get(), EventLoop::kReadable)) {
      logRefusal(r);
      return;
    }
    const int number = fd.get();
    r.fd = std::move(fd);
    r.answer = std::make_unique<RefusalAnswer>("permission denied: " + r.reason.message());
    r.deadline = Clock::now() + limits.refusalTime;
    ++refusingOf[r.account];
    auto& placed = refusals.emplace(number, std::move(r)).first->second;
    placed.out = placed.answer->pending();
    if (!flush(number, placed)) endRefusal(number);
  }

  void serveRefusal(int fd, uint32_t ready) {
    Refusal& r = refusals.at(fd);
    if (ready & (EventLoop::kReadable | EventLoop::kEnded)) {
      char buf[4096];
      for (;;) {
        size_t room = limits.refusalBytes - r.read;
        if (room == 0) return endRefusal(fd);
        ssize_t n = platform::retry_on_eintr([&] { return ::recv(fd, buf, std::min(room, sizeof buf), 0); });
        if (n > 0) {
          r.read += static_cast<size_t>(n);
          if (!r.answer->received({buf, static_cast<size_t>(n)})) return endRefusal(fd);
          continue;
        }
        if (n == 0) return endRefusal(fd);
        if (errno == EAGAIN) break;
        return endRefusal(fd);
      }
    }
    if (r.answer->answered()) logRefusal(r);
    r.out += r.answer->pending();
    if (!flush(fd, r)) return endRefusal(fd);
  }

  // Sends what is pending; once the answer is out, gives the caller a moment
  // to leave. False when the connection is gone.
  bool flush(int fd, Refusal& r) {
    while (!r.out.empty()) {
      ssize_t n = platform::retry_on_eintr([&] { return ::send(fd, r.out.data(), r.out.size(), MSG_NOSIGNAL); });
      if (n > 0) {
        r.out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      return false;
    }
    bool wantsOut = !r.out.empty();
    if (wantsOut != r.wantsOut) {
      r.wantsOut = wantsOut;
      rewatch(fd, EventLoop::kReadable | (wantsOut ? static_cast<uint32_t>(EventLoop::kWritable) : 0u));
    }
    if (r.answer->answered() && r.out.empty() && !r.closing) {
      r.closing = true;
      r.deadline = std::min(r.deadline, Clock::now() + kLinger);
    }
    return true;
  }

  void endRefusal(int fd) {
    auto it = refusals.find(fd);
    if (it == refusals.end()) return;
    logRefusal(it->second);
    events->forget(fd);
    decrement(refusingOf, it->second.account);
    refusals.erase(it);
  }

  void expire(Clock::time_point now) {
    std::vector<int> due;
    for (const auto& [fd, r] : refusals) {
      if (r.deadline <= now) due.push_back(fd);
    }
    for (int fd : due) endRefusal(fd);
  }

  void logRefusal(Refusal& r) {
    if (r.logged) return;
    r.logged = true;
    logging::Fields fields;
    if (r.answer && !r.answer->method().empty()) fields.push_back({"method", r.answer->method()});
    fields.push_back({"peer", r.peer});
    if (r.uid) fields.push_back({"uid", *r.uid});
    fields.push_back(logging::err(r.reason));
    log->warn("refused RPC caller", std::move(fields));
  }
};

Acceptor::Acceptor(platform::UniqueFd listener, std::shared_ptr<const CallerCheck> check, HandOff handOff,
                   ConnectionLimits limits, std::shared_ptr<RateLimitedLog> log)
    : loop_(std::make_unique<Loop>(std::move(listener), std::move(check), std::move(handOff), limits, std::move(log),
                                   admitted_)) {
  if (!loop_->open()) {
    started_ = platform::Error(std::string("the accept loop could not start: ") + std::strerror(errno));
    stop();
    return;
  }
  try {
    thread_ = std::thread([this] { loop_->run(); });
  } catch (const std::system_error& e) {
    started_ = platform::Error(std::string("the accept loop could not start: ") + e.what());
    stop();
  }
}

Acceptor::~Acceptor() { stop(); }

void Acceptor::stop() {
  if (!loop_) return;
  if (thread_.joinable()) {
    loop_->events->wake();
    thread_.join();
  }
  loop_->close();
  loop_.reset();
}

}  // namespace korvald::rpc::admission
