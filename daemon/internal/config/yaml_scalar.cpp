/*
 * Decides what kind of value a YAML scalar holds, since yaml-cpp gives only text and a tag.
 * resolve_plain checks null, then boolean words, then integers, then floats, and anything left is
 * text. resolve uses that only for plain untagged scalars or explicit core-schema tags whose text
 * matches the tag, and treats everything else as text. short_tag builds on resolve to name a
 * node's type in error texts.
 */
#include "config/yaml_scalar.h"

#include <cmath>
#include <limits>
#include <regex>

namespace korvald::config::detail {
namespace {

// Explicit core tags such as !!int arrive expanded with this prefix.
constexpr const char* kCoreTag = "tag:yaml.org,2002:";

// 99 is above every base, so any character that is not a digit fails the d >= base check.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An optional sign, then decimal, 0x hex, 0o or leading-zero octal, or 0b
// binary; underscores are ignored. Returns false when the text is no
// integer at all.
bool parse_integer(std::string text, ResolvedScalar& out) {
  // Taken by value so underscores can be dropped: "1_000" reads as 1000.
  std::erase(text, '_');
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // More than two characters are needed here, so "0x" alone falls to the leading-zero branch,
  // fails on "x" and ends as text.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'o' || text[i + 1] == 'O')) {
    base = 8, i += 2;
  } else if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'b' || text[i + 1] == 'B')) {
    base = 2, i += 2;
  } else if (text.size() - i > 1 && text[i] == '0') {
    base = 8, i += 1;
  }
  // A bare sign, or text that is only underscores, is not an integer.
  if (i >= text.size()) return false;
  unsigned __int128 magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    int d = digit_value(text[i]);
    if (d >= base) return false;
    magnitude = magnitude * base + d;
    // Past 2^64 the value is dropped and only flagged, so multiplying in 128 bits can never wrap;
    // the remaining digits are still checked.
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) overflow = true, magnitude = 0;
  }
  out.kind = ScalarKind::Int;
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  // Fits from -2^63 to 2^63-1: "-9223372036854775808" fits, "9223372036854775808" is still an Int
  // but with fits false.
  if (!overflow && (magnitude <= max || (negative && magnitude == max + 1))) {
    out.fits = true;
    // Negated in 128 bits before narrowing, so the most negative value does not overflow.
    out.integer = negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude)) : static_cast<int64_t>(magnitude);
  }
  return true;
}

bool parse_float(const std::string& text, ResolvedScalar& out) {
  // Needs at least one digit: "1.", ".5" and "2e3" match, "." does not. The patterns are compiled
  // once.
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  static const std::regex kInf(R"(^[-+]?\.(inf|Inf|INF)$)");
  static const std::regex kNan(R"(^\.(nan|NaN|NAN)$)");
  if (std::regex_match(text, kFloat)) {
    out.number = std::strtod(text.c_str(), nullptr);
  } else if (std::regex_match(text, kInf)) {
    out.number = text[0] == '-' ? -INFINITY : INFINITY;
  } else if (std::regex_match(text, kNan)) {
    out.number = NAN;
  } else {
    return false;
  }
  out.kind = ScalarKind::Float;
  return true;
}

}  // namespace

ResolvedScalar resolve_plain(const std::string& text) {
  ResolvedScalar r;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    r.kind = ScalarKind::Null;
  } else if (text == "true" || text == "True" || text == "TRUE") {
    r.kind = ScalarKind::Bool, r.boolean = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    r.kind = ScalarKind::Bool, r.boolean = false;
  } else if (!parse_integer(text, r) && !parse_float(text, r)) {
    r.kind = ScalarKind::Str;
  }
  return r;
}

ResolvedScalar resolve(const YAML::Node& node) {
  if (node.IsNull()) return {ScalarKind::Null};
  const std::string& tag = node.Tag();
  // A "?" tag marks a plain scalar, the only case read without a tag.
  if (tag == "?") return resolve_plain(node.Scalar());
  if (tag.rfind(kCoreTag, 0) == 0) {
    std::string name = tag.substr(std::string(kCoreTag).size());
    ResolvedScalar r = resolve_plain(node.Scalar());
    // A tagged scalar whose text does not match its tag, as in !!int abc, falls through to text.
    if (name == "int" && r.kind == ScalarKind::Int) return r;
    if (name == "float" && (r.kind == ScalarKind::Float || r.kind == ScalarKind::Int)) {
      // "!!float 3" becomes the number 3.0.
      if (r.kind == ScalarKind::Int) r.number = static_cast<double>(r.integer);
      r.kind = ScalarKind::Float;
      return r;
    }
    if (name == "bool" && r.kind == ScalarKind::Bool) return r;
    if (name == "null" && r.kind == ScalarKind::Null) return r;
  }
  // Quoted, block and otherwise tagged scalars are text.
  return {ScalarKind::Str};
}

std::string short_tag(const YAML::Node& node) {
  // Collections and null nodes are named by node type; scalars go through resolve, so a quoted "1"
  // is "!!str".
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    default: break;
  }
  switch (resolve(node).kind) {
    case ScalarKind::Null: return "!!null";
    case ScalarKind::Bool: return "!!bool";
    case ScalarKind::Int: return "!!int";
    case ScalarKind::Float: return "!!float";
    case ScalarKind::Str: break;
  }
  return "!!str";
}

}  // namespace korvald::config::detail
