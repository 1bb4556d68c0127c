// Accounts on Windows: the administrator check on this process's token,
// accounts and groups as security identifiers, membership in local groups.
#include "platform/accounts.h"

#include <windows.h>
#include <lm.h>
#include <sddl.h>

#include <vector>

#include "platform/ascii.h"
#include "win32_support.h"

namespace platform::accounts {
namespace {

// The SID of the account or group `name` ("Administrators", "DOMAIN\x") or
// of the SID text `name` itself.
std::optional<std::vector<unsigned char>> sid_of(const std::string& name) {
  auto wide = win32::to_wide(name);
  if (!wide || wide->empty()) return std::nullopt;
  PSID parsed = nullptr;
  if (name.starts_with("S-") && ::ConvertStringSidToSidW(wide->c_str(), &parsed)) {
    std::vector<unsigned char> out(static_cast<unsigned char*>(parsed),
                                   static_cast<unsigned char*>(parsed) + ::GetLengthSid(parsed));
    ::LocalFree(parsed);
    return out;
  }
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wide->c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return std::nullopt;
  std::vector<unsigned char> sid(sid_size);
  std::vector<wchar_t> domain(domain_size + 1);
  if (!::LookupAccountNameW(nullptr, wide->c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
    return std::nullopt;
  }
  return sid;
}

}  // namespace

bool is_administrator() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins)) {
    return false;
  }
  // The effective token: a deny-only Administrators entry (a restricted or
  // unelevated token) is not membership.
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  ::FreeSid(admins);
  return member != FALSE;
}

AccountId administrator_uid() { return "S-1-5-18"; }

Result<GroupId> group_id(const std::string& group) {
  auto sid = sid_of(group);
  if (!sid) return Error("unknown group: " + group);
  return win32::sid_text(sid->data());
}

Result<bool> user_in_group(AccountId uid, const std::string& group) {
  auto group_sid = group_id(group);
  if (!group_sid) return group_sid.error();
  auto user_sid = sid_of(uid);
  if (!user_sid) return Error("unknown account: " + uid);
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, user_sid->data(), name, &name_size, domain, &domain_size, &use)) {
    return Error("unknown account: " + uid);
  }
  // The local groups the account is in, directly or through a global group.
  LOCALGROUP_USERS_INFO_0* groups = nullptr;
  DWORD read = 0, total = 0;
  NET_API_STATUS rc = ::NetUserGetLocalGroups(nullptr, name, 0, LG_INCLUDE_INDIRECT,
                                              reinterpret_cast<BYTE**>(&groups), MAX_PREFERRED_LENGTH, &read, &total);
  if (rc != NERR_Success) return win32::error("read the groups of " + uid, rc);
  bool found = false;
  for (DWORD i = 0; i < read && !found; ++i) {
    auto sid = sid_of(win32::to_utf8(groups[i].lgrui0_name));
    if (sid) {
      auto text = win32::sid_text(sid->data());
      found = text && *text == *group_sid;
    }
  }
  ::NetApiBufferFree(groups);
  return found;
}

}  // namespace platform::accounts
