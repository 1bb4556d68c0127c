#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "headless_fixture.h"
#include "keyring_session.h"
#include "secrets_plugin.h"

namespace quillon::plugins::secrets {
namespace {

using framework::testing::answer_of;
using framework::testing::main_window_context;
using framework::testing::RunningApp;
using Json = nlohmann::json;

// The plugin on its own: the permission set is the shell's business.
framework::AppContext open_context() {
  // Keeps the main window's context but replaces its permission check with one that grants every
  // request.
  auto context = main_window_context();
  context.permission_check = [](const framework::PermissionRequest&) { return framework::PermissionDecision::grant(); };
  return context;
}

// Invokes and waits; when answer_of yields nothing this becomes an error "no answer", so callers
// always compare one Answer.
framework::Answer call(RunningApp& app, const std::string& op, Json args = Json::object()) {
  auto pending = app.backend().invoke("main", "quillon://app", "plugin:secrets|" + op, std::move(args));
  auto answer = answer_of(pending);
  if (!answer) return platform::Error("no answer");
  return *answer;
}

// "<granted>" stands in for success, so a bad call that was accepted fails its comparison with the
// expected refusal text.
std::string refusal(const framework::Answer& answer) { return answer.ok() ? "<granted>" : answer.error().message(); }

// Counts what reaches the store; reads wait while `hold` is set.
class RecordingStore : public SecretStore {
 public:
  // The call is counted before the wait, so a read still held back shows in calls; once released
  // it fails when fail is set, otherwise it answers "value of " plus the entry.
  platform::Result<std::optional<std::string>> read(const std::string& entry) override {
    std::unique_lock lock(mu);
    ++calls;
    cv.wait(lock, [&] { return !hold; });
    if (fail) return platform::Error("read secret " + entry + ": the keyring is locked");
    return std::optional<std::string>("value of " + entry);
  }
  // Writes are counted and always succeed.
  platform::Status write(const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    ++calls;
    return {};
  }
  // Removes are counted and always report that nothing was removed.
  platform::Result<bool> remove(const std::string&) override {
    std::lock_guard lock(mu);
    ++calls;
    return false;
  }
  // Clears hold under the same mutex the reads wait with, so no waiting read misses the change,
  // then wakes all of them.
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  // Guards calls, hold and fail in each method.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool hold = false;
  bool fail = false;
};

TEST(SecretsPlugin, GetSetAndDeleteRoundTripThroughTheKeyring) {
  QUILLON_KEYRING_SESSION_OR_SKIP(session);
  framework::Builder builder;
  builder.plugin(make());
  RunningApp app(builder, open_context());
  // The keyring is shared by the tests of this program, so every allowed key is deleted first;
  // deleting an absent key is ok.
  for (const auto& key : kAllowedKeys) ASSERT_TRUE(call(app, "delete", {{"key", key}}).ok());
  const std::string credentials = R"({"email":"ann@example.com","password":"s3cret pass"})";

  // An absent entry reads as JSON null, and set answers null.
  EXPECT_EQ(call(app, "get", {{"key", "quillon_vpn_auth"}}).value(), Json());
  EXPECT_EQ(call(app, "set", {{"key", "quillon_vpn_auth"}, {"value", credentials}}).value(), Json());
  EXPECT_EQ(call(app, "set", {{"key", "quillon_auth_token"}, {"value", "tok-1"}}).value(), Json());
  EXPECT_EQ(call(app, "get", {{"key", "quillon_vpn_auth"}}).value(), Json(credentials));
  // Delete answers true when it removed something and false the second time.
  EXPECT_EQ(call(app, "delete", {{"key", "quillon_vpn_auth"}}).value(), Json(true));
  EXPECT_EQ(call(app, "delete", {{"key", "quillon_vpn_auth"}}).value(), Json(false));
  EXPECT_EQ(call(app, "get", {{"key", "quillon_vpn_auth"}}).value(), Json());
  EXPECT_EQ(call(app, "get", {{"key", "quillon_auth_token"}}).value(), Json("tok-1"));
}

TEST(SecretsPlugin, CallsReachTheKeyringInTheOrderTheyWereMade) {
  QUILLON_KEYRING_SESSION_OR_SKIP(session);
  framework::Builder builder;
  builder.plugin(make());
  RunningApp app(builder, open_context());
  for (const auto& key : kAllowedKeys) ASSERT_TRUE(call(app, "delete", {{"key", key}}).ok());
  // A sign-out's delete followed at once by the next sign-in's set: the set
  // must win, whatever the keyring's timing.
  std::vector<framework::HeadlessBackend::Call> pending;
  // Queues 5 rounds of set then delete, plus a final set, 11 calls in all, without waiting; the
  // final get reads "last" only if no delete was carried out after that final set.
  for (int round = 0; round < 5; ++round) {
    pending.push_back(app.backend().invoke("main", "quillon://app", "plugin:secrets|set",
                                           {{"key", "quillon_auth_token"}, {"value", "round " + std::to_string(round)}}));
    pending.push_back(
        app.backend().invoke("main", "quillon://app", "plugin:secrets|delete", {{"key", "quillon_auth_token"}}));
  }
  pending.push_back(app.backend().invoke("main", "quillon://app", "plugin:secrets|set",
                                         {{"key", "quillon_auth_token"}, {"value", "last"}}));
  // Waits for every answer, in the order the calls were made, before reading.
  for (auto& p : pending) {
    auto answer = answer_of(p);
    ASSERT_TRUE(answer && answer->ok());
  }
  EXPECT_EQ(call(app, "get", {{"key", "quillon_auth_token"}}).value(), Json("last"));
}

TEST(SecretsPlugin, RefusesBadCallsBeforeTheStore) {
  auto store = std::make_shared<RecordingStore>();
  framework::Builder builder;
  builder.plugin(make(store));
  RunningApp app(builder, open_context());
  // One byte over kMaxValueBytes; the expected message gives the limit as 16384, so this value is
  // 16385 bytes.
  const std::string long_value(kMaxValueBytes + 1, 'x');
  struct Case {
    const char* op;
    Json args;
    const char* error;
  };
  // Missing and wrongly typed arguments, keys outside the allowed set (among them the page's own
  // state key, an empty key and an upper-case spelling, so matching is case-sensitive), an
  // over-long value, and operations the plugin lacks.
  const Case cases[] = {
      {"get", Json::object(), "invalid args `key` for command `get`: command get missing required key key"},
      {"get", {{"key", 7}}, "invalid args `key` for command `get`: invalid type: number, expected a string"},
      {"get", {{"key", "quillon_state"}}, "invalid args `key` for command `get`: not a secret this program keeps"},
      {"get", {{"key", "login"}}, "invalid args `key` for command `get`: not a secret this program keeps"},
      {"delete", {{"key", ""}}, "invalid args `key` for command `delete`: not a secret this program keeps"},
      {"set", {{"key", "QUILLON_VPN_AUTH"}, {"value", "v"}},
       "invalid args `key` for command `set`: not a secret this program keeps"},
      {"set", {{"key", "quillon_vpn_auth"}}, "invalid args `value` for command `set`: command set missing required key value"},
      {"set", {{"key", "quillon_vpn_auth"}, {"value", Json::object()}},
       "invalid args `value` for command `set`: invalid type: object, expected a string"},
      {"set", {{"key", "quillon_vpn_auth"}, {"value", long_value}},
       "invalid args `value` for command `set`: longer than 16384 bytes"},
      {"list", Json::object(), "Command plugin:secrets|list not found"},
      {"clear", Json::object(), "Command plugin:secrets|clear not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(call(app, c.op, c.args)), c.error) << c.op << " " << c.args.dump().substr(0, 80);
  }
  // None of the refused calls reached the store.
  EXPECT_EQ(store->calls, 0);
  // The longest value accepted is exactly the limit.
  EXPECT_TRUE(call(app, "set", {{"key", "quillon_vpn_auth"}, {"value", std::string(kMaxValueBytes, 'x')}}).ok());
}

TEST(SecretsPlugin, AWaitingStoreHoldsUpNeitherTheMainThreadNorLosesItsError) {
  auto store = std::make_shared<RecordingStore>();
  // Set before the app starts, so the first read blocks and, once released, fails.
  store->hold = true;
  store->fail = true;
  framework::Builder builder;
  builder.plugin(make(store));
  // The app's own handler answers any command that reaches it, here "ping", with "pong".
  builder.invoke_handler([](framework::Invocation& call) {
    call.resolve("pong");
    return true;
  });
  RunningApp app(builder, open_context());
  auto waiting = app.backend().invoke("main", "quillon://app", "plugin:secrets|get", {{"key", "quillon_vpn_auth"}});
  // Answered while the get still waits in the store, so the waiting read does not hold the main
  // thread.
  auto other = app.backend().invoke("main", "quillon://app", "ping");
  auto answered = answer_of(other);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->value(), Json("pong"));
  // After 50 ms the get must still be pending.
  EXPECT_NE(waiting.answer.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);

  store->release();
  auto answer = answer_of(waiting);
  ASSERT_TRUE(answer);
  // The store's error text comes through unchanged as the refusal.
  EXPECT_EQ(refusal(*answer), "read secret quillon_vpn_auth: the keyring is locked");
}

}  // namespace
}  // namespace quillon::plugins::secrets
