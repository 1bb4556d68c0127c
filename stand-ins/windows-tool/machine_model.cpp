#include "machine_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/ascii.h"

namespace stand_ins::windows_tool {
namespace {

using nlohmann::ordered_json;

// The state file, locked for the whole run so runs side by side see each
// other's changes whole.
class StateFile {
 public:
  // Without O_CREAT a missing state file throws rather than starting empty; the exclusive flock
  // blocks until any other run holding the file has closed it.
  explicit StateFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    ::flock(fd_, LOCK_EX);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    // An empty file counts as an empty object; text that is not JSON makes parse throw out of the
    // constructor.
    state = text.empty() ? ordered_json::object() : ordered_json::parse(text);
  }
  // Closing the descriptor also drops the flock, so the lock lasts exactly as long as this object.
  ~StateFile() { ::close(fd_); }
  void save() {
    std::string text = state.dump(2) + "\n";
    // The reads left the file offset at the old end, so after truncating the text goes in with
    // pwrite at offset 0; a plain write would leave a run of zero bytes before it.
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write the state file");
    }
  }
  ordered_json state;

 private:
  int fd_;
};

// A missing or non-array value under key is replaced by an empty array and a reference into obj is
// returned, so obj can change even when the caller only reads.
ordered_json& list(ordered_json& obj, const char* key) {
  if (!obj.contains(key) || !obj[key].is_array()) obj[key] = ordered_json::array();
  return obj[key];
}

