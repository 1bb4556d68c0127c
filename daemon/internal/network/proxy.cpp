/*
 * Reads the user's proxy values from the Internet Settings key with `reg query` and the WinHTTP
 * proxy with `netsh winhttp show proxy`. It writes them back with `reg add`/`reg delete` and
 * `netsh winhttp set|reset proxy`. queryProxySettings runs both reads together through
 * side_by_side, each into its own ProxySettings, then copies the WinHTTP fields into the first and
 * checks the whole with validate_proxy. restoreProxySettings runs the same check before writing
 * anything. A registry value that was not read stays unset, and the restore deletes it.
 */
#include "network/proxy.h"

#include <charconv>
#include <sstream>

#include "network/powershell.h"
#include "network/side_by_side.h"

namespace korvald::network {

const char* const kInternetSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

namespace {

// One value line of `reg query`: four blanks, the name, four blanks, the
// type, four blanks, the data.
struct RegValue {
  std::string name, type, data;
};

// Splits a `reg query` line on four-blank separators. For "    ProxyEnable    REG_DWORD    0x1"
// the name is ProxyEnable, the type REG_DWORD and the data 0x1. Lines without the leading four
// blanks, such as the key header, give nullopt. A line with no third separator gets the rest as
// its type and empty data.
std::optional<RegValue> reg_value(const std::string& line) {
  constexpr std::string_view sep = "    ";
  if (!line.starts_with(sep)) return std::nullopt;
  size_t name_end = line.find(sep, sep.size());
  if (name_end == std::string::npos) return std::nullopt;
  size_t type_end = line.find(sep, name_end + sep.size());
  RegValue v;
  v.name = line.substr(sep.size(), name_end - sep.size());
  v.type = line.substr(name_end + sep.size(),
                       type_end == std::string::npos ? std::string::npos : type_end - name_end - sep.size());
  v.data = type_end == std::string::npos ? "" : line.substr(type_end + sep.size());
  return v;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Drops the CR of Windows line ends so the name, type and prefix comparisons see plain text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

platform::Status read_internet_settings(ProxySettings& p) {
  ToolOutcome run = run_tool("reg", {"query", kInternetSettingsKey});
  if (!run.status.ok()) {
    // A key that was never made holds no proxy values.
    if (run.output.find("unable to find") != std::string::npos) return {};
    return platform::Error("reg query failed: " + run.status.error().message() + ", output: " + trim(run.output));
  }
  for (const std::string& line : lines_of(run.output)) {
    auto v = reg_value(line);
    if (!v) continue;
    if (v->name == "ProxyEnable" && v->type == "REG_DWORD") {
      // The data is hex after a 0x prefix, so 0x1 gives 1. Other text, or trailing characters, is
      // an error rather than being read as 0.
      std::string_view digits = v->data;
      if (digits.starts_with("0x")) digits.remove_prefix(2);
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return platform::Error("unexpected ProxyEnable value " + v->data);
      }
      p.ProxyEnable = n;
    } else if (v->name == "ProxyServer" && v->type == "REG_SZ") {
      p.ProxyServer = v->data;
    } else if (v->name == "ProxyOverride" && v->type == "REG_SZ") {
      p.ProxyOverride = v->data;
    }
  }
  return {};
}

platform::Status read_winhttp(ProxySettings& p) {
  ToolOutcome run = run_tool("netsh", {"winhttp", "show", "proxy"});
  if (!run.status.ok()) {
    return platform::Error("netsh winhttp show proxy failed: " + run.status.error().message() +
                           ", output: " + trim(run.output));
  }
  bool known = false;
  for (const std::string& raw : lines_of(run.output)) {
    std::string line = trim(raw);
    // Gives the trimmed text after the first colon. With no colon, find gives npos and npos + 1
    // wraps to 0, so the whole line is kept.
    auto after_colon = [&] { return trim(line.substr(line.find(':') + 1)); };
    // At least one of the Direct access or Proxy Server(s) lines must appear. Otherwise the output
    // has an unknown form and becomes an error instead of a report of no proxy.
    if (line.starts_with("Direct access")) {
      known = true;
    } else if (line.starts_with("Proxy Server(s)")) {
      p.WinHttpProxy = after_colon();
      known = true;
    } else if (line.starts_with("Bypass List")) {
      p.WinHttpBypass = after_colon();
      if (p.WinHttpBypass == "(none)") p.WinHttpBypass.clear();
    }
  }
  if (!known) return platform::Error("unexpected netsh winhttp show proxy output: " + trim(run.output));
  return {};
}

}  // namespace

platform::Result<ProxySettings> queryProxySettings() {
  ProxySettings p, winhttp;
  auto [internet, winhttp_read] =
      side_by_side([&] { return read_internet_settings(p); }, [&] { return read_winhttp(winhttp); });
  if (!internet) return internet.error();
  if (!winhttp_read) return winhttp_read.error();
  // Only the WinHTTP fields come from the second read, so the registry values in p stay as they
  // were read.
  p.WinHttpProxy = std::move(winhttp.WinHttpProxy);
  p.WinHttpBypass = std::move(winhttp.WinHttpBypass);
  if (auto ok = validate_proxy(p); !ok) return ok.error();
  return p;
}

platform::Status restoreProxySettings(const ProxySettings& p, const logging::Logger& log) {
  if (auto ok = validate_proxy(p); !ok) return ok.error();
  std::vector<std::string> errors;
  auto put = [&](const std::string& name, const char* type, const std::optional<std::string>& data) {
    // A present value is written with /f so it overwrites without asking. An absent one is
    // deleted, so the key ends up holding just the values that were read.
    ToolOutcome run = data ? run_tool("reg", {"add", kInternetSettingsKey, "/v", name, "/t", type, "/d", *data, "/f"})
                           : run_tool("reg", {"delete", kInternetSettingsKey, "/v", name, "/f"});
    // Deleting a value that is not there is what was asked for.
    if (!run.status.ok() && (data || run.output.find("unable to find") == std::string::npos)) {
      errors.push_back("failed to restore " + name + ": " + run.status.error().message() + " (" + trim(run.output) + ")");
    }
  };
  // ProxyEnable goes back as decimal text; nullopt deletes it.
  put("ProxyEnable", "REG_DWORD", p.ProxyEnable ? std::optional(std::to_string(*p.ProxyEnable)) : std::nullopt);
  put("ProxyServer", "REG_SZ", p.ProxyServer);
  put("ProxyOverride", "REG_SZ", p.ProxyOverride);

  // An empty WinHTTP proxy resets WinHTTP. The bypass list is only passed along with a proxy.
  std::vector<std::string> winhttp = {"winhttp", "reset", "proxy"};
  if (!p.WinHttpProxy.empty()) {
    winhttp = {"winhttp", "set", "proxy", "proxy-server=" + p.WinHttpProxy};
    if (!p.WinHttpBypass.empty()) winhttp.push_back("bypass-list=" + p.WinHttpBypass);
  }
  if (ToolOutcome run = run_tool("netsh", winhttp); !run.status.ok()) {
    errors.push_back("failed to restore the WinHTTP proxy: " + run.status.error().message() + " (" + trim(run.output) + ")");
  }
  if (errors.empty()) {
    log.info("proxy settings restored");
    return {};
  }
  std::string joined;
  for (const std::string& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  return platform::Error("proxy restore errors: " + joined);
}

void switchProxyOff() {
  (void)run_tool("reg", {"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  (void)run_tool("netsh", {"winhttp", "reset", "proxy"});
}

}  // namespace korvald::network
