#pragma once
// JSON in the engine's dialect: read what sing-box itself would read, write
// the form the service hands to it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace korvald::tunnel {

/// Reads a configuration the way the engine does: comments ("//", "/* */",
/// "#") and one trailing comma before "}" or "]" are accepted, and text after
/// the first value is ignored. Integers keep their exact 64-bit value; an
/// integer outside the 64-bit range, a number that is not finite, or nesting
/// deeper than `kMaxEngineJsonDepth` is an error rather than a rounded value.
platform::Result<nlohmann::json> readEngineJson(std::string_view text);

/// Nesting limit of readEngineJson; real configurations stay far below it.
inline constexpr int kMaxEngineJsonDepth = 256;

/// Writes `value` with member names in ascending byte order at every level:
/// compact, or with two blanks of indentation per level. Strings use the
/// usual escapes plus \u003c, \u003e and \u0026 for <, > and &; ill-formed
/// UTF-8 becomes U+FFFD. Floating-point numbers take their shortest form that
/// reads back to the same value.
std::string writeEngineJson(const nlohmann::json& value, bool indented = false);

/// True when `key` names `name` for the engine, whose decoder matches member
/// names without regard to letter case (Unicode simple folding, so "ſ" and
/// the Kelvin sign match "s" and "k"). `name` is lower-case ASCII.
bool engineKeyMatches(std::string_view key, std::string_view name);

}  // namespace korvald::tunnel
