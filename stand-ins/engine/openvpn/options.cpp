#include "openvpn/options.h"

#include "stand_in_setup.h"

namespace stand_ins::engine::openvpn {

namespace {

using nlohmann::json;

struct Option {
  std::string name;
  std::vector<std::string> params;
};

constexpr std::string_view kBehaviourMark = "# stand-in:";

// Errors in the options exit with status 1.
Fatal options_error(const std::string& message) { return Fatal(1, "Options error: " + message); }

std::string read_or_fail(const std::string& path, const std::string& what) {
  auto text = read_file(path);
  if (!text) throw Fatal(1, "Error opening " + what + ": " + path + "\nExiting due to fatal error");
  return *text;
}

// The options of the profile, in file order; the stand-in lines are merged
// into `behaviour`.
std::vector<Option> profile_options(const std::string& text, json& behaviour) {
  std::vector<Option> options;
  // The added newline makes sure a last line without one is also processed.
  std::string buffer = text + "\n";
  std::string inline_block;  // inside <ca>...</ca> and the like
  for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
    std::string line = buffer.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string_view trimmed = std::string_view(line).substr(start);
    if (!inline_block.empty()) {
      // Every line up to one starting with the closing tag is skipped, so certificate text is
      // never read as options.
      if (trimmed.rfind("</" + inline_block + ">", 0) == 0) inline_block.clear();
      continue;
    }
    if (trimmed.rfind(kBehaviourMark, 0) == 0) {
      // Parsed without exceptions: bad JSON yields a discarded value, which is not an object and
      // so fails below.
      json object = json::parse(trimmed.substr(kBehaviourMark.size()), nullptr, false);
      if (!object.is_object()) throw Fatal(kBadSettingsStatus, "stand-in: a \"# stand-in:\" line is not a JSON object");
      // A behaviour that is still null becomes an empty object first.
      if (!behaviour.is_object()) behaviour = json::object();
      for (const auto& [key, value] : object.items()) behaviour[key] = value;
      continue;
    }
    if (trimmed[0] == '#' || trimmed[0] == ';') continue;
    // Matches an opening tag such as "<ca>"; the find('/') != 1 test keeps a stray closing tag
    // from opening a block.
    if (trimmed[0] == '<' && trimmed.back() == '>' && trimmed.find('/') != 1) {
      inline_block = std::string(trimmed.substr(1, trimmed.size() - 2));
      continue;
    }
    std::vector<std::string> words = split_words(trimmed);
    if (words.empty()) continue;
    options.push_back({words[0], {words.begin() + 1, words.end()}});
  }
  return options;
}

// The command line's options; --config expands in place into the profile's.
std::vector<Option> command_line_options(const std::vector<std::string>& args, OpenvpnOptions& out) {
  std::vector<Option> options;
  for (size_t i = 0; i < args.size();) {
    // Every option starts with "--", and its parameters are the arguments up to the next one.
    if (args[i].rfind("--", 0) != 0) throw options_error("unrecognized option or missing parameter(s): " + args[i]);
    Option option{args[i].substr(2), {}};
    for (++i; i < args.size() && args[i].rfind("--", 0) != 0; ++i) option.params.push_back(args[i]);
    if (option.name != "config") {
      options.push_back(std::move(option));
      continue;
    }
    if (option.params.size() != 1) throw options_error("--config needs one file");
    out.config_path = option.params[0];
    std::string text = read_or_fail(out.config_path, "configuration file");
    // Only --config from the command line is expanded; a config line inside the profile goes to
    // apply(), which has no branch for it.
    for (Option& from_file : profile_options(text, out.behaviour)) options.push_back(std::move(from_file));
  }
  return options;
}

void apply(const Option& option, OpenvpnOptions& out) {
  const auto& p = option.params;
  if (option.name == "management") {
    if (p.size() < 2 || p.size() > 3) {
      throw options_error("--management needs an address, a port and maybe a password file");
    }
    if (!is_loopback_host(p[0])) throw options_error("stand-in: the management interface listens only on 127.0.0.1");
    try {
      size_t used = 0;
      const int port = std::stoi(p[1], &used);
      // Trailing text such as "80x", a port of 0 and ports above 65535 all throw, and they are
      // caught below just like stoi's own failures.
      if (used != p[1].size() || port <= 0 || port > 65535) throw std::out_of_range("port");
      out.management_port = static_cast<uint16_t>(port);
    } catch (const std::exception&) {
      throw options_error("bad management port: " + p[1]);
    }
    // Reset so that a later --management without a password file drops an earlier password.
    out.management_password.reset();
    if (p.size() == 3) {
      std::string text = read_or_fail(p[2], "management password file");
      // Only the first line of the file is the password.
      out.management_password = text.substr(0, text.find_first_of("\r\n"));
    }
  } else if (option.name == "management-client") {
    out.management_client = true;
  } else if (option.name == "management-query-passwords") {
    out.query_passwords = true;
  } else if (option.name == "management-hold") {
    out.hold = true;
  } else if (option.name == "auth-user-pass") {
    // A bare --auth-user-pass means the credentials must come through the management interface.
    out.needs_credentials = p.empty();
    out.credentials.reset();
    if (p.empty()) return;
    std::string buffer = read_or_fail(p[0], "'Auth' auth file") + "\n";
    Credentials credentials;
    size_t first = buffer.find('\n');
    credentials.username = buffer.substr(0, first);
    buffer.erase(0, first + 1);
    // Example: a file "u\n" becomes "u\n\n", which leaves "\n" after the username, so it fails as
    // having no password line.
    if (buffer.empty() || buffer[0] == '\n') {
      throw Fatal(1, "ERROR: the 'Auth' auth file " + p[0] + " has no password line");
    }
    credentials.password = buffer.substr(0, buffer.find('\n'));
    // A carriage return left by CRLF files is dropped from both fields.
    for (std::string* s : {&credentials.username, &credentials.password}) {
      if (!s->empty() && s->back() == '\r') s->pop_back();
    }
    out.credentials = std::move(credentials);
  } else if (option.name == "askpass") {
    out.needs_key_password = p.empty();
  } else if (option.name == "remote" && out.remote_host.empty() && !p.empty()) {
    out.remote_host = p[0];
    if (p.size() > 1) out.remote_port = p[1];
  }
}

}  // namespace

// Single quotes take everything literally, a backslash outside them takes the next character as
// is, double quotes group spaces into one word, and # or ; starts a comment only where a word
// would begin. Example: a"b c"d gives the single word "ab cd", while a#b stays one word.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (!in_word && (c == '#' || c == ';')) {
      break;  // a comment begins with a word
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

OpenvpnOptions read_options(const std::vector<std::string>& args) {
  OpenvpnOptions out;
  for (const Option& option : command_line_options(args, out)) apply(option, out);
  if (out.config_path.empty()) throw options_error("no --config file given");
  // A needed password with no management query has no source to come from, so the run ends here.
  if ((out.needs_credentials || out.needs_key_password) && !out.query_passwords) {
    throw Fatal(1, "ERROR: could not read the password from stdin (no terminal)\nExiting due to fatal error");
  }
  if (out.query_passwords && out.management_port == 0) {
    throw options_error("--management-query-passwords requires --management");
  }
  return out;
}

}  // namespace stand_ins::engine::openvpn
