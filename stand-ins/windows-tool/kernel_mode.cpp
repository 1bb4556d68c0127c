/*
 * Decides from a Windows tool's name and arguments whether a run is a route change, a route print,
 * a default-gateway query or a netsh route or DNS command, and carries it out inside the current
 * network namespace. kernel_answer classifies the words first. It then has namespace_resolver
 * check the namespace and dispatches. Routes are changed and read through /usr/sbin/ip, whose JSON
 * output is parsed with nlohmann. DNS servers are kept by rewriting the namespace's resolver file
 * through ResolverFile and DnsState. Errors travel as two exception types caught only in
 * kernel_answer: Refused ends the run with status 2, Failed with status 1.
 */
#include "kernel_mode.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/ascii.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace stand_ins::windows_tool {
namespace {

using nlohmann::ordered_json;

// Every route change and every read of routes or addresses runs this program through run_ip.
constexpr const char* kIp = "/usr/sbin/ip";
// Reached through process 1's root, so it names the machine's resolver file even where this
// process's /etc is mounted over; compared by device and inode, never by path.
constexpr const char* kMachineResolver = "/proc/1/root/etc/resolv.conf";
// The resolver file's first line while the mode has set adapter DNS: the
// state, the file as it was before included.
constexpr const char* kStateMark = "# windows-tool stand-in adapter DNS: ";

// A run the mode refuses as a whole (status 2), or a Windows tool's own
// failure (status 1, its message on stdout as the tools print it).
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string lower(std::string s) { return platform::ascii_lower(s); }

// Two stat results name the same file when device and inode match; used both for namespaces and
// for resolver files.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The network namespace the init process starts in always has this inode.
constexpr ino_t kInitialNamespaceInode = 0xEFFFFFF9;

// The resolver file of the namespace this process is in, or Refused: the
// namespace must be one that `ip netns` names, other than this machine's,
// and have a resolver file of its own.
std::string namespace_resolver() {
  // The namespace file of this process, resolved by stat to the namespace object's device and
  // inode.
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) throw Refused("cannot see this process's network namespace");
  struct stat init {};
  // When process 1's namespace cannot be stat-ed, only the inode test decides.
  const bool machines = own.st_ino == kInitialNamespaceInode ||
                        (::stat("/proc/1/ns/net", &init) == 0 && same_file(init, own));
  std::string found;
  // Looks for the /run/netns entry that is this same namespace; if the directory is missing, found
  // stays empty and the run is refused. With several matching names, the last one read is kept.
  if (DIR* dir = ::opendir("/run/netns")) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      struct stat ns {};
      if (name == "." || name == ".." || ::stat(("/run/netns/" + name).c_str(), &ns) != 0) continue;
      if (same_file(ns, own)) found = name;
    }
    ::closedir(dir);
  }
  if (machines || found.empty()) {
    throw Refused("not in a network namespace of its own (one that ip netns names, other than this machine's); "
                  "the kernel mode changes nothing of this machine");
  }
  // The file `ip netns exec` mounts over /etc/resolv.conf: a plain file of
  // its own, never a link to another.
  const std::string path = "/etc/netns/" + found + "/resolv.conf";
  // lstat so a symbolic link is seen as a link and refused; more than one hard link is refused
  // too, and so is the machine's own file.
  struct stat st {}, machine {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (::stat(kMachineResolver, &machine) == 0 && same_file(st, machine))) {
    throw Refused("the network namespace " + found + " has no resolver file of its own (" + path + ")");
  }
  return path;
}

// Family 6 means IPv6 and anything else IPv4; the 16-byte buffer holds either.
bool parse_address(int family, const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(family == 6 ? AF_INET6 : AF_INET, text.c_str(), buf) == 1;
}

// 4 or 6 by which parser accepts the text, 0 for neither; parse_route_tool uses it to tell a
// gateway from a keyword.
int family_of(const std::string& text) {
  if (parse_address(4, text)) return 4;
  if (parse_address(6, text)) return 6;
  return 0;
}

