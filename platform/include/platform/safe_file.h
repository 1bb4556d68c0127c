#pragma once
// Files that hold secrets or state: never written through a link, created
// owner-only, and (where a file is replaced) written to a temporary file,
// flushed and renamed into place.
#include <string>
#include <string_view>

#include "platform/os_types.h"
#include "platform/result.h"

namespace platform {

struct SafeWriteOptions {
  /// Mode of the new file.
  unsigned mode = 0600;
  /// Write a temporary file beside the target and rename it into place, so a
  /// reader never sees half a file. Otherwise the existing entry is removed
  /// and the file created afresh in place.
  bool atomic_replace = true;
  /// Flush the file (and, when replaced, its folder) to disk before
  /// returning, so it survives a power loss. A file that only a process
  /// started right after reads, and that is removed when it ends, needs no
  /// flush: each costs up to milliseconds of waiting for the disk.
  bool durable = true;
};

/// Writes `data` to `path`: an existing entry (file or link) is removed or
/// replaced, the new file is created exclusively without following links,
/// written and, when durable, flushed.
Status write_file_safely(const std::string& path, std::string_view data, SafeWriteOptions opts = {});

/// Removes the temporary files that write_file_safely leaves beside `path`
/// when it is killed inside its write (".NAME.tmp-XXXXXX"). Only for a path
/// in a folder only this service writes: nothing else may be writing there.
void remove_temporary_copies(const std::string& path);

/// Reads the whole file ("open PATH: no such file or directory" and the like
/// on failure). A FIFO at the path reads as empty instead of blocking.
Result<std::string> read_file(const std::string& path);

/// The owner (user id) of the entry at `path`, without following a link.
Result<AccountId> file_owner(const std::string& path);

/// Reads the whole file, only when it is a regular file (not a link) owned by
/// the account this process runs under.
Result<std::string> read_file_owned_by_self(const std::string& path);

}  // namespace platform
