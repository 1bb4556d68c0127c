#pragma once
// JSON from outside the program (a page's call, a file) is nested at most a
// bounded number of levels, so nothing that copies, converts or writes it
// runs out of stack.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quillon::framework {

/// The deepest nesting of arrays and objects accepted from outside.
inline constexpr std::size_t kMaxJsonDepth = 128;

/// Parses `text`. Fails with "not valid JSON" or "nested deeper than N
/// levels" (N being `max_depth`).
platform::Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

/// Whether arrays and objects in `value` nest deeper than `max_depth`
/// levels; looked at without recursion.
bool nested_deeper_than(const nlohmann::json& value, std::size_t max_depth = kMaxJsonDepth);

/// "nested deeper than N levels".
platform::Error too_deep(std::size_t max_depth = kMaxJsonDepth);

}  // namespace quillon::framework
