/*
 * Keeps key-value stores of JSON values in memory, each tied to one JSON file in the plugin's
 * folder and known to callers by a numeric resource id. `handle` sends load and get_store to
 * `open`. `open` returns the id of a store already open at the same joined path; otherwise it
 * checks the name, reads the file and gives out the next id. Every other known operation needs an
 * open id and goes through `act`, which edits the in-memory object. Changes reach disk only on
 * save, and reload replaces the object from the file. No operation here closes a store or frees an
 * id.
 */
#include "store_plugin.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "framework/invoke.h"
#include "framework/json_limits.h"
#include "openvpn.h"
#include "platform/known_folders.h"
#include "platform/safe_file.h"
#include "plugin_args.h"

namespace quillon::plugins {
namespace {

using Json = nlohmann::json;
using platform::Error;
using platform::Result;

// `path` is the folder joined with the page's name, and the key used to find an already open
// store. `values` is kept a JSON object: read_store returns only objects, and clear or reset put
// an empty object back.
struct Store {
  std::string path;
  Json values = Json::object();
};

// A missing file is an empty store; a file that is not a JSON object is an
// error, so a save never overwrites data it could not read.
Result<Json> read_store(const std::string& path) {
  std::error_code ec;
  // A failing existence check (ec set) also answers false, so the store then starts empty.
  if (!std::filesystem::exists(path, ec)) return Json::object();
  auto text = platform::read_file(path);
  if (!text) return text.error();
  auto parsed = framework::parse_json(*text);
  // Parse errors from parse_json, such as its depth limit, are kept after "is not a JSON object:
  // ".
  if (!parsed) return Error("store " + path + " is not a JSON object: " + parsed.error().message());
  if (!parsed->is_object()) return Error("store " + path + " is not a JSON object");
  return std::move(*parsed);
}

class StorePlugin : public framework::Plugin {
 public:
  explicit StorePlugin(std::string folder) : folder_(std::move(folder)) {}

  std::string name() const override { return "store"; }

  // Returns false only for unknown operations, leaving the call to the framework's not-found
  // answer. It returns true for every known one, even when the call is rejected.
  bool handle(const std::string& op, framework::Invocation& call) override {
    if (op == "load" || op == "get_store") {
      if (!check_plugin_args(call, op, {{"path", commands::ArgKind::Text}})) return true;
      open(op, call);
      return true;
    }
    static const char* kOps[] = {"set",     "get",    "has",     "delete", "clear", "reset",
                                 "keys",    "values", "entries", "length", "reload", "save"};
    if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) return false;
    auto rid = call.args().find("rid");
    // The id must be an unsigned JSON number naming an open store. For example, a rid of 99 with
    // no such store is rejected here.
    if (rid == call.args().end() || !rid->is_number_unsigned() || !stores_.count(rid->get<unsigned>())) {
      call.reject("invalid args `rid` for command `" + op + "`: no open store with this id");
      return true;
    }
    auto answer = act(op, stores_.at(rid->get<unsigned>()), call.args());
    call.answer(std::move(answer));
    return true;
  }

 private:
  void open(const std::string& op, framework::Invocation& call) {
    const std::string name = call.args()["path"];
    for (const auto& [id, store] : stores_) {
      // This lookup runs before the name check, but it can only match names that an earlier load
      // already accepted.
      if (store.path == platform::folders::join(folder_, name)) {
        call.resolve(id);
        return;
      }
    }
    // get_store never creates or reads a store; it answers null for an unknown name.
    if (op == "get_store") {
      call.resolve(nullptr);
      return;
    }
    if (auto plain = commands::check_plain_name(name); !plain) {
      call.reject("invalid store path: " + plain.error().message());
      return;
    }
    Store store{platform::folders::join(folder_, name)};
    auto values = read_store(store.path);
    if (!values) {
      call.reject(Error::wrap("load store", values.error()).message());
      return;
    }
    store.values = std::move(*values);
    // Ids start at 1 and only count up, so an id is never handed out twice.
    unsigned id = next_id_++;
    stores_.emplace(id, std::move(store));
    call.resolve(id);
  }

  Result<Json> act(const std::string& op, Store& store, const Json& args) {
    auto key = args.find("key");
    bool keyed = op == "set" || op == "get" || op == "has" || op == "delete";
    if (keyed && (key == args.end() || !key->is_string())) {
      return Error("invalid args `key` for command `" + op + "`: expected a string");
    }
    Json& values = store.values;
    if (op == "set") {
      // A set without "value" stores null under the key.
      values[key->get<std::string>()] = args.contains("value") ? args["value"] : Json();
      return Json();
    }
    if (op == "get") {
      auto found = values.find(key->get<std::string>());
      // Answering [value, found] tells a stored null apart from a missing key.
      return found == values.end() ? Json::array({nullptr, false}) : Json::array({*found, true});
    }
    if (op == "has") return Json(values.contains(key->get<std::string>()));
    if (op == "delete") return Json(values.erase(key->get<std::string>()) > 0);
    if (op == "clear" || op == "reset") {
      values = Json::object();
      return Json();
    }
    if (op == "length") return Json(values.size());
    if (op == "keys" || op == "values" || op == "entries") {
      Json list = Json::array();
      // nlohmann::json keeps object keys sorted, so keys, values and entries come out in key
      // order, not insertion order.
      for (const auto& [k, v] : values.items()) {
        list.push_back(op == "keys" ? Json(k) : op == "values" ? v : Json::array({k, v}));
      }
      return list;
    }
    if (op == "reload") {
      auto read = read_store(store.path);
      // A failed read leaves the in-memory values unchanged. A successful one drops any unsaved
      // edits.
      if (!read) return Error::wrap("reload store", read.error());
      values = std::move(*read);
      return Json();
    }
    // Only "save" gets this far, since every other operation returned above. A failure to create
    // the folder is ignored here and shows up as the write's error.
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (auto saved = platform::write_file_safely(store.path, values.dump()); !saved) {
      return Error::wrap("save store", saved.error());
    }
    return Json();
  }

  std::string folder_;
  // Plugin operations all run on the main thread, so no lock is needed.
  std::map<unsigned, Store> stores_;
  unsigned next_id_ = 1;
};

}  // namespace

std::unique_ptr<framework::Plugin> make_store_plugin(std::string folder) {
  return std::make_unique<StorePlugin>(std::move(folder));
}

}  // namespace quillon::plugins
