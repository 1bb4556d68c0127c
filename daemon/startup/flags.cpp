/*
 * Reads the daemon's command line into Options and turns the outcome into a CommandLine.
 * parseFlags declares the five flags against a local Options. It lets FlagSet parse and report its
 * printed text and exit code, and hands the options on only when parsing succeeded.
 */
#include "flags.h"

#include "flag_set.h"
#include "service_files/service_folder.h"
#include "platform/known_folders.h"

namespace korvald::startup {

std::string defaultConfig() {
  // Without ProgramData, the folder the service falls back to for all its
  // files, never a path relative to wherever it was started.
  std::string preferred = service_files::Preferred();
  // For example, ProgramData=/srv/data gives /srv/data/korvald/config.yaml. Without it and with
  // TMPDIR=/var/tmp, the result is /var/tmp/korvald/config.yaml.
  return platform::folders::join(preferred.empty() ? service_files::Fallback() : preferred, "config.yaml");
}

CommandLine parseFlags(const std::vector<std::string>& args, const std::string& program) {
  Options options;
  FlagSet flags(program);
  flags.String(&options.config, "config", defaultConfig(), "path to daemon YAML configuration file");
  flags.String(&options.socket, "socket", kDefaultSocket, "path to gRPC listen socket (Unix) or named pipe (Windows)");
  flags.String(&options.log_level, "log-level", "info", "log level: trace, debug, info, warn, error, fatal");
  flags.Bool(&options.version, "version", false, "print version and exit");
  flags.Bool(&options.interactive, "interactive", false, "run interactively even in non-interactive sessions");

  FlagParseResult parsed = flags.Parse(args);
  CommandLine result;
  result.stderr_text = parsed.output;
  result.exit_code = parsed.exit_code();
  // The flags write into the local options while parsing, so after help or a failure whatever was
  // set is dropped and options stays empty.
  if (parsed.outcome == FlagParseResult::Outcome::Parsed) result.options = options;
  return result;
}

}  // namespace korvald::startup
