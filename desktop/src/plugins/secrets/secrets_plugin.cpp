/*
 * Serves the "secrets" operations get, set and delete. On the calling thread, handle checks the
 * argument types, the key against kAllowedKeys and the value's length, and rejects a failing call
 * at once. A call that passes is moved into a task on the single worker, where run performs the
 * store operation and answers.
 */
#include "secrets_plugin.h"

#include <algorithm>

#include "framework/invoke.h"
#include "plugin_args.h"
#include "runtime.h"

namespace quillon::plugins::secrets {
namespace {

using Json = nlohmann::json;

constexpr const char* kApplication = "com.quillon.desktop";

// Only an exact, case-sensitive match passes.
bool allowed_key(const std::string& key) {
  return std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) != kAllowedKeys.end();
}

class SecretsPlugin : public framework::Plugin {
 public:
  explicit SecretsPlugin(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

  std::string name() const override { return "secrets"; }

  bool handle(const std::string& op, framework::Invocation& call) override {
    if (op != "get" && op != "set" && op != "delete") return false;
    std::vector<commands::ArgSpec> args{{"key", commands::ArgKind::Text}};
    if (op == "set") args.push_back({"value", commands::ArgKind::Text});
    // A rejected call has already been answered, so handle still reports it as handled.
    if (!plugins::check_plugin_args(call, op, std::move(args))) return true;
    const std::string key = call.args()["key"];
    if (!allowed_key(key)) {
      call.reject("invalid args `key` for command `" + op + "`: not a secret this program keeps");
      return true;
    }
    // The limit counts bytes, not characters: 16384 bytes pass and 16385 do not.
    if (op == "set" && call.args()["value"].get_ref<const std::string&>().size() > kMaxValueBytes) {
      call.reject("invalid args `value` for command `set`: longer than " + std::to_string(kMaxValueBytes) + " bytes");
      return true;
    }
    // The task owns the invocation through a shared_ptr and holds its own reference to the store,
    // so both outlive handle's return.
    worker_.submit([store = store_, op, key, call = std::make_shared<framework::Invocation>(std::move(call))] {
      call->answer(run(*store, op, key, call->args()));
    });
    return true;
  }

 private:
  static framework::Answer run(SecretStore& store, const std::string& op, const std::string& key, const Json& args) {
    if (op == "get") {
      auto value = store.read(key);
      if (!value) return value.error();
      return *value ? Json(**value) : Json();
    }
    if (op == "set") {
      auto written = store.write(key, args["value"].get<std::string>());
      if (!written) return written.error();
      return Json();
    }
    // Only "delete" reaches this point, since handle admits no other operation.
    auto removed = store.remove(key);
    if (!removed) return removed.error();
    return Json(*removed);
  }

  std::shared_ptr<SecretStore> store_;
  // One thread: calls reach the store in the order the page made them.
  commands::ThreadPool worker_{1};
};

}  // namespace

std::unique_ptr<framework::Plugin> make() { return make(make_secret_service_store(kApplication)); }

std::unique_ptr<framework::Plugin> make(std::shared_ptr<SecretStore> store) {
  return std::make_unique<SecretsPlugin>(std::move(store));
}

}  // namespace quillon::plugins::secrets