// At most nine digits, so stoul cannot exceed unsigned: 999999999 is below 2^32. Empty text, a
// sign or a space gives Failed with the Windows wording.
unsigned number(const std::string& text, const char* what) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
    throw Failed("Invalid " + std::string(what) + " parameter (" + text + ").");
  }
  return static_cast<unsigned>(std::stoul(text));
}

// An interface given by name or index: its index and link name.
struct Interface {
  unsigned index = 0;
  std::string name;
};

// All digits, fewer than ten, is an index looked up with if_indextoname; anything else is a name
// that must fit IF_NAMESIZE with its terminator. A link named only by digits is therefore always
// read as an index, and index 0 finds nothing.
std::optional<Interface> find_interface(const std::string& given) {
  char buf[IF_NAMESIZE] = {};
  if (!given.empty() && std::all_of(given.begin(), given.end(), ::isdigit) && given.size() < 10) {
    unsigned index = static_cast<unsigned>(std::stoul(given));
    if (::if_indextoname(index, buf)) return Interface{index, buf};
    return std::nullopt;
  }
  if (given.empty() || given.size() >= IF_NAMESIZE) return std::nullopt;
  if (unsigned index = ::if_nametoindex(given.c_str())) return Interface{index, given};
  return std::nullopt;
}

Interface interface_or_fail(const std::string& given) {
  if (auto found = find_interface(given)) return *found;
  throw Failed("The interface " + given + " was not found. Element not found.");
}

// Only a failure to launch ip is Refused; a non-zero exit from ip comes back in exit_code for the
// caller to judge.
platform::Captured run_ip(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = kIp;
  spec.args = std::move(args);
  auto ran = platform::run_captured(spec);
  if (!ran.ok()) throw Refused("cannot run " + std::string(kIp) + ": " + ran.error().message());
  return *ran;
}

// The whole text when it has no newline.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// --- routes ---------------------------------------------------------------

struct Route {
  // add picks ip route add over del; an empty gateway means none was given; prefix is already in
  // ip's ADDR/LEN form.
  bool add = false;
  int family = 4;
  std::string prefix;  // ADDR/LEN
  std::string gateway;
  std::optional<unsigned> metric;
  std::optional<Interface> interface;
};

// The mask must be contiguous leading ones; the count of set bits gives the length it claims.
int mask_length(const std::string& mask) {
  in_addr a{};
  if (::inet_pton(AF_INET, mask.c_str(), &a) != 1) throw Failed("The route " + mask + " mask is invalid.");
  uint32_t m = ntohl(a.s_addr);
  int len = __builtin_popcount(m);
  if (len != 0 && m != ~((uint32_t{1} << (32 - len)) - 1)) throw Failed("The route " + mask + " mask is invalid.");
  return len;
}

// A bare address becomes a host route, for example 2001:db8::1 becomes 2001:db8::1/128; a given
// length must be at most 128.
std::string ipv6_prefix(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  if (!parse_address(6, address)) throw Failed("The route destination " + text + " is not an IPv6 prefix.");
  if (slash == std::string::npos) return address + "/128";
  if (number(text.substr(slash + 1), "prefix length") > 128) throw Failed("Invalid prefix length in " + text + ".");
  return text;
}

// The interface whose own address `gateway` is, if any.
std::optional<Interface> owner_of(int family, const std::string& gateway) {
  // Returns the first link with an address whose local text equals gateway exactly; a failing ip
  // gives nothing. ifindex and ifname default to 0 and empty when missing.
  platform::Captured out = run_ip({family == 6 ? "-6" : "-4", "-j", "addr", "show"});
  if (out.exit_code != 0) return std::nullopt;
  for (const auto& link : ordered_json::parse(out.out, nullptr, false)) {
    if (!link.is_object() || !link.contains("addr_info")) continue;
    for (const auto& addr : link["addr_info"]) {
      if (addr.value("local", "") == gateway) return Interface{link.value("ifindex", 0u), link.value("ifname", "")};
    }
  }
  return std::nullopt;
}

