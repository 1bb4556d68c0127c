#pragma once
// JSON in the engine's dialect: read what sing-box itself would read, write
// the form the service hands to it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace korvald::tunnel::singbox {

/// Reads a configuration completely, or not at all. Comments ("//", "/* */",
/// "#"), one trailing comma before "}" or "]" and a leading UTF-8 byte-order
/// mark are accepted, as the engine accepts them. Integers keep their exact
/// 64-bit value. Errors: anything that is not well-formed JSON in UTF-8 (a
/// lone surrogate escape, an unknown escape, ill-formed UTF-8), text after
/// the first value, an integer outside the 64-bit range, a number that is not
/// finite, nesting deeper than `kMaxEngineJsonDepth`, and two members of one
/// object whose names the engine reads as one (see engineKeyMatches), since
/// the engine would merge them where this reader keeps one.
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

/// The member of `object` whose name the engine reads as `name`, or null.
/// A document from readEngineJson has at most one.
nlohmann::json* engineMember(nlohmann::json& object, std::string_view name);
const nlohmann::json* engineMember(const nlohmann::json& object, std::string_view name);

/// The member the engine reads as `name`, added under that exact spelling
/// (as null) when `object` has none.
nlohmann::json& engineMemberOrAdd(nlohmann::json& object, std::string_view name);

}  // namespace korvald::tunnel::singbox
