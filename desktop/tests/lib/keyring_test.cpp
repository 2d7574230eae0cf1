/*
 * Checks storing, reading and deleting secrets, both through the keyring functions and through the
 * account token commands built on them. Results are also looked up from outside, by a separate
 * program or by a direct search, so that a value merely remembered in this process would not pass.
 * The tests in one keyring share its contents and therefore delete what they store. The locked
 * case needs a keyring that starts empty, because it compares the full list of the shell's items.
 * Without a bus, each call has to answer with an error text.
 */
#include "lib/keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "../command_call.h"

// These run against a real gnome-keyring; CTest starts them through
// keyring/run-with-keyring, except the no-bus case, which gets no bus at all.

namespace {

using platform::Json;
using tavelo::delete_secret;
using tavelo::read_secret;
using tavelo::store_secret;

// Differs from "app.tavelo.desktop", under which the token commands keep their item, so direct
// calls and commands do not meet on one item.
constexpr const char* kService = "app.tavelo.test";

// What another process reading the keyring sees: secret-tool's output, or
// nullopt when it finds nothing.
std::optional<std::string> lookup_elsewhere(const std::string& service, const std::string& account) {
  // The names stand in single quotes for the shell and so must not contain one themselves.
  const std::string command = "secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 256> buffer;
  while (const size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  // A lookup without a match exits with a non-zero status. Any other failure of the tool gives
  // nullopt too, so an expected nullopt says less than an expected text.
  if (status != 0) return std::nullopt;
  return out;
}

// Every item the shell's code put into the keyring, locked ones included, as
// "service account", sorted; "(locked)" marks an item behind the lock.
std::vector<std::string> all_items() {
  std::vector<std::string> out;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return out;
  }
  // The table gets no free functions because its key and value are string literals, which also
  // makes the const_cast harmless: nothing here writes to them or frees them.
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("xdg:schema"), const_cast<char*>("app.tavelo.desktop.Secret"));
  // No schema object is passed; the "xdg:schema" attribute selects the items instead.
  // SECRET_SEARCH_ALL asks for all matches, not just the first, and without the unlock flag the
  // search leaves locked items locked.
  GList* items = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(query);
  EXPECT_EQ(error, nullptr) << error->message;
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = static_cast<SecretItem*>(i->data);
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto* svc = static_cast<const char*>(g_hash_table_lookup(attributes, "service"));
    const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
    // An item without one of the attributes is listed with "?", so it still shows up as a
    // difference.
    out.push_back(std::string(svc ? svc : "?") + " " + (account ? account : "?") +
                  (secret_item_get_locked(item) ? " (locked)" : ""));
    g_hash_table_unref(attributes);
  }
  // The list owns a reference to each item, so the items are released together with it.
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps two outcomes apart: a missing item is a successful read holding nullopt, while a failed
// read is reported as a test failure before nullopt is returned.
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

  // The same service and account again: the new secret has to take the place of the first, for
  // this process and for others.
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
  // An account never used, one that merely begins with the stored name, and the stored account
  // under another service. Reading finds nothing, and deleting nothing counts as success.
  for (const Case c :
       {Case{kService, "never-stored"}, Case{kService, "neighbour-2"}, Case{"app.tavelo.other", "neighbour"}}) {
    EXPECT_EQ(read_ok(c.service, c.account), std::nullopt) << c.service << " " << c.account;
    const auto deleted = delete_secret(c.service, c.account);
    EXPECT_TRUE(deleted.ok()) << deleted.error();
  }
  // Read after the three deletes, so a delete that matched too widely would show here.
  EXPECT_EQ(read_ok(kService, "neighbour"), "not yours");
  ASSERT_TRUE(delete_secret(kService, "neighbour").ok());
}

CommandAnswer call(const std::string& command, Json args) { return call_command(command, std::move(args)); }

TEST(Keyring, TokenCommandsKeepTheAccountTokenInTheKeyring) {
  auto a = call("auth_token_store", {{"token", "tok-123"}});
  ASSERT_TRUE(a.handled);
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.value, Json(nullptr));
  // Fixes the service and account names of the token. Under other names, a token that is already
  // stored would no longer be found.
  EXPECT_EQ(lookup_elsewhere("app.tavelo.desktop", "auth-token"), "tok-123");

  a = call("auth_token_read", Json::object());
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.value, Json("tok-123"));

  a = call("auth_token_delete", Json::object());
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.value, Json(nullptr));
  EXPECT_EQ(lookup_elsewhere("app.tavelo.desktop", "auth-token"), std::nullopt);

  // With the token gone, reading answers null instead of an error, and a second delete succeeds
  // like the first.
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
  // Holds as long as the tests before this one have removed their token, so a test that stores one
  // must delete it.
  EXPECT_EQ(lookup_elsewhere("app.tavelo.desktop", "auth-token"), std::nullopt);
}