std::vector<std::string> ip_route_args(const Route& r, bool with_gateway) {
  std::vector<std::string> args = {r.family == 6 ? "-6" : "-4", "route", r.add ? "add" : "del", r.prefix};
  std::optional<Interface> dev = r.interface;
  const bool unspecified = r.gateway == "0.0.0.0" || r.gateway == "::";
  if (with_gateway && !r.gateway.empty() && !unspecified) {
    if (auto own = owner_of(r.family, r.gateway)) {
      if (dev && dev->index != own->index) throw Failed("The gateway " + r.gateway + " is not on interface " + dev->name + ".");
      dev = own;  // Windows takes an interface's own address as on-link
    } else {
      args.insert(args.end(), {"via", r.gateway});
    }
  }
  if (dev) args.insert(args.end(), {"dev", dev->name});
  if (r.metric) args.insert(args.end(), {"metric", std::to_string(*r.metric)});
  return args;
}

// Adding needs a gateway, and an on-link add needs its interface, because ip needs a dev when
// there is no via.
int apply_route(const Route& r) {
  if (r.add) {
    if (r.gateway.empty()) throw Failed("The route addition failed: a gateway is required.");
    if ((r.gateway == "0.0.0.0" || r.gateway == "::") && !r.interface) {
      throw Failed("The route addition failed: an on-link route needs its interface.");
    }
    platform::Captured out = run_ip(ip_route_args(r, true));
    if (out.exit_code != 0) throw Failed("The route addition failed: " + first_line(out.err));
    std::cout << " OK!\r\n";
    return 0;
  }
  // delete: every route that matches what the command names.
  const std::vector<std::string> args = ip_route_args(r, true);
  int removed = 0;
  while (removed < 256 && run_ip(args).exit_code == 0) ++removed;
  if (removed == 0) throw Failed("The route deletion failed: Element not found.");
  std::cout << " OK!\r\n";
  return 0;
}

std::string mask_of(int len) {
  in_addr a{};
  a.s_addr = htonl(len ? ~((uint32_t{1} << (32 - len)) - 1) : 0);
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// `route print -4` from the kernel's main table, in Windows' layout: an
// on-link route shows "On-link" and its interface's own address.
int print_ipv4_routes() {
  // Only links with at least one IPv4 address are entered, each with the first one listed.
  std::map<std::string, std::string> address_of;  // link name -> its first IPv4 address
  platform::Captured addrs = run_ip({"-4", "-j", "addr", "show"});
  for (const auto& link : ordered_json::parse(addrs.out, nullptr, false)) {
    if (!link.is_object() || !link.contains("addr_info") || link["addr_info"].empty()) continue;
    address_of[link.value("ifname", "")] = link["addr_info"][0].value("local", "");
  }
  platform::Captured routes = run_ip({"-4", "-j", "route", "show", "table", "main"});
  if (routes.exit_code != 0) throw Failed("The route table cannot be read: " + first_line(routes.err));
  std::ostringstream out;
  out << "===========================================================================\r\n"
      << "IPv4 Route Table\r\n"
      << "===========================================================================\r\n"
      << "Active Routes:\r\n"
      << "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  for (const auto& r : ordered_json::parse(routes.out, nullptr, false)) {
    // Routes without a type count as unicast; broadcast, local and other kinds are left out.
    if (!r.is_object() || r.value("type", "unicast") != "unicast") continue;
    std::string dst = r.value("dst", "");
    int len = 32;
    if (dst == "default") {
      dst = "0.0.0.0", len = 0;
    } else if (size_t slash = dst.find('/'); slash != std::string::npos) {
      len = std::stoi(dst.substr(slash + 1)), dst = dst.substr(0, slash);
    }
    const std::string dev = r.value("dev", "");
    const std::string interface = address_of.count(dev) ? address_of[dev] : "0.0.0.0";
    const std::string gateway = r.contains("gateway") ? r.value("gateway", "") : "On-link";
    char row[160];
    // Right-aligned columns; a row longer than the 160-byte buffer is cut off by snprintf.
    std::snprintf(row, sizeof row, "%17s %16s %16s %15s %6u\r\n", dst.c_str(), mask_of(len).c_str(), gateway.c_str(),
                  interface.c_str(), r.value("metric", 0u));
    out << row;
  }
  out << "===========================================================================\r\n"
      << "Persistent Routes:\r\n  None\r\n";
  std::cout << out.str();
  return 0;
}

