/*
 * Tests how the framework routes page invocations to the app's invoke handler and makes sure each
 * call gets exactly one answer. The headless backend issues calls as a page in a window would,
 * answer_of collects what each call got, and each call's delivery counter shows that nothing
 * arrives twice. The test handler answers some commands inline and moves others into threads that
 * Echoes holds, so the tests cover late answers, dropped calls and calls that are kept but never
 * answered. Other cases check that calls from foreign origins are refused before the handler runs,
 * and that an app without a handler reports every command as not found.
 */
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "headless_fixture.h"

namespace quillon::framework {
namespace {

using testing::answer_of;
using testing::main_window_context;
using testing::RunningApp;
constexpr const char* kApp = "quillon://app";

// Owns the threads the handler starts for deferred answers. Its destructor joins them, so no
// thread outlives the test that started it.
struct Echoes {
  std::vector<std::thread> threads;
  ~Echoes() {
    for (auto& t : threads) t.join();
  }
};

// A handler like the shell's dispatcher: some commands answer inline, some
// move the call into a thread that answers later.
InvokeHandler test_handler(Echoes& echoes) {
  // Returning true claims the command. Returning false, as the final line does, makes the
  // framework answer that the command was not found, which is what the unknown and Echo cases
  // expect.
  return [&echoes](Invocation& call) {
    if (call.command() == "echo") {
      // Sends back what the framework attached to the call. This lets the test see that null args
      // arrive as an empty object and that the window label and origin are passed through
      // unchanged.
      call.resolve({{"args", call.args()}, {"label", call.window_label()}, {"origin", call.origin()}});
      return true;
    }
    if (call.command() == "fail") {
      call.reject("it failed");
      return true;
    }
    // Only the first answer counts: later resolve or reject calls return false and deliver
    // nothing.
    if (call.command() == "twice") {
      EXPECT_TRUE(call.resolve("first"));
      EXPECT_FALSE(call.resolve("second"));
      EXPECT_FALSE(call.reject("third"));
      return true;
    }
    if (call.command() == "late") {
      // Moving the Invocation into the thread keeps the call open after the handler returns. The
      // answer comes 50 ms later from a thread other than the main one: n = 21 resolves 42, and
      // the second resolve is ignored.
      echoes.threads.emplace_back([call = std::move(call)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(call.app().on_main_thread());
        call.resolve(call.args().value("n", 0) * 2);
        call.resolve("again");
      });
      return true;
    }
    if (call.command() == "dropped") {
      // The moved call is destroyed unanswered when the thread ends, and the framework then
      // answers with an ended-without-an-answer error.
      echoes.threads.emplace_back([call = std::move(call)]() mutable {});
      return true;
    }
    if (call.command() == "forgotten") return true;  // neither answered nor kept
    return false;
  };
}

TEST(FrameworkInvoke, AnswersEachCallExactlyOnce) {
  Echoes echoes;
  Builder builder;
  builder.invoke_handler(test_handler(echoes));
  RunningApp running(builder, main_window_context());
  struct Case {
    const char* command;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
    const char* error;
  };
  // Commands match case-sensitively, so Echo is not found even though echo is handled.
  const Case cases[] = {
      {"echo", {{"a", 1}}, true, {{"args", {{"a", 1}}}, {"label", "main"}, {"origin", kApp}}, ""},
      {"echo", nullptr, true, {{"args", nlohmann::json::object()}, {"label", "main"}, {"origin", kApp}}, ""},
      {"fail", {}, false, nullptr, "it failed"},
      {"twice", {}, true, "first", ""},
      {"late", {{"n", 21}}, true, 42, ""},
      {"dropped", {}, false, nullptr, "command dropped ended without an answer"},
      {"forgotten", {}, false, nullptr, "command forgotten ended without an answer"},
      {"unknown", {}, false, nullptr, "Command unknown not found"},
      {"Echo", {}, false, nullptr, "Command Echo not found"},
  };
  std::vector<HeadlessBackend::Call> calls;
  // Every call is issued before any answer is awaited, so the late and dropped answers overlap
  // with the inline ones.
  for (const auto& c : cases) calls.push_back(running.backend().invoke("main", kApp, c.command, c.args));
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = cases[i];
    auto answer = answer_of(calls[i]);
    ASSERT_TRUE(answer) << c.command;
    ASSERT_EQ(answer->ok(), c.ok) << c.command;
    if (c.ok) {
      EXPECT_EQ(answer->value(), c.value) << c.command;
    } else {
      EXPECT_EQ(answer->error().message(), c.error) << c.command;
    }
  }
  // The threads are joined before wait_idle, so every deferred answer, including the ignored
  // second resolve of late, has been offered before deliveries are counted. Clearing the vector
  // leaves Echoes nothing to join again.
  for (auto& t : echoes.threads) t.join();
  echoes.threads.clear();
  running.backend().wait_idle();
  // A count of exactly 1 for every call shows that repeated resolves and rejects never reach the
  // page.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(*calls[i].deliveries, 1) << cases[i].command;
}

TEST(FrameworkInvoke, LateAnswersFromManyThreadsEachReachTheirOwnCall) {
  Echoes echoes;
  Builder builder;
  builder.invoke_handler(test_handler(echoes));
  RunningApp running(builder, main_window_context());
  std::vector<HeadlessBackend::Call> calls;
  // Twenty late calls run on twenty threads and may finish in any order. Each answer must still be
  // its own n doubled.
  for (int n = 0; n < 20; ++n) calls.push_back(running.backend().invoke("main", kApp, "late", {{"n", n}}));
  for (int n = 0; n < 20; ++n) {
    auto answer = answer_of(calls[n]);
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(answer->value(), n * 2);
  }
}

TEST(FrameworkInvoke, CallsFromOtherOriginsNeverReachTheHandler) {
  int handled = 0;
  Builder builder;
  builder.invoke_handler([&](Invocation& call) {
    ++handled;
    call.resolve(nullptr);
    return true;
  });
  RunningApp running(builder, main_window_context());
  // Any origin other than the app's exact origin is refused, including an empty string, the
  // literal null, and hosts that only begin with the app host.
  for (const char* origin : {"https://example.com", "null", "", "quillon://evil", "quillon://app.evil"}) {
    auto call = running.backend().invoke("main", origin, "echo");
    auto answer = answer_of(call);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok()) << origin;
    EXPECT_EQ(answer->error().message(),
              std::string("command echo refused: origin ") + origin + " is not the application's");
  }
  // handled stays 0 because the origin check runs before the handler.
  EXPECT_EQ(handled, 0);
}

TEST(FrameworkInvoke, WithoutAHandlerEveryCommandIsNotFound) {
  Builder builder;
  RunningApp running(builder, main_window_context());
  // With no handler installed, the framework gives the same not-found error that a handler
  // returning false would produce.
  auto call = running.backend().invoke("main", kApp, "singbox_status");
  auto answer = answer_of(call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error().message(), "Command singbox_status not found");
}

}  // namespace
}  // namespace quillon::framework
