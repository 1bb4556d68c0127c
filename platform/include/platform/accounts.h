#pragma once
// Accounts and rights: the administrator check and group membership.
#include <sys/types.h>

#include <string>

#include "platform/result.h"

namespace platform::accounts {

/// Whether this process runs with administrator rights (effective uid 0).
bool is_administrator();
/// The administrator account's user id.
uid_t administrator_uid();
/// Whether the account `uid` is a member of the group `group` (primary or
/// supplementary). An unknown group is an error.
Result<bool> user_in_group(uid_t uid, const std::string& group);
/// The id of the group named `group` ("unknown group: NAME" when there is none).
Result<gid_t> group_id(const std::string& group);

}  // namespace platform::accounts
