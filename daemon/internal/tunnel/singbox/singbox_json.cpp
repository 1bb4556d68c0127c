#include "tunnel/singbox/singbox_json.h"

#include <charconv>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace korvald::tunnel::singbox {
namespace {

using nlohmann::json;

// The engine runs its input through a comment filter before decoding. Its
// exact rules are mirrored here (rather than using the library's own comment
// option) so that what is inspected and rewritten is what the engine would
// have read: "#" also starts a comment, a backslash outside a string escapes
// the next byte, and single-quoted runs are not searched for comments.
std::string stripComments(std::string_view in) {
  enum class S { Content, Escape, Double, DoubleEscape, Single, SingleEscape, Line, Slash, Block, BlockStar };
  std::string out;
  out.reserve(in.size());
  S s = S::Content;
  for (char c : in) {
    switch (s) {
      case S::Content:
        if (c == '"') {
          s = S::Double;
          out += c;
        } else if (c == '\'') {
          s = S::Single;
          out += c;
        } else if (c == '\\') {
          s = S::Escape;
        } else if (c == '#') {
          s = S::Line;
        } else if (c == '/') {
          s = S::Slash;
        } else {
          out += c;
        }
        break;
      case S::Escape:
        out += '\\';
        out += c;
        s = S::Content;
        break;
      case S::Double:
        if (c == '\\') {
          s = S::DoubleEscape;
        } else {
          if (c == '"') s = S::Content;
          out += c;
        }
        break;
      case S::DoubleEscape:
        out += '\\';
        out += c;
        s = S::Double;
        break;
      case S::Single:
        if (c == '\\') {
          s = S::SingleEscape;
        } else {
          if (c == '\'') s = S::Content;
          out += c;
        }
        break;
      case S::SingleEscape:
        out += '\\';
        out += c;
        s = S::Single;
        break;
      case S::Line:
        if (c == '\n') {
          out += c;
          s = S::Content;
        }
        break;
      case S::Slash:
        if (c == '/') {
          s = S::Line;
        } else if (c == '*') {
          s = S::Block;
        } else {
          out += '/';
          out += c;
          s = S::Content;
        }
        break;
      case S::Block:
        if (c == '*') s = S::BlockStar;
        if (c == '\n') out += c;
        break;
      case S::BlockStar:
        if (c == '/') {
          s = S::Content;
        } else if (c == '\n') {
          out += c;
          s = S::Block;
        } else if (c != '*') {
          s = S::Block;
        }
        break;
    }
  }
  if (s == S::Slash) out += '/';
  return out;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The engine's decoder accepts one trailing comma in an object or a list.
std::string dropTrailingCommas(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == ',') {
      size_t j = i + 1;
      while (j < in.size() && isJsonSpace(in[j])) ++j;
      if (j < in.size() && (in[j] == '}' || in[j] == ']')) continue;
    }
    out += c;
  }
  return out;
}

// A member name as the engine's decoder compares it with the names of its
// settings: ASCII letters in one case, and the only two non-ASCII code points
// that fold onto ASCII letters (U+017F long s, U+212A Kelvin sign) replaced by
// them. Other bytes stay, as no setting's name holds them.
std::string foldedName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
    } else {
      out += platform::ascii_lower(key[i++]);
    }
  }
  return out;
}

// Builds the document with the library's own builder, refusing what cannot
// be kept exactly, nesting that would make the recursive writer deep, and
// member names that the engine would read as one.
class CheckedBuilder {
 public:
  explicit CheckedBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& text) {
    if (text.find_first_of(".eE") == std::string::npos) return fail("integer out of 64-bit range: " + text);
    if (!std::isfinite(v)) return fail("number out of range: " + text);
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    names_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    if (!names_.back().insert(foldedName(k)).second) return fail("duplicate member name: \"" + k + "\"");
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    names_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return dom_.parse_error(pos, token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool deeper() {
    if (++depth_ > kMaxEngineJsonDepth) return fail("nesting deeper than " + std::to_string(kMaxEngineJsonDepth));
    return true;
  }
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  // The folded member names of each object being read.
  std::vector<std::set<std::string>> names_;
  int depth_ = 0;
  std::string error_;
};

// The shortest text that reads back to the same double, in the engine's
// writer's form: plain decimals for 1e-6 <= |v| < 1e21 (the shortest digits,
// padded with zeros, never the exact binary expansion), else an exponent with
// at least one digit ("1e-7", "1e+21").
std::string formatFloat(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // sci is "[-]d[.ddd]e[+-]XX": spread its digits around the decimal point.
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string sign = sci[0] == '-' ? "-" : "";
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

void writeString(std::string& out, const std::string& s) {
  std::string quoted = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  for (char c : quoted) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
}

void newline(std::string& out, bool indented, int level) {
  if (!indented) return;
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void write(std::string& out, const json& v, bool indented, int level) {
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // nlohmann::json keeps members in a std::map: ascending byte order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(out, indented, level + 1);
        writeString(out, it.key());
        out += indented ? ": " : ":";
        write(out, it.value(), indented, level + 1);
      }
      newline(out, indented, level);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indented, level + 1);
        write(out, item, indented, level + 1);
      }
      newline(out, indented, level);
      out += ']';
      return;
    }
    case json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::number_float:
      out += formatFloat(v.get<double>());
      return;
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

platform::Result<nlohmann::json> readEngineJson(std::string_view text) {
  std::string cleaned = dropTrailingCommas(stripComments(text));
  json root;
  CheckedBuilder builder(root);
  bool ok = json::sax_parse(cleaned, &builder, json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    return platform::Error(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return root;
}

std::string writeEngineJson(const nlohmann::json& value, bool indented) {
  std::string out;
  write(out, value, indented, 0);
  return out;
}

bool engineKeyMatches(std::string_view key, std::string_view name) { return foldedName(key) == name; }

const nlohmann::json* engineMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (engineKeyMatches(it.key(), name)) return &it.value();
  }
  return nullptr;
}

nlohmann::json* engineMember(nlohmann::json& object, std::string_view name) {
  return const_cast<json*>(engineMember(std::as_const(object), name));
}

nlohmann::json& engineMemberOrAdd(nlohmann::json& object, std::string_view name) {
  if (json* found = engineMember(object, name)) return *found;
  return object[std::string(name)];
}

}  // namespace korvald::tunnel::singbox