// The service's default-gateway query: the next hop of the namespace's first
// IPv4 default route, nothing when it has none (as Get-NetRoute prints).
int print_default_gateway() {
  // Only the first default route with a gateway is printed; with none the output is empty and the
  // status still 0.
  platform::Captured routes = run_ip({"-4", "-j", "route", "show", "default"});
  if (routes.exit_code != 0) throw Failed("The route table cannot be read: " + first_line(routes.err));
  for (const auto& r : ordered_json::parse(routes.out, nullptr, false)) {
    if (r.is_object() && r.contains("gateway")) {
      std::cout << r.value("gateway", "") << "\r\n";
      break;
    }
  }
  return 0;
}

// Leading -4 and -6 force the family, the last one winning, and any other dash option is Failed.
// Verbs other than add and delete give nothing. Without a forced family, a colon in the
// destination means IPv6.
std::optional<Route> parse_route_tool(const std::vector<std::string>& args) {
  size_t i = 0;
  int forced = 0;
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    if (args[i] == "-4") forced = 4;
    else if (args[i] == "-6") forced = 6;
    else throw Failed("The option " + args[i] + " is not understood here.");
  }
  if (i >= args.size()) return std::nullopt;
  const std::string verb = lower(args[i]);
  if (verb != "add" && verb != "delete") return std::nullopt;
  if (++i >= args.size()) throw Failed("The route " + verb + " needs a destination.");
  Route r;
  r.add = verb == "add";
  const std::string destination = args[i++];
  r.family = forced ? forced : (destination.find(':') != std::string::npos ? 6 : 4);
  std::string mask = "255.255.255.255";
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  // mask, metric and if each take the next word. The first bare address of the route's family is
  // the gateway, and anything else, a second address included, is Failed. A keyword as the last
  // word has no value, so it falls through to Bad argument.
  for (size_t k = 0; k < rest.size(); ++k) {
    const std::string key = lower(rest[k]);
    const bool has_value = k + 1 < rest.size();
    if (key == "mask" && has_value) mask = rest[++k];
    else if (key == "metric" && has_value) r.metric = number(rest[++k], "metric");
    else if (key == "if" && has_value) r.interface = interface_or_fail(rest[++k]);
    else if (r.gateway.empty() && family_of(rest[k]) == r.family) r.gateway = rest[k];
    else throw Failed("Bad argument " + rest[k] + ".");
  }
  if (r.family == 6) {
    r.prefix = ipv6_prefix(destination);
  } else {
    in_addr d{};
    if (::inet_pton(AF_INET, destination.c_str(), &d) != 1) throw Failed("The route destination " + destination + " is invalid.");
    const int len = mask_length(mask);
    const uint32_t m = len ? ~((uint32_t{1} << (32 - len)) - 1) : 0;
    if (ntohl(d.s_addr) & ~m) throw Failed("The route addition failed: The specified mask parameter is invalid. (Destination & Mask) != Destination.");
    r.prefix = destination + "/" + std::to_string(len);
  }
  return r;
}

// netsh's key=value arguments, keys lower-cased.
std::map<std::string, std::string> netsh_values(const std::vector<std::string>& args, size_t from,
                                                std::initializer_list<const char*> allowed) {
  // Every argument from index from on must be key=value, one pair of surrounding double quotes is
  // stripped, and a repeated key keeps its last value. Callers pass 4, skipping interface, the
  // family, the verb and the object words.
  std::map<std::string, std::string> values;
  for (size_t i = from; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos) throw Failed("The syntax supplied for this command is not valid: " + args[i]);
    std::string key = lower(args[i].substr(0, eq));
    std::string value = args[i].substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) == allowed.end()) {
      throw Failed("The parameter " + key + " is not understood here.");
    }
    values[key] = value;
  }
  return values;
}

