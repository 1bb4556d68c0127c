#pragma once
// For tests only: the account the service client trusts as the service's
// owner, so a test can run its own service under an ordinary account. The
// program always trusts the administrator's.
#include <sys/types.h>

#include "service_client.h"

namespace quillon::commands {

/// Trusts services whose socket `uid` owns.
inline void set_trusted_service_owner(uid_t uid) { detail::trusted_service_owner.store(uid); }

}  // namespace quillon::commands
