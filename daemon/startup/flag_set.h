#pragma once
// A command-line flag set that parses and prints exactly like Go's `flag`
// package, so the service's command line and messages match its users'
// scripts and documentation.
#include <map>
#include <string>
#include <vector>

namespace korvald::startup {

/// What a parse ended with.
struct FlagParseResult {
  enum class Outcome { Parsed, Help, Failed };
  Outcome outcome = Outcome::Parsed;
  /// The parser's message on failure, e.g. "flag needs an argument: -config".
  std::string error;
  /// What goes to standard error: the message line (on failure) and the
  /// usage text; empty after a clean parse.
  std::string output;
  /// The arguments after the flags.
  std::vector<std::string> rest;

  /// 0 after a clean parse or a help request, 2 after a failure.
  int exit_code() const { return outcome == Outcome::Failed ? 2 : 0; }
};

/// Flags of one program, each bound to a variable that receives its default
/// when declared and its value when parsed.
class FlagSet {
 public:
  /// `program` is the name in the usage line "Usage of PROGRAM:".
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  /// A text flag: "-name value" or "-name=value".
  void String(std::string* target, const std::string& name, const std::string& value, const std::string& usage);
  /// A boolean flag: "-name" or "-name=VALUE" with a Go boolean text.
  void Bool(bool* target, const std::string& name, bool value, const std::string& usage);

  /// Parses the arguments after the program name. "--name" equals "-name";
  /// parsing stops at the first non-flag argument or after "--"; -h and
  /// -help ask for the usage unless such a flag is declared.
  FlagParseResult Parse(const std::vector<std::string>& args);

  /// "Usage of PROGRAM:" and each flag, sorted by name, with its usage text
  /// and its default.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string usage;
    std::string default_text;
  };

  std::string program_;
  std::map<std::string, Flag> flags_;
};

/// Go's strconv.ParseBool: 1, t, T, TRUE, true, True and their false forms.
bool parse_go_bool(const std::string& text, bool* value);
/// Go's %q of a text: a double-quoted literal with Go's escapes.
std::string go_quote(const std::string& text);

}  // namespace korvald::startup