// A key that is missing or given empty is Failed alike.
std::string required(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) throw Failed("One or more essential parameters were not entered: " + std::string(key) + ".");
  return it->second;
}

Route netsh_route(int family, bool add, const std::vector<std::string>& args) {
  // Only store=active is accepted, in any case; other stores are Failed.
  auto values = netsh_values(args, 4, {"prefix", "interface", "nexthop", "metric", "store"});
  if (values.count("store") && lower(values["store"]) != "active") throw Failed("Only store=active routes are kept here.");
  Route r;
  r.add = add;
  r.family = family;
  r.interface = interface_or_fail(required(values, "interface"));
  const std::string prefix = required(values, "prefix");
  // An IPv4 prefix needs an explicit /LEN of at most 32; it is passed to ip as written.
  if (family == 6) {
    r.prefix = ipv6_prefix(prefix);
  } else {
    const size_t slash = prefix.find('/');
    if (slash == std::string::npos || !parse_address(4, prefix.substr(0, slash)) ||
        number(prefix.substr(slash + 1), "prefix length") > 32) {
      throw Failed("The prefix " + prefix + " is invalid.");
    }
    r.prefix = prefix;
  }
  // With no nexthop, an add gets the unspecified gateway, so apply_route makes it on-link through
  // the interface; a delete leaves the gateway empty, so no via is passed.
  if (values.count("nexthop")) {
    r.gateway = values["nexthop"];
    if (family_of(r.gateway) != family) throw Failed("The next hop " + r.gateway + " is invalid.");
  } else if (add) {
    r.gateway = family == 6 ? "::" : "0.0.0.0";
  }
  if (values.count("metric")) r.metric = number(values["metric"], "metric");
  return r;
}

// --- adapter DNS --------------------------------------------------------------

// The resolver file, locked for the whole run.
class ResolverFile {
 public:
  // O_NOFOLLOW refuses a symbolic link, and fstat repeats the path checks on what was actually
  // opened. The exclusive flock lasts until fd_ closes when the object is destroyed, so the whole
  // read, change and write of netsh_dns happens under the lock. The constructor reads the file's
  // full content into text.
  explicit ResolverFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)) {
    if (!fd_) throw Refused("cannot open the resolver file " + path);
    // The open file itself is checked again: never the machine's, whatever
    // changed since the path was looked at.
    struct stat mine {}, machine {};
    if (::fstat(fd_.get(), &mine) != 0 || !S_ISREG(mine.st_mode) || mine.st_nlink != 1 ||
        (::stat(kMachineResolver, &machine) == 0 && same_file(mine, machine))) {
      throw Refused("refusing to change " + path + ": it is not the namespace's own resolver file");
    }
    ::flock(fd_.get(), LOCK_EX);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  // Truncates, then writes from offset 0; a short write is Refused.
  void write(const std::string& content) {
    if (::ftruncate(fd_.get(), 0) != 0 ||
        ::pwrite(fd_.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
      throw Refused("cannot write the resolver file");
    }
  }
  std::string text;

 private:
  platform::UniqueFd fd_;
};

// What the mode keeps in the resolver file: the file as it was, and the
// static servers of each interface in the order they were set.
struct DnsState {
  // before is the file as it was ahead of the first static server. Each entry in adapters keeps
  // that interface's servers in the order given.
  std::string before;
  ordered_json adapters = ordered_json::array();  // {index, name, family, servers}

  // Without the mark at the very start, the whole text is before and there are no adapters. With
  // it, the first line's JSON must carry a string before and an adapters value, or the run is
  // Refused.
  static DnsState read(const std::string& text) {
    DnsState s;
    s.before = text;
    if (text.rfind(kStateMark, 0) != 0) return s;
    const std::string line = first_line(text).substr(std::string(kStateMark).size());
    ordered_json j = ordered_json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("before") || !j["before"].is_string() || !j.contains("adapters")) {
      throw Refused("the resolver file's state line cannot be read");
    }
    s.before = j["before"].get<std::string>();
    s.adapters = j["adapters"];
    return s;
  }

  std::string render() const {
    // No adapters left gives back the earlier file byte for byte.
    if (adapters.empty()) return before;
    ordered_json j = {{"before", before}, {"adapters", adapters}};
    // JSON string escaping keeps the earlier file, newlines and all, on the one state line.
    std::string out = kStateMark + j.dump(-1, ' ', true) + "\n";
    std::vector<std::string> listed;
    for (const auto& a : adapters) {
      for (const auto& server : a.value("servers", ordered_json::array())) {
        std::string s = server.get<std::string>();
        if (std::find(listed.begin(), listed.end(), s) == listed.end()) listed.push_back(s);
      }
    }
    for (const auto& s : listed) out += "nameserver " + s + "\n";
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (first != "nameserver") out += line + "\n";
    }
    return out;
  }

  // The entry of the interface `given` names (by index or by the name it
  // had, so an interface that is gone can still be set back).
  ordered_json::iterator find(int family, const std::string& given) {
    // Entries of the other family never match, so one interface's IPv4 and IPv6 servers are
    // separate entries.
    std::optional<Interface> now = find_interface(given);
    return std::find_if(adapters.begin(), adapters.end(), [&](const ordered_json& a) {
      if (a.value("family", 0) != family) return false;
      if (now) return a.value("index", 0u) == now->index;
      return a.value("name", "") == given || std::to_string(a.value("index", 0u)) == given;
    });
  }
};

