/*
 * Mirrors Go's flag package for the service's command line. String and Bool register a flag in
 * flags_ and set the caller's variable to its default at once. Parse writes later values through
 * that same pointer. Usage renders the help text, which Parse also appends to every failure.
 * Parsing stops at the first argument that is not a flag, or after "--", and the remainder is
 * returned in rest. go_quote and parse_go_bool supply the value forms that defaults and error
 * messages use.
 */
#include "flag_set.h"

#include <fmt/format.h>

// Hand-written: no packaged C++ flag library reproduces Go's forms, messages
// and usage layout, which users of the service's command line rely on.

namespace korvald::startup {

namespace {

// Length and code point of the valid UTF-8 sequence at s[i]; 0 when invalid.
size_t decode_utf8(const std::string& s, size_t i, char32_t* rune) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  char32_t r = 0;
  // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms, and 0xf5 and above would
  // pass U+10FFFF, so they fall through to invalid. For example, c3 a9 gives (0x03<<6)|0x29 =
  // U+00E9 with length 2.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, r = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, r = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10ffff)) || (r >= 0xd800 && r <= 0xdfff)) {
    return 0;
  }
  *rune = r;
  return n;
}

// The common code points Go's unicode.IsPrint rejects: C1 controls,
// non-ASCII spaces and invisible format characters.
bool go_printable(char32_t r) {
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad || r == 0x1680 || r == 0x202f || r == 0x205f || r == 0x3000 || r == 0xfeff) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064)) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  return true;
}

// Go's UnquoteUsage: a back-quoted word in the usage names the value; the
// quotes are dropped from the usage.
std::pair<std::string, std::string> unquote_usage(const std::string& usage, bool is_bool) {
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {is_bool ? "" : "string", usage};
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes past the inserted text, so a replacement that itself contains from, as the
  // newline replacement in Usage does, is not scanned again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

bool parse_go_bool(const std::string& text, bool* value) {
  // Only these exact spellings are accepted; anything else, such as "yes" or "tRUE", returns false
  // and leaves *value unchanged.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return *value = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *value = false, true;
  }
  return false;
}

std::string go_quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0x80) {
      out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
      continue;
    }
    char32_t rune = 0;
    size_t n = decode_utf8(text, i, &rune);
    // A byte that does not start a valid sequence is escaped on its own, and the scan resumes at
    // the next byte.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (go_printable(rune)) {
      out.append(text, i, n);
    } else {
      out += rune < 0x10000 ? fmt::format("\\u{:04x}", static_cast<uint32_t>(rune))
                            : fmt::format("\\U{:08x}", static_cast<uint32_t>(rune));
    }
    // Skips the sequence's continuation bytes; the loop's ++i passes the last one.
    i += n - 1;
  }
  return out + "\"";
}

void FlagSet::String(std::string* target, const std::string& name, const std::string& value,
                     const std::string& usage) {
  *target = value;
  // Registering a name again replaces the earlier flag.
  flags_[name] = Flag{false, target, nullptr, usage, value};
}

void FlagSet::Bool(bool* target, const std::string& name, bool value, const std::string& usage) {
  *target = value;
  flags_[name] = Flag{true, nullptr, target, usage, value ? "true" : "false"};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = unquote_usage(flag.usage, flag.is_bool);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name keeps its usage on its line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replace_all(usage, "\n", "\n    \t");
    // Defaults equal to the zero value, false or empty, are left out; string defaults are quoted,
    // so a b shows as (default "a b").
    bool zero = flag.is_bool ? flag.default_text == "false" : flag.default_text.empty();
    if (!zero) {
      line += " (default " + (flag.is_bool ? flag.default_text : go_quote(flag.default_text)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  FlagParseResult result;
  auto fail = [&](const std::string& message) {
    result.outcome = FlagParseResult::Outcome::Failed;
    result.error = message;
    result.output = message + "\n" + Usage();
    return result;
  };

  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" or any argument not starting with '-' ends the flags and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      // "--" itself is consumed and ends the flags; "--name" is read like "-name".
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    // Refuses forms like "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;

    bool has_value = false;
    std::string value;
    // The first character is never the separator: "-=x" was refused above.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h print the usage only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        result.outcome = FlagParseResult::Outcome::Help;
        result.output = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A bool flag never takes the next argument: "-v false" sets v to true, and parsing then stops
    // at "false".
    if (flag.is_bool) {
      if (!has_value) {
        *flag.flag = true;
      } else if (!parse_go_bool(value, flag.flag)) {
        return fail("invalid boolean value " + go_quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    // A string flag without '=' takes the next argument whatever it is, even one starting with
    // '-'.
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *flag.text = value;
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

}  // namespace korvald::startup
