/*
 * Runs a small `reg` command with add, query and delete over the platform registry layer, printing
 * fixed reg-style messages and returning exit status 0 or 1. run_reg checks the operation name,
 * parse turns the argument vector into a Command, and a Reg object holding that Command and the
 * three streams canonicalizes the key and dispatches to add, query or remove. parse_data turns the
 * /d text into typed registry data, and data_text turns stored data back into display text. Unless
 * /f is given, overwrites and deletions first read one answer line from the input stream.
 */
#include "reg_tool.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "platform/registry.h"
#include "platform/registry_keys.h"

namespace stand_ins::windows_tool {
namespace {

namespace reg = platform::registry;

// Printed to the error stream when the key, or the value named by /v or /ve, is absent.
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";
constexpr const char* kDone = "The operation completed successfully.\n";

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper's argument in its defined range for bytes above
  // 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Command {
  std::string operation;  // ADD, QUERY or DELETE
  std::string key;
  // Absent means the command acts on the key itself; an empty string names the default value,
  // which print_value shows as "(Default)".
  std::optional<std::string> value;  // "" for /ve
  bool all_values = false;           // /va
  // Used when /t is not given; parse stores /t operands uppercased, so "reg_dword" matches here.
  std::string type = "REG_SZ";
  // Absent when /d is not given; add then parses "" as the data.
  std::optional<std::string> data;
  bool force = false;
  bool recursive = false;
};

// Reads the switches after the key; nullopt for a usage error.
std::optional<Command> parse(const std::vector<std::string>& args) {
  // Needs at least the operation and the key; switches start at index 2.
  if (args.size() < 2) return std::nullopt;
  Command c;
  c.operation = upper(args[0]);
  c.key = args[1];
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string sw = upper(args[i]);
    // Consumes the next argument as this switch's operand by advancing i, so the loop skips it;
    // nullopt when the switch is the last argument.
    auto operand = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (sw == "/V") {
      // Rejects a repeated /v or /ve and a /v with no operand; the assignment inside the condition
      // stores the operand.
      if (c.value || !(c.value = operand())) return std::nullopt;
    } else if (sw == "/VE") {
      if (c.value) return std::nullopt;
      c.value = "";
    } else if (sw == "/VA" && c.operation == "DELETE") {
      c.all_values = true;
    } else if (sw == "/T" && c.operation == "ADD") {
      auto type = operand();
      if (!type) return std::nullopt;
      c.type = upper(*type);
    } else if (sw == "/D" && c.operation == "ADD") {
      if (!(c.data = operand())) return std::nullopt;
    } else if (sw == "/F" && c.operation != "QUERY") {
      c.force = true;
    } else if (sw == "/S" && c.operation == "QUERY") {
      c.recursive = true;
    } else {
      return std::nullopt;
    }
  }
  // /va clears every value, so combining it with one named value is a usage error.
  if (c.all_values && c.value) return std::nullopt;
  return c;
}

std::optional<reg::Data> parse_data(const std::string& type, const std::string& text) {
  if (type == "REG_SZ") return reg::Data(text);
  if (type == "REG_DWORD") {
    // An empty DWORD text, as from add without /d, stores 0.
    if (text.empty()) return reg::Data(uint32_t{0});
    // Needs at least one digit after "0x", so a bare "0x" is parsed as decimal and rejected on the
    // 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    uint64_t v = 0;
    for (char ch : digits) {
      // Letters count as digits only in hex mode; for example "12ab" without the prefix yields -1
      // at 'a' and is rejected.
      int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
              : (hex && std::isxdigit(static_cast<unsigned char>(ch))) ? std::tolower(ch) - 'a' + 10
                                                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      // Checked after every digit, and v stays in 64 bits, so the next multiply cannot overflow;
      // "4294967296" fails on its last digit while "0x1F" gives 1 and then 31.
      if (v > UINT32_MAX) return std::nullopt;
    }
    return reg::Data(static_cast<uint32_t>(v));
  }
  if (type == "REG_BINARY") {
    // Each byte needs two hex digits, so odd lengths such as "0" are rejected; an empty text gives
    // no bytes.
    if (text.size() % 2 != 0) return std::nullopt;
    reg::Bytes bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
        return std::nullopt;
      }
      bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return reg::Data(bytes);
  }
  return std::nullopt;
}

