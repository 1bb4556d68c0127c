#pragma once
// The user's protected secret storage: named text entries that only the
// signed-in user can read, kept encrypted by the platform, never in a file
// of the program's own.
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace quillon::plugins::secrets {

/// A store of text secrets by entry name. Calls may block (the platform
/// service may have to unlock); make them off the user-interface thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// The entry's value; nothing when there is no such entry.
  virtual platform::Result<std::optional<std::string>> read(const std::string& entry) = 0;
  /// Creates or replaces the entry.
  virtual platform::Status write(const std::string& entry, const std::string& value) = 0;
  /// Removes the entry; true when there was one.
  virtual platform::Result<bool> remove(const std::string& entry) = 0;
};

/// The Secret Service of the user's session (libsecret, default collection).
/// Entries carry the schema `application` + ".Secret" and their name as the
/// attribute "entry", so they never mix with other programs' items.
std::shared_ptr<SecretStore> make_secret_service_store(std::string application);

}  // namespace quillon::plugins::secrets