// Each verb has its own allowed keys. The file is opened and locked before the state is read, and
// a Failed thrown before the final write leaves the file untouched.
int netsh_dns(int family, const std::string& verb, const std::vector<std::string>& args, const std::string& resolver) {
  std::map<std::string, std::string> values;
  if (verb == "set") values = netsh_values(args, 4, {"name", "source", "address", "register", "validate"});
  else if (verb == "add") values = netsh_values(args, 4, {"name", "address", "index", "validate"});
  else values = netsh_values(args, 4, {"name", "address", "validate"});
  const std::string given = required(values, "name");
  auto checked_address = [&] {
    std::string address = required(values, "address");
    if (family_of(address) != family) {
      throw Failed("The address " + address + " is not a valid IPv" + std::to_string(family) + " address.");
    }
    return address;
  };

  ResolverFile file(resolver);
  DnsState state = DnsState::read(file.text);
  auto entry = state.find(family, given);
  // set static replaces the interface's entry with one server and moves it to the end, changing
  // the order of the file's nameserver lines. set dhcp drops the entry and needs no live
  // interface; once the last entry is gone, render restores the earlier file.
  if (verb == "set") {
    const std::string source = lower(required(values, "source"));
    if (source == "dhcp") {
      if (values.count("address")) throw Failed("source=dhcp takes no address.");
      if (entry != state.adapters.end()) state.adapters.erase(entry);
    } else if (source == "static") {
      const std::string address = checked_address();
      Interface iface = interface_or_fail(given);
      if (entry != state.adapters.end()) state.adapters.erase(entry);
      state.adapters.push_back({{"index", iface.index}, {"name", iface.name}, {"family", family},
                                {"servers", ordered_json::array({address})}});
    } else {
      throw Failed("The source " + source + " is not understood.");
    }
  } else if (verb == "add") {
    // An add, unlike a delete, needs a live interface.
    const std::string address = checked_address();
    Interface iface = interface_or_fail(given);
    if (entry == state.adapters.end()) {
      state.adapters.push_back({{"index", iface.index}, {"name", iface.name}, {"family", family},
                                {"servers", ordered_json::array()}});
      // Taken again after push_back, which can invalidate earlier iterators into the array.
      entry = state.adapters.end() - 1;
    }
    ordered_json& servers = (*entry)["servers"];
    if (std::find(servers.begin(), servers.end(), address) != servers.end()) throw Failed("The object is already in the list.");
    // index is 1-based and clamped to 1 through size+1: with two servers, index=1 puts the new one
    // first, index=0 does too, and index=9 appends.
    size_t at = values.count("index") ? number(values["index"], "index") : servers.size() + 1;
    at = std::clamp<size_t>(at, 1, servers.size() + 1);
    servers.insert(servers.begin() + static_cast<long>(at - 1), address);
  } else {
    // address=all, in any case, clears the entry; removing its last server drops the entry.
    const std::string address = required(values, "address");
    if (entry == state.adapters.end()) throw Failed("Element not found.");
    ordered_json& servers = (*entry)["servers"];
    if (lower(address) == "all") {
      servers.clear();
    } else {
      auto it = std::find(servers.begin(), servers.end(), address);
      if (it == servers.end()) throw Failed("Element not found.");
      servers.erase(it);
    }
    if (servers.empty()) state.adapters.erase(entry);
  }
  file.write(state.render());
  return 0;
}

}  // namespace