// Strings come back unchanged, a DWORD as lowercase hex with a 0x prefix (31 gives "0x1f"), and
// bytes as uppercase two-digit pairs.
std::string data_text(const reg::Data& data) {
  if (auto* text = std::get_if<std::string>(&data)) return *text;
  char buf[16];
  if (auto* dword = std::get_if<uint32_t>(&data)) {
    std::snprintf(buf, sizeof buf, "0x%x", *dword);
    return buf;
  }
  std::string out;
  // Any Data that is neither a string nor a DWORD is read as Bytes.
  for (uint8_t b : std::get<reg::Bytes>(data)) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

void print_value(std::ostream& out, const reg::Value& v) {
  out << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << reg::type_name(v.data) << "    "
      << data_text(v.data) << "\n";
}

bool confirmed(std::istream& in, std::ostream& out, const std::string& question) {
  out << question << " (Yes/No)? " << std::flush;
  std::string answer;
  std::getline(in, answer);
  // Only answers starting with y or Y confirm; an empty line or end of input counts as No.
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Holds references to the Command and the streams, so it must not outlive them; run_reg uses it
// only as a temporary.
class Reg {
 public:
  Reg(const Command& c, std::istream& in, std::ostream& out, std::ostream& err)
      : c_(c), in_(in), out_(out), err_(err) {}

  int run() {
    auto key = reg::canonical_key(c_.key);
    // Rejects hive names canonical_key does not accept, and a bare hive such as "HKCU" that has no
    // backslash.
    if (!key || key->find('\\') == std::string::npos) {
      err_ << "ERROR: Invalid key name.\nType \"REG " << c_.operation << " /?\" for usage.\n";
      return 1;
    }
    key_ = *key;
    if (c_.operation == "ADD") return add();
    if (c_.operation == "QUERY") return query();
    // Any other operation lands here; run_reg lets only ADD, QUERY and DELETE through.
    return remove();
  }

 private:
  int fail(const platform::Error& e) {
    err_ << "ERROR: " << e.message() << "\n";
    return 1;
  }
  int not_found() {
    err_ << kNotFound;
    return 1;
  }
  int done() {
    out_ << kDone;
    return 0;
  }
  int cancelled() {
    out_ << "The operation was cancelled by the user.\n";
    return 0;
  }

  int add() {
    // Without /v or /ve, add only creates the key.
    if (!c_.value) {
      auto made = reg::create_key(key_);
      return made ? done() : fail(made.error());
    }
    // Checked before the data so that an unsupported type gets its own message instead of the
    // syntax error.
    if (c_.type != "REG_SZ" && c_.type != "REG_DWORD" && c_.type != "REG_BINARY") {
      err_ << "ERROR: the stand-in registry holds only REG_SZ, REG_DWORD and REG_BINARY values.\n";
      return 1;
    }
    auto data = parse_data(c_.type, c_.data.value_or(""));
    if (!data) {
      err_ << "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n";
      return 1;
    }
    // Only reads the old value when it may need to ask; a failed read aborts before anything is
    // written.
    if (!c_.force) {
      auto old = reg::get_value(key_, *c_.value);
      if (!old) return fail(old.error());
      if (old->has_value() && !confirmed(in_, out_, "Value " + *c_.value + " exists, overwrite")) return cancelled();
    }
    auto set = reg::set_value(key_, *c_.value, *data);
    return set ? done() : fail(set.error());
  }

  int query() {
    auto exists = reg::key_exists(key_);
    if (!exists) return fail(exists.error());
    // Checked first so an absent key reports not-found instead of printing an empty listing.
    if (!*exists) return not_found();
    if (c_.value) {
      auto data = reg::get_value(key_, *c_.value);
      if (!data) return fail(data.error());
      if (!data->has_value()) return not_found();
      out_ << "\n" << key_ << "\n";
      print_value(out_, {*c_.value, **data});
      out_ << "\n";
      return 0;
    }
    return list(key_);
  }

  // Reads values and subkeys before printing, so a failed read prints no header for this key; with
  // /s it recurses depth-first and stops at the first failing subkey.
  int list(const std::string& key) {
    auto values = reg::list_values(key);
    if (!values) return fail(values.error());
    auto children = reg::subkeys(key);
    if (!children) return fail(children.error());
    out_ << "\n" << key << "\n";
    for (const auto& v : *values) print_value(out_, v);
    if (!values->empty()) out_ << "\n";
    for (const auto& child : *children) {
      if (c_.recursive) {
        if (int status = list(child); status != 0) return status;
      } else {
        out_ << child << "\n";
      }
    }
    return 0;
  }

  int remove() {
    // Reports not-found for an absent value even with /f, before any prompt.
    if (c_.value) {
      auto old = reg::get_value(key_, *c_.value);
      if (!old) return fail(old.error());
      if (!old->has_value()) return not_found();
      if (!c_.force && !confirmed(in_, out_, "Delete the registry value " + *c_.value)) return cancelled();
      auto gone = reg::delete_value(key_, *c_.value);
      return gone ? done() : fail(gone.error());
    }
    auto exists = reg::key_exists(key_);
    if (!exists) return fail(exists.error());
    if (!*exists) return not_found();
    // Clears the values of this key only; its subkeys and their values stay.
    if (c_.all_values) {
      if (!c_.force && !confirmed(in_, out_, "Delete all values under the registry key " + key_)) return cancelled();
      auto values = reg::list_values(key_);
      if (!values) return fail(values.error());
      for (const auto& v : *values) {
        // Stops at the first failed delete; values deleted before it stay deleted.
        if (auto gone = reg::delete_value(key_, v.name); !gone) return fail(gone.error());
      }
      return done();
    }
    if (!c_.force && !confirmed(in_, out_, "Permanently delete the registry key " + key_)) return cancelled();
    auto gone = reg::delete_key(key_);
    return gone ? done() : fail(gone.error());
  }

  const Command& c_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::string key_;
};

}  // namespace

int run_reg(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // The operation is checked before parsing, so an unsupported or missing operation gets its own
  // message even when the rest is malformed.
  const std::string op = args.empty() ? "" : upper(args[0]);
  if (op != "ADD" && op != "QUERY" && op != "DELETE") {
    err << "ERROR: the stand-in reg supports add, query and delete only.\n";
    return 1;
  }
  auto command = parse(args);
  if (!command) {
    err << "ERROR: Invalid syntax.\nType \"REG " << op << " /?\" for usage.\n";
    return 1;
  }
  return Reg(*command, in, out, err).run();
}

}  // namespace stand_ins::windows_tool
