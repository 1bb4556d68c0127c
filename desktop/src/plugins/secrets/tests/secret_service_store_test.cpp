/*
 * Tests the store that make_secret_service_store builds on the Secret Service, against the private
 * keyring session that keyring_session.h starts once per process. The first test points the
 * session bus at an address with nothing behind it and checks that read, write and remove each
 * fail with a message naming the action and the entry but never the value; it skips itself once
 * the shared session has started, since GLib keeps that bus. The other tests share that one
 * session, so each first clears both entry names. They check round trips, isolation by schema and
 * by application identifier, survival across a keyring restart, and that no keyring file holds a
 * secret in plain text.
 */
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "keyring_session.h"
#include "secret_store.h"

namespace quillon::plugins::secrets {
namespace {

namespace fs = std::filesystem;

// The application identifier for these tests; items written under another identifier are invisible
// to a store made with this one.
constexpr const char* kApp = "com.quillon.test";

// The session is shared by the tests of this program: each starts empty.
void clear_entries(const std::string& application) {
  auto store = make_secret_service_store(application);
  // Removing an absent entry still succeeds, so clearing works from any state; an ASSERT in this
  // void helper returns only from the helper, and the calling test goes on, marked failed.
  for (const char* entry : {"quillon_vpn_auth", "quillon_auth_token"}) ASSERT_TRUE(store->remove(entry).ok());
}

TEST(SecretServiceStore, WithoutASecretServiceEveryCallFailsWithItsAction) {
  // GLib keeps the first working session bus for the process.
  if (testing::KeyringSession::started()) GTEST_SKIP() << "this process already talks to a test keyring";
  // A bus address with nobody behind it: nothing can be started either.
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before setenv, since the pointer from getenv need not stay valid once the environment
  // changes.
  std::string saved = previous ? previous : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-test-bus", 1);
  // Drops libsecret's cached service connection so that the store made next connects through the
  // dead address just set.
  secret_service_disconnect();
  auto store = make_secret_service_store(kApp);

  auto read = store->read("quillon_vpn_auth");
  ASSERT_FALSE(read.ok());
  // rfind(prefix, 0) looks only at position 0, so comparing with 0 tests that the message starts
  // with the prefix.
  EXPECT_EQ(read.error().message().rfind("read secret quillon_vpn_auth: ", 0), 0u) << read.error().message();
  auto written = store->write("quillon_vpn_auth", "hunter2-secret");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message().rfind("store secret quillon_vpn_auth: ", 0), 0u);
  // The value being written must not leak into the error text.
  EXPECT_EQ(written.error().message().find("hunter2-secret"), std::string::npos);
  auto removed = store->remove("quillon_vpn_auth");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message().rfind("delete secret quillon_vpn_auth: ", 0), 0u);

  // Dropped again so that a later connection goes through the restored address, not the dead one.
  secret_service_disconnect();
  if (previous) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST(SecretServiceStore, WritesReadsReplacesAndRemovesEntries) {
  QUILLON_KEYRING_SESSION_OR_SKIP(session);
  clear_entries(kApp);
  auto store = make_secret_service_store(kApp);
  struct Case {
    const char* what;
    std::string value;
  };
  // Each value overwrites the same entry and must read back byte for byte: escaped quotes and
  // non-ASCII in JSON, a dotted token, and spaces at both ends.
  const Case cases[] = {
      {"credentials as JSON", R"({"email":"ann@example.com","password":"p4ss \"word\" ü"})"},
      {"a token", "eyJhbGciOiJIUzI1NiJ9.payload.signature"},
      {"blanks kept", "  spaced  "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->write("quillon_vpn_auth", c.value).ok()) << c.what;
    auto read = store->read("quillon_vpn_auth");
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().message();
    EXPECT_EQ(read->value_or("<absent>"), c.value) << c.what;
  }
  // Entries are separate by name.
  ASSERT_TRUE(store->write("quillon_auth_token", "other").ok());
  // Writing the other entry left this one at the last case's value, "  spaced  ".
  EXPECT_EQ(store->read("quillon_vpn_auth")->value_or(""), cases[2].value);

  auto removed = store->remove("quillon_vpn_auth");
  ASSERT_TRUE(removed.ok());
  // The first remove reports that something was deleted; the second is still ok but reports false.
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*store->remove("quillon_vpn_auth"));
  EXPECT_FALSE(store->read("quillon_vpn_auth")->has_value());
  EXPECT_EQ(store->read("quillon_auth_token")->value_or(""), "other");
}

TEST(SecretServiceStore, ItemsOfAnotherProgramWithTheSameAttributeNeverAnswer) {
  QUILLON_KEYRING_SESSION_OR_SKIP(session);
  clear_entries(kApp);
  // A schema with another name but the same attribute "entry" and the same value, to check that
  // the store's lookups do not match it.
  SecretSchema other{};
  other.name = "org.example.Other";
  other.attributes[0] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // Stored in the default collection with no cancellable; the attribute list ends with nullptr.
  ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other", "not ours", nullptr, &error,
                                         "entry", "quillon_auth_token", nullptr))
      << (error ? error->message : "");
  auto store = make_secret_service_store(kApp);
  EXPECT_FALSE(store->read("quillon_auth_token")->has_value());
  EXPECT_FALSE(*store->remove("quillon_auth_token"));
  // Another application identifier is another program, too.
  ASSERT_TRUE(make_secret_service_store("com.quillon.elsewhere")->write("quillon_auth_token", "x").ok());
  EXPECT_FALSE(store->read("quillon_auth_token")->has_value());
}

TEST(SecretServiceStore, EntriesOutliveARestartAndAreNeverOnDiskInTheClear) {
  QUILLON_KEYRING_SESSION_OR_SKIP(session);
  clear_entries(kApp);
  const std::string secret = "correct-horse-battery-staple-1f2e";
  ASSERT_TRUE(make_secret_service_store(kApp)->write("quillon_vpn_auth", secret).ok());
  // The daemon restarts on the same files, so the read below can only succeed from what was saved
  // to disk.
  ASSERT_TRUE(session->restart_keyring());

  auto read = make_secret_service_store(kApp)->read("quillon_vpn_auth");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->value_or("<absent>"), secret);

  int files = 0;
  // Scans every regular file under the keyring folder for the secret's bytes; the count checked
  // after the loop keeps an empty folder from passing.
  for (const auto& file : fs::recursive_directory_iterator(session->keyring_dir())) {
    if (!file.is_regular_file()) continue;
    ++files;
    std::ifstream in(file.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(secret), std::string::npos) << file.path();
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quillon::plugins::secrets