// Missing keys and non-string values both read as "", so comparisons against a literal simply
// fail.
std::string text(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool dhcp(const ordered_json& a) { return text(a, "Dhcp") == "Enabled"; }

std::vector<std::string> split_servers(const std::string& value) {
  std::vector<std::string> out;
  std::string item;
  for (char c : value + ",") {
    if (c == ',' || c == ' ') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

// Takes a non-const reference because list may add an empty DnsServers array to the lease. A
// non-DHCP adapter without NameServer gets no servers even if it has a lease.
ordered_json dns_servers(ordered_json& a) {
  std::vector<std::string> own = split_servers(text(a, "NameServer"));
  if (!own.empty()) return own;
  if (dhcp(a) && a.contains("Lease")) return list(a["Lease"], "DnsServers");
  return ordered_json::array();
}

// The pointer points into the adapters array; an adapter without InterfaceIndex matches only index
// -1.
ordered_json* adapter(ordered_json& state, long index) {
  for (auto& a : list(state, "adapters")) {
    if (a.value("InterfaceIndex", -1L) == index) return &a;
  }
  return nullptr;
}

// Case folding is ASCII only: "TAP-Windows" contains "tap".
bool contains_ci(const std::string& hay, const std::string& needle) {
  return platform::ascii_lower(hay).find(platform::ascii_lower(needle)) != std::string::npos;
}

bool is_default(const ordered_json& r) { return text(r, "Destination") == "0.0.0.0" && text(r, "Mask") == "0.0.0.0"; }

void drop_default_routes(ordered_json& state, long index) {
  auto& routes = list(state, "routes");
  // Walking backwards lets element i be erased without shifting the ones still to be checked.
  for (size_t i = routes.size(); i-- > 0;) {
    if (is_default(routes[i]) && routes[i].value("InterfaceIndex", -1L) == index) routes.erase(i);
  }
}

void add_route(ordered_json& state, const std::string& dest, const std::string& mask, const std::string& gateway,
               long index) {
  list(state, "routes").push_back(
      ordered_json{{"Destination", dest}, {"Mask", mask}, {"Gateway", gateway}, {"InterfaceIndex", index}});
}

// ---- PowerShell ----------------------------------------------------------

// The words of a cmdlet line: bare words, and single-quoted literals (''
// inside is one quote) joined by commas into one list-valued word.
struct Word {
  std::vector<std::string> values;
  bool quoted = false;
};

std::optional<std::vector<Word>> words(const std::string& script) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < script.size()) {
    if (script[i] == ' ') {
      ++i;
      continue;
    }
    Word w;
    for (;;) {
      if (i < script.size() && script[i] == '\'') {
        std::string v;
        for (++i;; ++i) {
          if (i >= script.size()) return std::nullopt;
          if (script[i] == '\'') {
            if (i + 1 < script.size() && script[i + 1] == '\'') {
              v += '\'';
              ++i;
              continue;
            }
            ++i;
            break;
          }
          v += script[i];
        }
        w.values.push_back(v);
        w.quoted = true;
      } else {
        // A bare value ends only at a blank or comma, so a quote inside it stays part of the text.
        size_t end = script.find_first_of(" ,", i);
        if (end == std::string::npos) end = script.size();
        w.values.push_back(script.substr(i, end - i));
        i = end;
      }
      if (i < script.size() && script[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    out.push_back(w);
  }
  return out;
}

struct Cmdlet {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> params;
  const std::vector<std::string>* get(const std::string& key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Answers "" when the key is absent and also when it has zero or several values.
  std::string one(const std::string& key) const {
    const auto* v = get(key);
    return v && v->size() == 1 ? v->front() : "";
  }
};

// Example: "Set-NetIPInterface -InterfaceIndex 7 -Dhcp Enabled" gives name "Set-NetIPInterface"
// with InterfaceIndex {"7"} and Dhcp {"Enabled"}.
std::optional<Cmdlet> cmdlet(const std::string& script) {
  auto ws = words(script);
  if (!ws || ws->empty()) return std::nullopt;
  Cmdlet c;
  c.name = ws->front().values.front();
  for (size_t i = 1; i < ws->size(); ++i) {
    const Word& w = (*ws)[i];
    // Every word after the name must be one unquoted "-Key" word; a stray positional value rejects
    // the whole line.
    if (w.quoted || w.values.size() != 1 || w.values[0].empty() || w.values[0][0] != '-') return std::nullopt;
    std::string key = w.values[0].substr(1);
    if (auto colon = key.find(':'); colon != std::string::npos) {
      c.params.push_back({key.substr(0, colon), {key.substr(colon + 1)}});
    } else if (i + 1 < ws->size() && !((*ws)[i + 1].values[0].starts_with("-") && !(*ws)[i + 1].quoted)) {
      c.params.push_back({key, (*ws)[++i].values});
    } else {
      c.params.push_back({key, {}});
    }
  }
  return c;
}

// Status must be exactly "Up"; descriptions mentioning virtual, wintun or tap in any case are left
// out.
bool physical_up(const ordered_json& a) {
  const std::string d = text(a, "InterfaceDescription");
  return text(a, "Status") == "Up" && !contains_ci(d, "virtual") && !contains_ci(d, "wintun") &&
         !contains_ci(d, "tap");
}

// ConvertTo-Json's form: one object alone, several as a list, none as
// nothing at all.
void print_json_results(const std::vector<ordered_json>& items) {
  if (items.empty()) return;
  std::cout << (items.size() == 1 ? items[0] : ordered_json(items)).dump(4) << "\n";
}

// Each up physical adapter gets one record whose gateways come from the default routes with its
// index; the status is 0 even when nothing prints.
int adapter_query(ordered_json& state) {
  std::vector<ordered_json> out;
  for (auto& a : list(state, "adapters")) {
    if (!physical_up(a)) continue;
    long index = a.value("InterfaceIndex", 0L);
    ordered_json gateways = ordered_json::array();
    for (const auto& r : list(state, "routes")) {
      if (is_default(r) && r.value("InterfaceIndex", -1L) == index) gateways.push_back(text(r, "Gateway"));
    }
    out.push_back(ordered_json{{"InterfaceIndex", index},
                               {"InterfaceAlias", text(a, "Name")},
                               {"Dhcp", text(a, "Dhcp")},
                               {"IPConfigs", list(a, "Addresses")},
                               {"Gateways", gateways},
                               {"DNSServers", dns_servers(a)},
                               {"NameServer", text(a, "NameServer")}});
  }
  print_json_results(out);
  return 0;
}

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

int run_cmdlet(ordered_json& state, const Cmdlet& c, bool& changed) {
  const std::string index_text = c.one("InterfaceIndex");
  // A non-numeric index makes std::stol throw, which leaves machine_answer without saving.
  ordered_json* a = index_text.empty() ? nullptr : adapter(state, std::stol(index_text));
  if (!a) return fail(c.name + " : No MSFT_NetIPInterface objects found with property 'InterfaceIndex' equal to '" +
                      index_text + "'.");
  const long index = (*a)["InterfaceIndex"].get<long>();
  // Set before the branches; only the unknown-command path at the end clears it.
  changed = true;
  if (c.name == "Set-NetIPInterface" && c.get("Dhcp")) {
    const bool enable = c.one("Dhcp") == "Enabled";
    if (enable && !dhcp(*a)) {
      // value returns a copy, so calling list on it leaves the stored lease as it was.
      ordered_json lease = a->value("Lease", ordered_json::object());
      (*a)["Addresses"] = list(lease, "Addresses");
      drop_default_routes(state, index);
      if (!text(lease, "Gateway").empty()) add_route(state, "0.0.0.0", "0.0.0.0", text(lease, "Gateway"), index);
    }
    (*a)["Dhcp"] = enable ? "Enabled" : "Disabled";
    return 0;
  }
  // With NameServer cleared, dns_servers falls back to the lease's servers.
  if (c.name == "Set-DnsClientServerAddress" && c.get("ResetServerAddresses")) {
    (*a)["NameServer"] = "";
    return 0;
  }
  if (c.name == "Set-DnsClientServerAddress" && c.get("ServerAddresses")) {
    std::string joined;
    for (const auto& s : *c.get("ServerAddresses")) joined += (joined.empty() ? "" : ",") + s;
    (*a)["NameServer"] = joined;
    return 0;
  }
  if (c.name == "Remove-NetIPAddress") {
    (*a)["Addresses"] = ordered_json::array();
    return 0;
  }
  if (c.name == "Remove-NetRoute" && c.one("DestinationPrefix") == "0.0.0.0/0") {
    drop_default_routes(state, index);
    return 0;
  }
  // Only this adapter's addresses are checked for a duplicate; a non-numeric PrefixLength makes
  // std::stol throw.
  if (c.name == "New-NetIPAddress" && c.get("IPAddress") && c.get("PrefixLength")) {
    const std::string ip = c.one("IPAddress");
    for (const auto& have : list(*a, "Addresses")) {
      if (text(have, "IPAddress") == ip) return fail("New-NetIPAddress : The object already exists.");
    }
    list(*a, "Addresses").push_back(ordered_json{{"IPAddress", ip}, {"PrefixLength", std::stol(c.one("PrefixLength"))}});
    return 0;
  }
  // Only a default route with the same gateway on the same index counts as existing; another
  // gateway adds a second default route.
  if (c.name == "New-NetRoute" && c.one("DestinationPrefix") == "0.0.0.0/0" && c.get("NextHop")) {
    for (const auto& r : list(state, "routes")) {
      if (is_default(r) && r.value("InterfaceIndex", -1L) == index && text(r, "Gateway") == c.one("NextHop")) {
        return fail("New-NetRoute : Instance MSFT_NetRoute already exists");
      }
    }
    add_route(state, "0.0.0.0", "0.0.0.0", c.one("NextHop"), index);
    return 0;
  }
  changed = false;
  return fail("powershell stand-in: the machine model does not know this command");
}

int powershell(ordered_json& state, const std::vector<std::string>& args, bool& changed) {
  // The script is the argument after the first "-Command"; arguments before it are ignored.
  auto command = std::find(args.begin(), args.end(), "-Command");
  if (command == args.end() || command + 1 == args.end()) return fail("powershell stand-in: no -Command");
  const std::string& script = *(command + 1);
  if (script.starts_with("Get-NetAdapter | Where-Object { $_.Status -eq 'Up'")) return adapter_query(state);
  // Prints the gateway of the first default route in file order, on any adapter, or nothing when
  // there is none.
  if (script.starts_with("Get-NetRoute -DestinationPrefix 0.0.0.0/0 -AddressFamily IPv4")) {
    for (const auto& r : list(state, "routes")) {
      if (is_default(r)) {
        std::cout << text(r, "Gateway") << "\n";
        break;
      }
    }
    return 0;
  }
  // Prints the name of the first adapter mentioning tap or openvpn, whatever its status.
  if (script.starts_with("Get-NetAdapter | Where-Object { $_.InterfaceDescription -like '*TAP*'")) {
    for (const auto& a : list(state, "adapters")) {
      const std::string d = text(a, "InterfaceDescription");
      if (contains_ci(d, "tap") || contains_ci(d, "openvpn")) {
        std::cout << text(a, "Name") << "\n";
        break;
      }
    }
    return 0;
  }
  // Everything from " -ErrorAction" on is cut off before parsing, so its value never reaches the
  // parameter list.
  auto c = cmdlet(script.substr(0, script.find(" -ErrorAction")));
  if (!c) return fail("powershell stand-in: the machine model cannot read this script");
  return run_cmdlet(state, *c, changed);
}

// ---- route -----------------------------------------------------------------

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The adapter whose address shares a subnet with `gateway`, or 0.
long interface_for(ordered_json& state, const std::string& gateway) {
  // Turns a dotted quad into a 32-bit number; text that does not parse counts as 0.
  auto to_int = [](const std::string& ip) -> uint32_t {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    return (a << 24) | (b << 16) | (c << 8) | d;
  };
  for (auto& a : list(state, "adapters")) {
    for (const auto& ip : list(a, "Addresses")) {
      long prefix = ip.value("PrefixLength", 32L);
      uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
      if ((to_int(text(ip, "IPAddress")) & mask) == (to_int(gateway) & mask)) return a.value("InterfaceIndex", 0L);
    }
  }
  return 0;
}

int route(ordered_json& state, const std::vector<std::string>& args, bool& changed) {
  const std::string op = args.empty() ? "" : upper(args[0]);
  if (op == "PRINT") {
    std::cout << "===========================================================================\r\n"
                 "IPv4 Route Table\r\n"
                 "===========================================================================\r\n"
                 "Active Routes:\r\n"
                 "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
    for (const auto& r : list(state, "routes")) {
      char line[160];
      // Every route prints with metric 25.
      std::snprintf(line, sizeof line, "%18s %15s %16s %14ld %6d\r\n", text(r, "Destination").c_str(),
                    text(r, "Mask").c_str(), text(r, "Gateway").c_str(), r.value("InterfaceIndex", 0L), 25);
      std::cout << line;
    }
    std::cout << "===========================================================================\r\n";
    return 0;
  }
  // Only the exact form "add DEST mask MASK GATEWAY" is known; the duplicate check below ignores
  // the interface.
  if (op == "ADD" && args.size() == 5 && upper(args[2]) == "MASK") {
    long index = interface_for(state, args[4]);
    if (index == 0) return fail("The route addition failed: The parameter is incorrect.");
    for (const auto& r : list(state, "routes")) {
      if (text(r, "Destination") == args[1] && text(r, "Mask") == args[3] && text(r, "Gateway") == args[4]) {
        return fail("The route addition failed: The object already exists.");
      }
    }
    add_route(state, args[1], args[3], args[4], index);
    changed = true;
    return 0;
  }
  // As on Windows: without a mask every route to the destination goes, and
  // without a gateway every one of that mask.
  if (op == "DELETE" && (args.size() == 2 || ((args.size() == 4 || args.size() == 5) && upper(args[2]) == "MASK"))) {
    auto& routes = list(state, "routes");
    size_t before = routes.size();
    for (size_t i = routes.size(); i-- > 0;) {
      const bool mask = args.size() == 2 || text(routes[i], "Mask") == args[3];
      const bool gateway = args.size() < 5 || text(routes[i], "Gateway") == args[4];
      if (text(routes[i], "Destination") == args[1] && mask && gateway) routes.erase(i);
    }
    // Status 1 when nothing matched; changed stays false, so the file is not rewritten.
    if (routes.size() == before) return fail("The route deletion failed: Element not found.");
    changed = true;
    return 0;
  }
  return fail("route stand-in: the machine model does not know these arguments");
}

// ---- netsh -----------------------------------------------------------------

int netsh(ordered_json& state, const std::vector<std::string>& args, bool& changed) {
  std::vector<std::string> a;
  // Only this copy is upper-cased; SET reads its values from args, so proxy text keeps its case.
  for (const auto& s : args) a.push_back(upper(s));
  if (a == std::vector<std::string>{"INTERFACE", "SHOW", "INTERFACE"}) {
    std::cout << "\r\nAdmin State    State          Type             Interface Name\r\n"
                 "-------------------------------------------------------------------------\r\n";
    for (const auto& ad : list(state, "adapters")) {
      std::cout << "Enabled        " << (text(ad, "Status") == "Up" ? "Connected      " : "Disconnected   ")
                << "Dedicated        " << text(ad, "Name") << "\r\n";
    }
    return 0;
  }
  if (a.size() < 3 || a[0] != "WINHTTP" || a[2] != "PROXY") return {};
  ordered_json& winhttp = state["winhttp"];
  // A missing or non-object entry becomes direct access, written only if the command also changes
  // something.
  if (!winhttp.is_object()) winhttp = ordered_json{{"ProxyServer", ""}, {"BypassList", ""}};
  if (a[1] == "SHOW" && a.size() == 3) {
    std::cout << "\r\nCurrent WinHTTP proxy settings:\r\n\r\n";
    if (text(winhttp, "ProxyServer").empty()) {
      std::cout << "    Direct access (no proxy server).\r\n\r\n";
    } else {
      std::cout << "    Proxy Server(s) :  " << text(winhttp, "ProxyServer") << "\r\n"
                << "    Bypass List     :  " << (text(winhttp, "BypassList").empty() ? "(none)" : text(winhttp, "BypassList"))
                << "\r\n\r\n";
    }
    return 0;
  }
  if (a[1] == "RESET" && a.size() == 3) {
    winhttp = ordered_json{{"ProxyServer", ""}, {"BypassList", ""}};
    changed = true;
    std::cout << "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Direct access (no proxy server).\r\n\r\n";
    return 0;
  }
  if (a[1] == "SET" && a.size() >= 4) {
    std::string server, bypass;
    for (size_t i = 3; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      std::string key = upper(args[i].substr(0, eq));
      std::string value = eq == std::string::npos ? "" : args[i].substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "PROXY-SERVER") {
        server = value;
      } else if (key == "BYPASS-LIST") {
        bypass = value;
      } else {
        return fail("netsh stand-in: unknown winhttp option " + args[i]);
      }
    }
    // Failing here leaves the previous proxy setting in place.
    if (server.empty()) return fail("netsh stand-in: no proxy-server");
    winhttp = ordered_json{{"ProxyServer", server}, {"BypassList", bypass}};
    changed = true;
    return 0;
  }
  return fail("netsh stand-in: the machine model does not know these arguments");
}

}  // namespace

std::optional<int> machine_answer(const std::string& state_path, const std::string& tool,
                                  const std::vector<std::string>& args) {
  // Other tools return before the state file is opened, so they take no lock.
  if (tool != "powershell" && tool != "route" && tool != "netsh" && tool != "ipconfig") return std::nullopt;
  StateFile file(state_path);
  bool changed = false;
  int status = 0;
  if (tool == "powershell") {
    status = powershell(file.state, args, changed);
  } else if (tool == "route") {
    status = route(file.state, args, changed);
  } else if (tool == "netsh") {
    status = netsh(file.state, args, changed);
  } else if (args.size() == 1 && upper(args[0]) == "/FLUSHDNS") {
    file.state["dns_flushes"] = file.state.value("dns_flushes", 0) + 1;
    changed = true;
    std::cout << "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n";
  }
  // The lock is held through the handler and the save, and released when file goes out of scope on
  // return.
  if (changed) file.save();
  return status;
}

}  // namespace stand_ins::windows_tool
