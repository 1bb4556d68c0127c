/*
 * Tests NotificationQueue's one-slot rule and console mode (runInteractive) with recording fakes
 * whose call records land in the same entry list as the log. FakeNotifications hands the test the
 * queue that runInteractive registers, so the test chooses which notification arrives and when.
 * One test sends real signals to the process instead, and a death test checks that a serve error
 * ends the process with exit code 1 and a fatal JSON line.
 */
#include "service_shared.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "testing/fakes.h"

namespace korvald::startup {
namespace {

using testing::FakeServer;
using testing::FakeTunnel;

// Hands out the queue runInteractive registers, so the test decides what
// arrives and when.
class FakeNotifications : public ShutdownNotifications {
 public:
  // Each FakeNotifications takes one registration: a second notify sets the promise again, which
  // throws std::future_error.
  void notify(std::shared_ptr<NotificationQueue> queue) override { registered_.set_value(std::move(queue)); }
  // Blocks until runInteractive has called notify, so an offer made on the returned queue cannot
  // arrive before anyone listens.
  std::shared_ptr<NotificationQueue> queue() { return future_.get(); }

 private:
  std::promise<std::shared_ptr<NotificationQueue>> registered_;
  // Taken at construction and shared, so queue() can be called any number of times.
  std::shared_future<std::shared_ptr<NotificationQueue>> future_ = registered_.get_future().share();
};

// Collects log entries in memory; the mutex is shared with the sink because runInteractive logs
// from the async thread while the test reads.
struct Recorder {
  std::shared_ptr<std::vector<logging::MemorySink::Entry>> entries =
      std::make_shared<std::vector<logging::MemorySink::Entry>>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  logging::Logger log;

  Recorder() { log.set_sink(std::make_unique<logging::MemorySink>(entries, lock)); }

  std::vector<std::string> messages() {
    std::lock_guard guard(*lock);
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(e.message);
    return out;
  }
  const logging::MemorySink::Entry& entry(size_t i) {
    std::lock_guard guard(*lock);
    return entries->at(i);
  }
};

// The first offer fills the slot, and the second is refused and dropped while it is full; wait
// empties the slot, so a later offer is accepted again.
TEST(NotificationQueue, HoldsOneAndDropsTheRest) {
  NotificationQueue queue;
  EXPECT_TRUE(queue.offer("interrupt"));
  EXPECT_FALSE(queue.offer("terminated"));
  EXPECT_EQ(queue.wait(), "interrupt");
  EXPECT_TRUE(queue.offer("terminated"));
}

TEST(RunInteractive, StopsOnTheFirstNotification) {
  struct Case {
    bool live;
    std::string signal;
    std::vector<std::string> messages;
  };
  // A live tunnel with "interrupt" adds the disconnect entries between the signal and the server
  // stop; a disconnected tunnel with "terminated" goes straight from the signal entry to the stop.
  const Case cases[] = {
      {true, "interrupt",
       {"received shutdown signal", "disconnecting active tunnel before shutdown", "fake tunnel disconnected",
        "gRPC server stopped"}},
      {false, "terminated", {"received shutdown signal", "gRPC server stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    Recorder rec;
    FakeServer server(rec.log);
    FakeTunnel tunnel(rec.log, c.live);
    FakeNotifications notifications;
    Context ctx = platform::CancelScope::make();

    auto done = std::async(std::launch::async,
                           [&] { return runInteractive(ctx, server, tunnel, rec.log, notifications); });
    // Lets the notification arrive while the serve thread is inside Serve, so the shutdown path
    // runs against a server that is really serving.
    server.wait_serving();
    auto queue = notifications.queue();
    ASSERT_TRUE(queue->offer(c.signal));
    // The ten-second bound turns a hung shutdown into a test failure instead of a stuck test run.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get());

    EXPECT_EQ(rec.messages(), c.messages);
    // The signal entry is at Info level and carries the notification's name as its only field.
    EXPECT_EQ(rec.entry(0).level, logging::Level::Info);
    ASSERT_EQ(rec.entry(0).fields.size(), 1u);
    EXPECT_EQ(rec.entry(0).fields[0].key, "signal");
    EXPECT_EQ(rec.entry(0).fields[0].value, c.signal);
    EXPECT_EQ(tunnel.disconnects, c.live ? 1 : 0);
    // Console mode leaves cancelling the context to its caller.
    EXPECT_FALSE(tunnel.context_cancelled_at_disconnect);
    EXPECT_FALSE(ctx->cancelled());
  }
}

// A failing Disconnect is logged and shutdown continues, giving five entries: signal,
// disconnecting, the fake's own entry, the Error entry with the failure text as its first field,
// then the server stop.
TEST(RunInteractive, LogsAFailedDisconnectAndStillStops) {
  Recorder rec;
  FakeServer server(rec.log);
  FakeTunnel tunnel(rec.log, true, platform::Error("kill sing-box: no such process"));
  FakeNotifications notifications;
  auto done = std::async(std::launch::async, [&] {
    return runInteractive(platform::CancelScope::make(), server, tunnel, rec.log, notifications);
  });
  // No wait_serving here: the notification may land before Serve starts, and the run must still
  // finish.
  notifications.queue()->offer("interrupt");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto messages = rec.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3], "error during tunnel disconnect");
  EXPECT_EQ(rec.entry(3).level, logging::Level::Error);
  EXPECT_EQ(rec.entry(3).fields.at(0).value, "kill sing-box: no such process");
  EXPECT_EQ(messages[4], "gRPC server stopped");
}

// Real SIGINT, SIGTERM and SIGHUP sent to the process itself; SIGHUP is expected by the name
// "terminated", the same as SIGTERM.
TEST(RunInteractive, ProcessSignalsArriveByName) {
  const std::pair<int, const char*> cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "terminated"}};
  // Registering a queue installs the handlers; from then on the signals
  // below cannot end the test.
  processSignals().notify(std::make_shared<NotificationQueue>());
  for (const auto& [signo, name] : cases) {
    SCOPED_TRACE(name);
    Recorder rec;
    FakeServer server(rec.log);
    FakeTunnel tunnel(rec.log, false);
    auto done = std::async(std::launch::async, [&] {
      return runInteractive(platform::CancelScope::make(), server, tunnel, rec.log, processSignals());
    });
    // Until the queue is registered a signal is lost: repeat until it lands.
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) ::kill(::getpid(), signo);
    // The loop above ends only once runInteractive has returned, which it does after taking a
    // signal from its queue.
    EXPECT_TRUE(done.get());
    ASSERT_FALSE(rec.messages().empty());
    EXPECT_EQ(rec.messages().front(), "received shutdown signal");
    EXPECT_EQ(rec.entry(0).fields.at(0).value, name);
    // Let repeats still in flight land before the next queue is registered.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The threadsafe style re-runs the test binary for the death statement; this process already has
// threads, such as the detached signal reader that the previous test may have started.
TEST(RunInteractiveDeathTest, ServeErrorIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fake server fails at once, so the serve thread logs the fatal entry; the regex matches
  // that JSON line, with its error field before the message.
  EXPECT_EXIT(
      {
        logging::Logger log;
        FakeServer server(log, platform::Error("failed to listen on 127.0.0.1:1: address already in use"));
        FakeTunnel tunnel(log, false);
        FakeNotifications notifications;
        (void)runInteractive(platform::CancelScope::make(), server, tunnel, log, notifications);
      },
      ::testing::ExitedWithCode(1),
      R"(\{"level":"fatal","error":"failed to listen on 127.0.0.1:1: address already in use",.*"message":"gRPC server exited with error"\})");
}

}  // namespace
}  // namespace korvald::startup