std::optional<int> kernel_answer(const std::string& tool, const std::vector<std::string>& args) {
  // Which runs are the mode's, decided from the words alone.
  std::vector<std::string> words;
  // Keywords are compared lower-cased; the PowerShell -Command text is matched case-sensitively
  // against the original arguments.
  for (const auto& a : args) words.push_back(lower(a));
  int family = 0;
  enum { kRouteTool, kRoutePrint, kNetshRoute, kNetshDns, kGatewayQuery } kind;
  if (tool == "powershell") {
    auto command = std::find(args.begin(), args.end(), "-Command");
    if (command == args.end() || command + 1 == args.end() ||
        !(command + 1)->starts_with("Get-NetRoute -DestinationPrefix 0.0.0.0/0 -AddressFamily IPv4")) {
      return std::nullopt;
    }
    kind = kGatewayQuery;
  } else if (tool == "route") {
    // The verb is the first word not starting with a dash; print is taken only as exactly two
    // words, one of them -4.
    auto verb = std::find_if(words.begin(), words.end(), [](const std::string& w) { return w.empty() || w[0] != '-'; });
    if (verb == words.end()) return std::nullopt;
    if (*verb == "print") {
      // Only the IPv4 table: `route print -4`, or `route -4 print`.
      if (words.size() != 2 || std::count(words.begin(), words.end(), "-4") != 1) return std::nullopt;
      kind = kRoutePrint;
    } else if (*verb == "add" || *verb == "delete") {
      kind = kRouteTool;
    } else {
      return std::nullopt;
    }
  } else if (tool == "netsh" && words.size() >= 4 && words[0] == "interface" &&
             (words[1] == "ipv4" || words[1] == "ipv6" || words[1] == "ip")) {
    // ip counts as IPv4.
    family = words[1] == "ipv6" ? 6 : 4;
    if ((words[2] == "add" || words[2] == "delete") && words[3] == "route") kind = kNetshRoute;
    else if ((words[2] == "set" || words[2] == "add" || words[2] == "delete") && words[3] == "dnsservers") kind = kNetshDns;
    else return std::nullopt;
  } else {
    // Runs that are not classified here return before the namespace is checked, so they never
    // touch the namespace.
    return std::nullopt;
  }

  try {
    // Checked for every kind, route print included, so a refusal comes before any ip run or file
    // change.
    const std::string resolver = namespace_resolver();
    if (kind == kRoutePrint) return print_ipv4_routes();
    if (kind == kGatewayQuery) return print_default_gateway();
    if (kind == kNetshDns) return netsh_dns(family, words[2], args, resolver);
    if (kind == kNetshRoute) return apply_route(netsh_route(family, words[2] == "add", args));
    if (auto route = parse_route_tool(args)) return apply_route(*route);
    return std::nullopt;
  } catch (const Refused& e) {
    std::cerr << "windows-tool stand-in (kernel mode): " << e.what() << "\n";
    return 2;
  } catch (const Failed& e) {
    std::cout << e.what() << "\r\n";
    return 1;
  }
}

}  // namespace stand_ins::windows_tool
