/*
 * Reads the host's IPv4 and IPv6 routes and policy rules by running the ip tool, and turns each
 * one into a RoutingEntry whose text can be handed back to ip ... del. Words that change on their
 * own, such as expiry times and flags, are dropped, and routes the system keeps are skipped, so
 * one entry gives the same text each time. Entries also round-trip through one-line records.
 */
#include "platform/routing_table.h"

#include <unistd.h>

#include <sstream>

#include "platform/process.h"

namespace platform::net {
namespace {

// Prefers /usr/sbin/ip when it is executable, and otherwise falls back to /sbin/ip without
// checking it.
std::string ip_tool() { return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

Result<std::string> run_ip(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = ip_tool();
  spec.args = std::move(args);
  auto ran = run_captured(spec);
  if (!ran.ok()) return ran.error();
  // Only the first line of the tool's standard error goes into the message, after the first three
  // arguments; every caller here passes at least three.
  if (ran->exit_code != 0) {
    std::string why = ran->err.substr(0, ran->err.find('\n'));
    return Error("ip " + spec.args[0] + " " + spec.args[1] + " " + spec.args[2] + ": " + why);
  }
  return ran->out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Words that say how an entry is now, not which entry it is.
bool changes_by_itself(const std::vector<std::string>& words, size_t& i) {
  const std::string& w = words[i];
  // expires is followed by its remaining time, so both words are skipped: i is advanced here and
  // again by the caller's loop.
  if (w == "expires" && i + 1 < words.size()) {
    ++i;
    return true;
  }
  return w == "linkdown" || w == "dead" || w == "offload" || w == "trap" || w == "rt_offload" ||
         w == "rt_trap" || w == "rt_offload_failed" || (w.starts_with('[') && w.ends_with(']'));
}

bool kept_by_the_system(const std::vector<std::string>& words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    // Kernel routes, router-advertisement routes and routes in the local table are kept by the
    // system itself, so they are not listed.
    if (words[i] == "proto" && (words[i + 1] == "kernel" || words[i + 1] == "ra")) return true;
    if (words[i] == "table" && words[i + 1] == "local") return true;
  }
  return false;
}

}  // namespace

std::vector<RoutingEntry> parse_routing_listing(std::string_view listing, RoutingEntry::Kind kind, int family) {
  // A multipath route continues on indented lines.
  std::vector<std::string> lines;
  std::istringstream in{std::string(listing)};
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // An indented line with no line before it is kept as an entry of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += " " + line;
    } else {
      lines.push_back(line);
    }
  }
  std::vector<RoutingEntry> entries;
  for (const std::string& line : lines) {
    std::vector<std::string> words = words_of(line);
    if (words.empty()) continue;
    if (kind == RoutingEntry::Kind::Rule) {
      // "9000:	from all lookup 2022" is removed as "priority 9000 from all lookup 2022".
      if (!words[0].ends_with(':')) continue;
      words[0].pop_back();
      words.insert(words.begin(), "priority");
    } else if (kept_by_the_system(words)) {
      continue;
    }
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
      if (changes_by_itself(words, i)) continue;
      if (!text.empty()) text += ' ';
      text += words[i];
    }
    entries.push_back({kind, family, text});
  }
  return entries;
}

Result<std::vector<RoutingEntry>> routing_entries() {
  std::vector<RoutingEntry> all;
  for (int family : {4, 6}) {
    const std::string flag = family == 4 ? "-4" : "-6";
    auto routes = run_ip({flag, "route", "show", "table", "all"});
    auto rules = run_ip({flag, "rule", "show"});
    // An IPv4 failure is an error, while an IPv6 failure yields no entries for that family.
    if (family == 4 && !routes.ok()) return routes.error();
    if (family == 4 && !rules.ok()) return rules.error();
    // A system without IPv6 answers its listings with an error.
    for (auto& entry : parse_routing_listing(routes.ok() ? routes.value() : "", RoutingEntry::Kind::Route, family)) {
      all.push_back(std::move(entry));
    }
    for (auto& entry : parse_routing_listing(rules.ok() ? rules.value() : "", RoutingEntry::Kind::Rule, family)) {
      all.push_back(std::move(entry));
    }
  }
  return all;
}

Status remove_routing_entry(const RoutingEntry& entry) {
  // Removal runs, for example, ip -4 rule del priority 9000 from all lookup 2022.
  std::vector<std::string> args{entry.family == 4 ? "-4" : "-6",
                                entry.kind == RoutingEntry::Kind::Rule ? "rule" : "route", "del"};
  for (std::string& w : words_of(entry.text)) args.push_back(std::move(w));
  auto ran = run_ip(std::move(args));
  if (!ran.ok()) return ran.error();
  return {};
}

// The record is the kind and family with no space between them, then one space and the text, as in
// "rule4 priority 9000 from all lookup 2022".
std::string routing_record_line(const RoutingEntry& entry) {
  return std::string(entry.kind == RoutingEntry::Kind::Rule ? "rule" : "route") + (entry.family == 4 ? "4 " : "6 ") +
         entry.text;
}

Result<RoutingEntry> parse_routing_record_line(std::string_view line) {
  const size_t space = line.find(' ');
  const std::string_view head = line.substr(0, space);
  RoutingEntry entry;
  if (head == "route4" || head == "route6") {
    entry.kind = RoutingEntry::Kind::Route;
  } else if (head == "rule4" || head == "rule6") {
    entry.kind = RoutingEntry::Kind::Rule;
  } else {
    return Error("not a routing record line");
  }
  entry.family = head.back() == '4' ? 4 : 6;
  // A head with nothing after it, or followed only by a space, is rejected.
  if (space == std::string_view::npos || space + 1 >= line.size()) return Error("a routing record line without its entry");
  entry.text = std::string(line.substr(space + 1));
  // Text holding a carriage return or newline is refused, so one record stays on one line.
  if (entry.text.find_first_of("\r\n") != std::string::npos) return Error("a routing record line of two lines");
  return entry;
}

}  // namespace platform::net
