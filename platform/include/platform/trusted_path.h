#pragma once
// Paths the administrator alone can change. The service runs as the
// administrator: a file or folder some other account may write is never
// read, run or written into as though it were the service's own.
#include <optional>
#include <string>

#include "platform/os_types.h"
#include "platform/result.h"
#include "platform/unique_handle.h"

namespace platform::trust {

/// `path` (already free of links) and every folder above it are owned by the
/// administrator and not writable by group or others. A folder that others
/// may write to still qualifies when it has the sticky bit (as /tmp does):
/// nobody but an entry's owner can remove or rename the entry below it. The
/// error names the first part that fails ("/x is not owned by the
/// administrator", "/x is writable by group or others").
Status administrator_only(const std::string& path);

/// The resolved path of `path` (links followed) when it is an absolute path
/// to a regular file that, like every folder above it, passes
/// administrator_only. The resolved path is the one to run.
Result<std::string> trusted_executable(const std::string& path);

/// Makes `path` a folder only the administrator may write and answers its
/// resolved path: created owner-only (0700) when missing, with missing
/// parents (0755); an existing one must be a folder, not a link, owned by the
/// administrator, and loses any group and other write permission; every
/// folder above must pass administrator_only.
Result<std::string> private_folder(const std::string& path);

/// Sets the folder's exact mode, and its group when one is given (else the
/// administrator's group). The folder is not followed when it is a link.
Status set_folder_access(const std::string& path, unsigned mode, std::optional<GroupId> group);

/// Reads the whole file when it is a regular file (not a link) owned by the
/// administrator, not writable by group or others, in folders that pass
/// administrator_only. The checks are made on the opened file, so what is
/// read is what was checked.
Result<std::string> read_trusted_file(const std::string& path);

/// Opens `path` for appending (close-on-exec) as a file the administrator
/// owns with `mode` and, when given, `group` (else the administrator's
/// group). A missing file is created so; an existing regular file of the
/// administrator's gets that mode and group; anything else at the path (a
/// link, another account's file) is removed and the file made afresh.
Result<UniqueHandle> open_private_append(const std::string& path, unsigned mode, std::optional<GroupId> group);

}  // namespace platform::trust