TEST(Keyring, TextsHoldingNulAreRefusedNotCutShort) {
  ASSERT_FALSE(call("auth_token_store", {{"token", "tok-before"}}).error.has_value());
  ASSERT_TRUE(store_secret(kService, "neighbour", "Test item", "not yours").ok());
  // The stored token and "neighbour" are what a text cut at its NUL would hit: "neighbour\0x"
  // would become "neighbour", whose secret could then be overwritten, read or deleted.
  const auto before = all_items();
  const std::string nul_secret = "A secret holding a NUL character cannot be stored";
  const std::string nul_name = "A keyring item's name cannot hold a NUL character";
  struct Case {
    const char* what;
    std::function<std::string()> attempt;  // the error text, or "" on success
    std::string answer;
  };
  // Generic because reading returns another result type than storing and deleting. An unexpected
  // success gives "", which matches none of the expected texts.
  const auto error_of = [](const auto& r) { return r.ok() ? std::string() : r.error(); };
  const auto command_error = [](const char* command, Json args) {
    const auto a = call(command, std::move(args));
    return a.error.value_or("");
  };
  const Case cases[] = {
      {"token with NUL inside",
       [&] {
         // The explicit lengths count the NUL: 3 + 1 + 4 = 8 here and 9 + 1 + 1 = 11 for the
         // account names below. Without them the string would already end at the NUL in the test.
         return command_error("auth_token_store", {{"token", std::string("tok\0evil", 8)}});
       },
       nul_secret},
      {"token of a NUL only",
       [&] {
         return command_error("auth_token_store", {{"token", std::string(1, '\0')}});
       },
       nul_secret},
      {"token ending in NUL",
       [&] {
         return command_error("auth_token_store", {{"token", std::string("tok\0", 4)}});
       },
       nul_secret},
      {"account with NUL, stored",
       [&] { return error_of(store_secret(kService, std::string("neighbour\0x", 11), "Test item", "mine")); },
       nul_name},
      {"account with NUL, read", [&] { return error_of(read_secret(kService, std::string("neighbour\0x", 11))); },
       nul_name},
      {"account with NUL, deleted", [&] { return error_of(delete_secret(kService, std::string("neighbour\0x", 11))); },
       nul_name},
  };
  for (const auto& c : cases) EXPECT_EQ(c.attempt(), c.answer) << c.what;

  // The list shows names but no secrets, so the two lookups after it check that the contents are
  // unchanged too.
  EXPECT_EQ(all_items(), before);
  EXPECT_EQ(lookup_elsewhere("app.tavelo.desktop", "auth-token"), "tok-before");
  EXPECT_EQ(lookup_elsewhere(kService, "neighbour"), "not yours");
  ASSERT_FALSE(call("auth_token_delete", Json::object()).error.has_value());
  ASSERT_TRUE(delete_secret(kService, "neighbour").ok());
}

// Locking cannot be undone without a prompter, so this runs in its own keyring.
TEST(KeyringLocked, ALockedKeyringIsAnErrorForReadingAndDeletingAndKeepsItsItems) {
  // Both items have to be stored before the lock is set, since the test then needs them behind it.
  ASSERT_TRUE(store_secret(kService, "locked", "Test item", "behind the lock").ok());
  ASSERT_FALSE(call("auth_token_store", {{"token", "tok-locked"}}).error.has_value());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  // The list does not take a reference of its own, so the collection is released separately, after
  // the lock call has used it.
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  // The call returns how many objects were locked; with 1 the default collection is locked without
  // a prompt having been needed.
  ASSERT_EQ(locked, 1) << (error ? error->message : "");

  // In the sorted order of all_items: "app.tavelo.desktop" comes before "app.tavelo.test".
  const std::vector<std::string> locked_items = {"app.tavelo.desktop auth-token (locked)",
                                                 "app.tavelo.test locked (locked)"};
  // Confirms that the lock took hold and that the keyring holds nothing else of the shell's,
  // before the attempts rely on it.
  ASSERT_EQ(all_items(), locked_items);

  struct Case {
    const char* what;
    std::function<std::string()> attempt;  // the error text, or "" on success
  };
  // A success gets a text of its own, so a failed comparison shows plainly that the call went
  // through.
  const auto error_of = [](const auto& r) { return r.ok() ? std::string("(success)") : r.error(); };
  const auto command_error = [](const char* command) {
    return call(command, Json::object()).error.value_or("(success)");
  };
  const Case cases[] = {
      {"read a locked item", [&] { return error_of(read_secret(kService, "locked")); }},
      {"read an item never stored", [&] { return error_of(read_secret(kService, "never-stored")); }},
      {"delete a locked item", [&] { return error_of(delete_secret(kService, "locked")); }},
      {"delete an item never stored", [&] { return error_of(delete_secret(kService, "never-stored")); }},
      {"read the account token", [&] { return command_error("auth_token_read"); }},
      {"delete the account token", [&] { return command_error("auth_token_delete"); }},
  };
  // Items never stored get the same answer: behind a lock, "none" could be mistaken for a keyring
  // without the item, so reading must not report it and deleting must not claim success.
  for (const auto& c : cases) EXPECT_EQ(c.attempt(), "The keyring is locked") << c.what;
  EXPECT_EQ(all_items(), locked_items);
}

// Runs with no reachable session bus.
TEST(KeyringWithoutBus, EveryCallAnswersTheBusError) {
  // The wording comes from the bus and can differ between systems, so the test asks for some text
  // rather than a fixed one.
  const auto read = read_secret(kService, "any");
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().empty());

  const auto stored = store_secret(kService, "any", "Test item", "do-not-show-me");
  ASSERT_FALSE(stored.ok());
  EXPECT_FALSE(stored.error().empty());
  // An error text can end up in front of a user or in a log, so it must not repeat the secret that
  // was to be stored.
  EXPECT_EQ(stored.error().find("do-not-show-me"), std::string::npos) << stored.error();

  const auto deleted = delete_secret(kService, "any");
  ASSERT_FALSE(deleted.ok());
  EXPECT_FALSE(deleted.error().empty());

  const auto a = call("auth_token_read", Json::object());
  ASSERT_TRUE(a.error.has_value());
  // The command passes the keyring's error on unchanged, without a text of its own around it.
  EXPECT_EQ(*a.error, read.error());
}

}  // namespace
