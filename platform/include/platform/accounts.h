#pragma once
// Accounts and rights: the administrator check and group membership.
#include <string>

#include "platform/os_types.h"
#include "platform/result.h"

namespace platform::accounts {

/// Whether this process runs with administrator rights (effective uid 0;
/// on Windows a member of Administrators in its token).
bool is_administrator();
/// The administrator account's id (uid 0; on Windows LocalSystem).
AccountId administrator_uid();
/// Whether the account `uid` is a member of the group `group` (primary or
/// supplementary). An unknown group is an error.
Result<bool> user_in_group(AccountId uid, const std::string& group);
/// The id of the group named `group` ("unknown group: NAME" when there is none).
Result<GroupId> group_id(const std::string& group);

}  // namespace platform::accounts
