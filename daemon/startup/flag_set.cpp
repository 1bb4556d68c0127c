/*
 * Implements a command-line flag set that mimics Go's flag package. Each declaration writes its
 * default into the bound variable at once and stores a record in a name-sorted map. Parse walks
 * the arguments, writes values through the stored pointers, and returns the outcome, the messages
 * and the leftover arguments. Usage renders flags in map order, and both failure and help reuse
 * it. Only pointers are kept, so bound variables must outlive the set.
 */
#include "flag_set.h"

#include "logging/quote.h"

// Hand-written: no packaged C++ flag library reproduces Go's forms, messages
// and usage layout, which users of the service's command line rely on.

namespace korvald::startup {

namespace {

// Go's UnquoteUsage: a back-quoted word in the usage names the value; the
// quotes are dropped from the usage.
std::pair<std::string, std::string> unquote_usage(const std::string& usage, bool is_bool) {
  // For example, usage "read `file` now" gives the name "file" and the usage "read file now". With
  // no closed pair of back-quotes, a non-bool flag gets the name "string" and a bool gets none.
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
  // The search resumes after the inserted text, so a replacement that contains `from`, such as
  // "\n" becoming "\n    \t", is not rescanned.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Only exact matches count. On failure it returns false and leaves *value untouched.
bool parse_go_bool(const std::string& text, bool* value) {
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

std::string go_quote(const std::string& text) { return logging::quote(text, logging::Shown::PrintableOnly); }

void FlagSet::String(std::string* target, const std::string& name, const std::string& value,
                     const std::string& usage) {
  *target = value;
  // Declaring the same name again replaces the earlier record, but the first target keeps the
  // value written into it.
  flags_[name] = Flag{false, target, nullptr, usage, value};
}

void FlagSet::Bool(bool* target, const std::string& name, bool value, const std::string& usage) {
  *target = value;
  flags_[name] = Flag{true, nullptr, target, usage, value ? "true" : "false"};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  // Iterating the std::map yields flags sorted by name.
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = unquote_usage(flag.usage, flag.is_bool);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name keeps its usage on its line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replace_all(usage, "\n", "\n    \t");
    // A default of false, or an empty string, counts as zero and omits the "(default ...)" suffix.
    bool zero = flag.is_bool ? flag.default_text == "false" : flag.default_text.empty();
    if (!zero) {
      // Text defaults are quoted, so a default of a b shows as (default "a b"). Bool defaults show
      // bare.
      line += " (default " + (flag.is_bool ? flag.default_text : go_quote(flag.default_text)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  FlagParseResult result;
  // fail returns a copy of result with the message placed before the usage text.
  auto fail = [&](const std::string& message) {
    result.outcome = FlagParseResult::Outcome::Failed;
    result.error = message;
    result.output = message + "\n" + Usage();
    return result;
  };

  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-", or any argument not starting with '-', stops parsing. It and everything after it
    // go to rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      // A bare "--" is consumed and ends parsing.
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    // This refuses forms like "---x" and "-=x".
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
      // This is reached only when no flag named help or h is declared.
      if (name == "help" || name == "h") {
        result.outcome = FlagParseResult::Outcome::Help;
        result.output = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A bool flag never consumes the next argument. "-v false" sets v to true, and "false" then
    // ends parsing and lands in rest.
    if (flag.is_bool) {
      if (!has_value) {
        *flag.flag = true;
      } else if (!parse_go_bool(value, flag.flag)) {
        return fail("invalid boolean value " + go_quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    // A text flag takes the next argument even if it starts with '-', so "-config -v" sets config
    // to "-v".
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *flag.text = value;
  }
  // `next` is past every consumed flag, plus the "--" if one was seen.
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

}  // namespace korvald::startup
