#pragma once
// The service's command line.
#include <optional>
#include <string>
#include <vector>

namespace korvald::startup {

/// The default of -socket: a pipe name the service never listens on, so the
/// configured listen address stays in force.
inline constexpr const char* kDefaultSocket = R"(\\.\pipe\korvald)";

/// The values of the five flags.
struct Options {
  std::string config;
  std::string socket;
  std::string log_level;
  bool version = false;
  bool interactive = false;
};

/// The outcome of reading the command line.
struct CommandLine {
  /// Set when the program goes on; empty after -h/-help or a parse failure.
  std::optional<Options> options;
  /// What to print on standard error before ending (usage, parse message).
  std::string stderr_text;
  /// The exit status when `options` is empty: 0 for help, 2 for a failure.
  int exit_code = 0;
};

/// The default of -config: config.yaml in the folder korvald under the
/// folder named by ProgramData (without it, in service_files::Fallback()).
std::string defaultConfig();

/// Declares -config, -socket, -log-level, -version and -interactive and
/// parses the arguments after the program name. `program` names the program
/// in the usage line.
CommandLine parseFlags(const std::vector<std::string>& args, const std::string& program = "korvald");

}  // namespace korvald::startup
