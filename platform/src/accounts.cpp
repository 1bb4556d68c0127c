/*
 * Answers account questions from the system's user and group databases with the reentrant lookups,
 * which write into a caller-given buffer that is doubled for as long as a call reports ERANGE.
 * user_in_group resolves the group's id, then the account's name and primary group, then checks
 * the account's full group list. The administrator is uid 0, compared against the effective uid.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform::accounts {
namespace {

// sysconf answers -1 when the system sets no limit; 16384 bytes is then the first try. The group
// limit sizes the passwd buffer as well.
size_t lookup_buffer_size() {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  return size > 0 ? static_cast<size_t>(size) : 16384;
}

}  // namespace

bool is_administrator() { return geteuid() == administrator_uid(); }

uid_t administrator_uid() { return 0; }

Result<gid_t> group_id(const std::string& group) {
  std::vector<char> gbuf(lookup_buffer_size());
  struct group gr{};
  struct group* found_group = nullptr;
  int rc;
  while ((rc = getgrnam_r(group.c_str(), &gr, gbuf.data(), gbuf.size(), &found_group)) == ERANGE) {
    gbuf.resize(gbuf.size() * 2);
  }
  // A zero result with a null pointer means no such group, which is also an error.
  if (rc != 0 || !found_group) return Error("unknown group: " + group);
  return found_group->gr_gid;
}

Result<bool> user_in_group(uid_t uid, const std::string& group) {
  auto found = group_id(group);
  if (!found) return found.error();
  const gid_t gid = *found;
  int rc;

  std::vector<char> pbuf(lookup_buffer_size());
  passwd pw{};
  passwd* found_user = nullptr;
  while ((rc = getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &found_user)) == ERANGE) {
    pbuf.resize(pbuf.size() * 2);
  }
  if (rc != 0 || !found_user) return Error("unknown account: uid " + std::to_string(uid));

  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  // getgrouplist answers -1 and sets count to the number needed when the list is too small; with
  // 40 groups, 32 slots fail, count becomes 40, and the next try has 72 slots.
  while (getgrouplist(found_user->pw_name, found_user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  // Trims the vector to the groups actually filled in.
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace platform::accounts
