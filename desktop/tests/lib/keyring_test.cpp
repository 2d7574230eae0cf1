#include "lib/keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "../command_call.h"

// These run against a real gnome-keyring; CTest starts them through
// keyring/run-with-keyring, except the no-bus case, which gets no bus at all.

namespace {

using platform::Json;
using tavelo::delete_secret;
using tavelo::read_secret;
using tavelo::store_secret;

constexpr const char* kService = "app.tavelo.test";

// What another process reading the keyring sees: secret-tool's output, or
// nullopt when it finds nothing.
std::optional<std::string> lookup_elsewhere(const std::string& service, const std::string& account) {
  const std::string command = "secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 256> buffer;
  while (const size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

std::optional<std::string> read_ok(const std::string& service, const std::string& account) {
  auto r = read_secret(service, account);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::nullopt;
}

TEST(Keyring, StoresReadsReplacesAndDeletesInTheKeyring) {
  const std::string account = "round-trip";
  ASSERT_TRUE(store_secret(kService, account, "Test item", "first secret").ok());
  EXPECT_EQ(read_ok(kService, account), "first secret");
  EXPECT_EQ(lookup_elsewhere(kService, account), "first secret");

  ASSERT_TRUE(store_secret(kService, account, "Test item", "second secret").ok());
  EXPECT_EQ(read_ok(kService, account), "second secret");
  EXPECT_EQ(lookup_elsewhere(kService, account), "second secret");

  ASSERT_TRUE(delete_secret(kService, account).ok());
  EXPECT_EQ(read_ok(kService, account), std::nullopt);
  EXPECT_EQ(lookup_elsewhere(kService, account), std::nullopt);
}

TEST(Keyring, MissingItemsReadAsNoneAndDeleteFine) {
  // Neighbours differ in one attribute only: none of them may answer for the other.
  ASSERT_TRUE(store_secret(kService, "neighbour", "Test item", "not yours").ok());
  struct Case {
    const char* service;
    const char* account;
  };
  for (const Case c :
       {Case{kService, "never-stored"}, Case{kService, "neighbour-2"}, Case{"app.tavelo.other", "neighbour"}}) {
    EXPECT_EQ(read_ok(c.service, c.account), std::nullopt) << c.service << " " << c.account;
    const auto deleted = delete_secret(c.service, c.account);
    EXPECT_TRUE(deleted.ok()) << deleted.error();
  }
  EXPECT_EQ(read_ok(kService, "neighbour"), "not yours");
  ASSERT_TRUE(delete_secret(kService, "neighbour").ok());
}

CommandAnswer call(const std::string& command, Json args) { return call_command(command, std::move(args)); }

TEST(Keyring, TokenCommandsKeepTheAccountTokenInTheKeyring) {
  auto a = call("auth_token_store", {{"token", "tok-123"}});
  ASSERT_TRUE(a.handled);
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.value, Json(nullptr));
  EXPECT_EQ(lookup_elsewhere("app.tavelo.desktop", "auth-token"), "tok-123");

  a = call("auth_token_read", Json::object());
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.value, Json("tok-123"));

  a = call("auth_token_delete", Json::object());
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.value, Json(nullptr));
  EXPECT_EQ(lookup_elsewhere("app.tavelo.desktop", "auth-token"), std::nullopt);

  for (const char* command : {"auth_token_read", "auth_token_delete"}) {
    a = call(command, Json::object());
    ASSERT_FALSE(a.error) << command << ": " << *a.error;
    EXPECT_EQ(a.value, Json(nullptr)) << command;
  }
}

TEST(Keyring, StoringATokenNeedsATokenText) {
  struct Case {
    Json args;
    const char* answer;
  };
  const Case cases[] = {
      {Json::object(),
       "invalid args `token` for command `auth_token_store`: command auth_token_store missing required key token"},
      {{{"token", 7}},
       "invalid args `token` for command `auth_token_store`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto a = call("auth_token_store", c.args);
    ASSERT_TRUE(a.error.has_value()) << c.args;
    EXPECT_EQ(*a.error, c.answer);
  }
  EXPECT_EQ(lookup_elsewhere("app.tavelo.desktop", "auth-token"), std::nullopt);
}

// Locking cannot be undone without a prompter, so this runs in its own keyring.
TEST(KeyringLocked, ReadingFromALockedKeyringIsAnErrorNotNone) {
  ASSERT_TRUE(store_secret(kService, "locked", "Test item", "behind the lock").ok());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(locked, 1) << (error ? error->message : "");

  for (const char* account : {"locked", "never-stored"}) {
    const auto r = read_secret(kService, account);
    ASSERT_FALSE(r.ok()) << account;
    EXPECT_EQ(r.error(), "The keyring is locked");
  }
}

// Runs with no reachable session bus.
TEST(KeyringWithoutBus, EveryCallAnswersTheBusError) {
  const auto read = read_secret(kService, "any");
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().empty());

  const auto stored = store_secret(kService, "any", "Test item", "do-not-show-me");
  ASSERT_FALSE(stored.ok());
  EXPECT_FALSE(stored.error().empty());
  EXPECT_EQ(stored.error().find("do-not-show-me"), std::string::npos) << stored.error();

  const auto deleted = delete_secret(kService, "any");
  ASSERT_FALSE(deleted.ok());
  EXPECT_FALSE(deleted.error().empty());

  const auto a = call("auth_token_read", Json::object());
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(*a.error, read.error());
}

}  // namespace
