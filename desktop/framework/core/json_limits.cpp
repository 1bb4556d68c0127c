#include "framework/json_limits.h"

#include <utility>
#include <vector>

namespace quillon::framework {

platform::Error too_deep(std::size_t max_depth) {
  return platform::Error("nested deeper than " + std::to_string(max_depth) + " levels");
}

platform::Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth) {
  bool deep = false;
  // The parser reports the depth at which each array or object starts (0
  // for the outermost); one that starts too deep is dropped unbuilt, and
  // the parser itself keeps no stack of calls.
  auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens = event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) {
      deep = true;
      return false;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
  if (deep) return too_deep(max_depth);
  if (value.is_discarded()) return platform::Error("not valid JSON");
  return value;
}

bool nested_deeper_than(const nlohmann::json& value, std::size_t max_depth) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > max_depth) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace quillon::framework
