/*
 * Snapshots the machine's routes and policy rules into a file in the service's folder and later
 * removes what was added since. RecordRouting writes one line per listed entry.
 * RemoveRoutingAddedSinceRecord parses those lines back, removes each current entry the record
 * lacks, then deletes the file, which is the only state the two share.
 */
#include "network/routing_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "platform/routing_table.h"
#include "platform/safe_file.h"
#include "platform/trusted_path.h"
#include "service_files/service_folder.h"

namespace korvald::network {
namespace {

constexpr const char* kFileName = "routing_before.txt";

// lstat does not follow a symlink, so a link at the path counts as present; any lstat failure
// reads as absent.
bool entry_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string GetRoutingRecordPath() {
  auto path = service_files::File(kFileName);
  return path ? *path : "";
}

platform::Status RecordRouting(const logging::Logger& log) {
  auto where = service_files::File(kFileName);
  if (!where) return platform::Error::wrap("failed to find the routing record's folder", where.error());
  // A readable record left by an unfinished clean-up holds the older state; overwriting it now
  // would list the tunnel's routes as original, and they would then never be removed.
  if (entry_exists(*where)) {
    if (platform::trust::read_trusted_file(*where).ok()) {
      log.info("keeping the routing record of a connection that was not cleaned up");
      return {};
    }
    log.warn("replacing a routing record that is not the service's own");
  }
  auto entries = platform::net::routing_entries();
  if (!entries.ok()) return platform::Error::wrap("failed to read the routes and rules", entries.error());
  std::string text;
  // An empty listing writes an empty record, against which every entry present at clean-up counts
  // as added.
  for (const auto& entry : entries.value()) text += platform::net::routing_record_line(entry) + "\n";
  if (auto written = platform::write_file_safely(*where, text, {.mode = 0600, .atomic_replace = true}); !written) {
    return platform::Error::wrap("failed to write the routing record", written.error());
  }
  return {};
}

void RemoveRoutingAddedSinceRecord(const logging::Logger& log) {
  const std::string path = GetRoutingRecordPath();
  if (path.empty() || !entry_exists(path)) return;
  auto text = platform::trust::read_trusted_file(path);
  if (!text.ok()) {
    log.error("failed to read the routing record", {logging::err(text.error())});
    return;
  }
  std::vector<platform::net::RoutingEntry> before;
  std::istringstream lines(text.value());
  // Any unreadable line stops the whole clean-up, because a partial list would make the missing
  // entries look added and get them removed.
  for (std::string line; std::getline(lines, line);) {
    auto entry = platform::net::parse_routing_record_line(line);
    if (!entry.ok()) {
      log.error("the routing record does not read, keeping it", {logging::err(entry.error())});
      return;
    }
    before.push_back(std::move(entry.value()));
  }
  auto now = platform::net::routing_entries();
  if (!now.ok()) {
    log.error("failed to read the routes and rules", {logging::err(now.error())});
    return;
  }
  // This loop only removes: with before {A,B} and now {A,C}, C is removed and B is not put back. A
  // failed removal is only logged, and the record is still deleted afterwards.
  for (const auto& entry : now.value()) {
    if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
    const std::string line = platform::net::routing_record_line(entry);
    if (auto removed = platform::net::remove_routing_entry(entry); !removed.ok()) {
      log.warn("failed to remove a route or rule added during the connection",
               {{"entry", line}, logging::err(removed.error())});
    } else {
      log.info("removed a route or rule added during the connection", {{"entry", line}});
    }
  }
  ::unlink(path.c_str());
}

}  // namespace korvald::network
