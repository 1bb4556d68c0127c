/*
 * Implements SecretStore on libsecret's synchronous password calls. Every entry is stored and
 * looked up under one schema, named after the application plus ".Secret", with the entry name as
 * its only attribute "entry". GErrorHolder collects each call's GError and turns it into an Error
 * that names the action and the entry.
 */
#include <libsecret/secret.h>

#include "secret_store.h"

namespace quillon::plugins::secrets {
namespace {

using platform::Error;

// Owns a GError and turns it into the error text of an action.
class GErrorHolder {
 public:
  ~GErrorHolder() {
    // The GError is freed on every return path, including the early error returns.
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  bool set() const { return error_ != nullptr; }
  Error as(const std::string& action) const {
    return Error::wrap(action, Error(error_ ? error_->message : "unknown Secret Service failure"));
  }

 private:
  GError* error_ = nullptr;
};

class SecretServiceStore : public SecretStore {
 public:
  explicit SecretServiceStore(std::string application) : schema_name_(std::move(application) + ".Secret") {
    // schema_.name points into schema_name_, so the schema stays valid only as long as this object
    // lives.
    schema_.name = schema_name_.c_str();
    // Matching on the schema name too: another program's item that carries
    // an attribute "entry" never answers a lookup of ours.
    schema_.flags = SECRET_SCHEMA_NONE;
    // The zeroed slot after it, left by schema_{}, ends the attribute list.
    schema_.attributes[0] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  platform::Result<std::optional<std::string>> read(const std::string& entry) override {
    GErrorHolder error;
    // Attributes follow as name and value pairs, closed by nullptr.
    gchar* found = secret_password_lookup_sync(&schema_, nullptr, error.out(), "entry", entry.c_str(), nullptr);
    if (error.set()) return error.as("read secret " + entry);
    // No error and no value means there is no such entry.
    if (found == nullptr) return std::optional<std::string>();
    std::optional<std::string> value(found);
    // Wipes the service's copy before freeing it.
    secret_password_free(found);
    return value;
  }

  platform::Status write(const std::string& entry, const std::string& value) override {
    GErrorHolder error;
    // For example "com.quillon.desktop.Secret quillon_auth_token".
    const std::string label = schema_name_ + " " + entry;
    gboolean stored = secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, error.out(), "entry", entry.c_str(), nullptr);
    if (error.set()) return error.as("store secret " + entry);
    if (!stored) return Error("store secret " + entry + ": the Secret Service refused it");
    return {};
  }

  platform::Result<bool> remove(const std::string& entry) override {
    GErrorHolder error;
    gboolean removed = secret_password_clear_sync(&schema_, nullptr, error.out(), "entry", entry.c_str(), nullptr);
    if (error.set()) return error.as("delete secret " + entry);
    // FALSE without an error means no matching item existed.
    return removed != FALSE;
  }

 private:
  std::string schema_name_;
  SecretSchema schema_{};
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store(std::string application) {
  return std::make_shared<SecretServiceStore>(std::move(application));
}

}  // namespace quillon::plugins::secrets
