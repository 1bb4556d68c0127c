/*
 * Builds the start-up log's JSON view of a configuration. One visitor walks the member lists in
 * fields.h and stores each member under its member name, not its YAML key. It recurses through the
 * DNS section, the server list and each protocol entry, and ordered_json keeps the members in
 * describe order.
 */
#include "config/config.h"
#include "config/fields.h"

namespace korvald::config {
namespace {

using Json = nlohmann::ordered_json;

// Only a non-empty secret is masked. A PrivateKey of "abc" becomes kSecretMask, while an empty one
// stays "" so the log still shows it is unset.
Json to_json(const std::string& v, unsigned flags) {
  if ((flags & detail::kSecret) && !v.empty()) return kSecretMask;
  return v;
}
Json to_json(int64_t v, unsigned) { return v; }
Json to_json(bool v, unsigned) { return v; }
Json to_json(const std::array<int64_t, 3>& v, unsigned) { return Json(v); }
Json to_json(const StringList& v, unsigned) { return v ? Json(*v) : Json(nullptr); }

// Declared ahead because the optional-entry and server-list overloads below call it, and it calls
// them back through describe.
template <class S>
Json object_of(const S& s);

template <class Entry>
Json to_json(const std::optional<Entry>& v, unsigned) {
  return v ? object_of(*v) : Json(nullptr);
}
Json to_json(const DNSConfig& v, unsigned) { return object_of(v); }
Json to_json(const std::optional<std::vector<ServerEntry>>& v, unsigned) {
  if (!v) return nullptr;
  Json list = Json::array();
  for (const auto& entry : *v) list.push_back(object_of(entry));
  return list;
}

template <class S>
Json object_of(const S& s) {
  Json out = Json::object();
  auto field = [&](const char*, const char* member, const auto& value, unsigned flags) {
    out[member] = to_json(value, flags);
  };
  detail::describe(field, s);
  return out;
}

}  // namespace

nlohmann::ordered_json EffectiveJson(const Config& config) { return object_of(config); }

}  // namespace korvald::config
