#pragma once
// What a YAML scalar means to the service's settings: null, a boolean, an
// integer (decimal, 0x hex, 0o or leading-zero octal, 0b binary, with
// underscores ignored), a float, or text. yaml-cpp hands out scalars as
// text only; decoding by type, and quoting on write, need this.
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

namespace korvald::config::detail {

enum class ScalarKind { Null, Bool, Int, Float, Str };

struct ResolvedScalar {
  ScalarKind kind = ScalarKind::Str;
  bool boolean = false;
  /// Int: the value, when `fits` (within signed 64 bits).
  int64_t integer = 0;
  bool fits = false;
  double number = 0;
};

/// Resolves a plain (unquoted, untagged) scalar text.
ResolvedScalar resolve_plain(const std::string& text);

/// Resolves a scalar or null node, honouring quotes and explicit tags.
ResolvedScalar resolve(const YAML::Node& node);

/// "!!str", "!!int", "!!seq", "!!map" and so on, for error texts.
std::string short_tag(const YAML::Node& node);

}  // namespace korvald::config::detail
