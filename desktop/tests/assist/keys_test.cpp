/*
 * Checks how the assistant stores, reports, refuses and deletes provider keys, against a real
 * keyring instead of a fake one. The first tests go through the command layer or call the assist
 * functions directly, and secret-tool serves as an independent witness of what was stored. The
 * later ones make the keyring fail, by a lock or a bus error, and expect that failure to be the
 * answer. Where a provider could be contacted, a fake one shows that no request went out. Tests in
 * one suite may share a keyring, so they remove the items they add.
 */
#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <functional>

#include "../command_call.h"
#include "assist_test.h"

namespace {

using platform::Json;
namespace assist = tavelo::assist;

// What another program reading the keyring finds for the assistant's account.
std::optional<std::string> stored_elsewhere(const std::string& account) {
  // The account, written as workspace:provider, goes into a shell command inside single quotes, so
  // it must not contain a single quote itself.
  const std::string command = "secret-tool lookup service app.tavelo.assist account '" + account + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  // The output is kept byte for byte, so whitespace left around a stored key would fail the
  // comparison.
  std::string out;
  std::array<char, 256> buffer;
  while (const size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // A failed lookup gives nullopt, which keeps "no such item" apart from an item with an empty
  // secret.
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

CommandAnswer call(const std::string& command, Json args) { return call_command(command, std::move(args)); }

Json value_of(const CommandAnswer& a) {
  // The streamed *a.error is evaluated only when the expectation fails, which is exactly when
  // there is an error to read.
  EXPECT_FALSE(a.error) << *a.error;
  // The placeholder makes a missing answer differ from a JSON null, which is what a successful set
  // or delete returns.
  return a.value.value_or(Json("(no answer)"));
}

TEST(AssistKeys, KeysLiveInTheKeyringPerWorkspaceAndProviderAndNeverComeBack) {
  EXPECT_EQ(value_of(call("assist_has_key", {{"workspaceId", "local"}, {"provider", "openai"}})), Json(false));
  // The key is trimmed at both ends before it is stored: "  sk-1 \n" is found below as "sk-1".
  EXPECT_EQ(value_of(call("assist_set_key", {{"workspaceId", "local"}, {"provider", "openai"}, {"key", "  sk-1 \n"}})),
            Json(nullptr));
  EXPECT_EQ(stored_elsewhere("local:openai"), "sk-1");
  // The same provider in another workspace, and another provider in the same workspace, must both
  // stay without a key.
  EXPECT_EQ(stored_elsewhere("other:openai"), std::nullopt);
  EXPECT_EQ(stored_elsewhere("local:anthropic"), std::nullopt);
  const auto has = call("assist_has_key", {{"workspaceId", "local"}, {"provider", "openai"}});
  EXPECT_EQ(value_of(has), Json(true));
  EXPECT_EQ(value_of(call("assist_has_key", {{"workspaceId", "other"}, {"provider", "openai"}})), Json(false));

  // Replacing, then any provider text makes its own item.
  value_of(call("assist_set_key", {{"workspaceId", "local"}, {"provider", "openai"}, {"key", "sk-2"}}));
  // "my-own" is no built-in name here, just text that becomes part of the account.
  value_of(call("assist_set_key", {{"workspaceId", "local"}, {"provider", "my-own"}, {"key", "k"}}));
  EXPECT_EQ(stored_elsewhere("local:openai"), "sk-2");
  EXPECT_EQ(stored_elsewhere("local:my-own"), "k");

  EXPECT_EQ(value_of(call("assist_delete_key", {{"workspaceId", "local"}, {"provider", "openai"}})), Json(nullptr));
  EXPECT_EQ(value_of(call("assist_has_key", {{"workspaceId", "local"}, {"provider", "openai"}})), Json(false));
  // Deleting one provider's key must leave its neighbour in the same workspace alone.
  EXPECT_EQ(stored_elsewhere("local:my-own"), "k");
  // Deleting what is not there, and a blank key, both succeed and leave nothing.
  EXPECT_EQ(value_of(call("assist_delete_key", {{"workspaceId", "local"}, {"provider", "openai"}})), Json(nullptr));
  EXPECT_EQ(value_of(call("assist_set_key", {{"workspaceId", "local"}, {"provider", "openai"}, {"key", " \t "}})),
            Json(nullptr));
  // Here "k" is still stored, so this shows that an empty key removes an existing item and does
  // not merely skip the write.
  EXPECT_EQ(value_of(call("assist_set_key", {{"workspaceId", "local"}, {"provider", "my-own"}, {"key", ""}})),
            Json(nullptr));
  EXPECT_EQ(stored_elsewhere("local:my-own"), std::nullopt);
}

TEST(AssistKeys, ModelListsWithoutABaseUrlRunWithNone) {
  // The first has a null base URL, the second leaves it out and carries an unknown member. Both
  // must get as far as the command's own message instead of failing on their arguments.
  for (const Json& args : {Json{{"workspaceId", "w"}, {"provider", "compatible"}, {"baseUrl", nullptr}},
                           Json{{"workspaceId", "w"}, {"provider", "compatible"}, {"extra", 1}}}) {
    const auto a = call("assist_list_models", args);
    EXPECT_EQ(a.error, "Enter the base URL of the OpenAI-compatible server in Settings → Assist.") << args;
  }
}

TEST(AssistKeys, KeysThatWouldBreakAHeaderAreRefused) {
  // A good key goes in first, so that the lookup after the loop can show that no refused key
  // replaced or removed it.
  value_of(call("assist_set_key", {{"workspaceId", "local"}, {"provider", "anthropic"}, {"key", "good"}}));
  // The explicit length 4 keeps the NUL inside the string, which would otherwise end at "sk". Each
  // control character has text on both sides, so trimming the ends cannot remove it.
  for (const std::string& key : {std::string("sk\r\nX-Evil: 1"), std::string("sk\nx"), std::string("sk\0x", 4),
                                 std::string("sk\x7fx"), std::string("a\tb")}) {
    const auto a = call("assist_set_key", {{"workspaceId", "local"}, {"provider", "anthropic"}, {"key", key}});
    // Must be an ASSERT, since the next lines dereference the error.
    ASSERT_TRUE(a.error) << key;
    EXPECT_EQ(*a.error, assist::kKeyWithControlCharacter);
    // The message must not repeat the key, as an error may be shown to the user.
    EXPECT_EQ(a.error->find(key), std::string::npos);
  }
  EXPECT_EQ(stored_elsewhere("local:anthropic"), "good");
  value_of(call("assist_delete_key", {{"workspaceId", "local"}, {"provider", "anthropic"}}));
}

TEST(AssistKeys, AKeyPutIntoTheKeyringByAnotherProgramWithALineBreakIsNeverSent) {
  FakeProvider fake({answer(200, R"({"data":[]})")});
  OfficialAt official(fake);
  // Writes the item with secret-tool, past the check in set_key, so only a check at reading time
  // can catch it. The shell's printf turns the doubled escapes into a real CR and LF.
  ASSERT_EQ(system("printf 'sk\\r\\nX-Evil: 1' | secret-tool store --label=t service app.tavelo.assist account "
                   "local:openai xdg:schema app.tavelo.desktop.Secret"),
            0);
  const auto a = assist::list_models_command("local", "openai", std::nullopt);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), assist::kKeyWithControlCharacter);
  // A chat reads its key while it connects: the request must still not go out.
  tavelo::AssistState state;
  PageEnd page;
  const auto c = assist::chat_command(state, {"r", "local", "openai", std::nullopt, "m", "", {{"user", "Hi"}}, {}},
                                      page.channel());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), assist::kKeyWithControlCharacter);
  // The fake records a request only after a complete head, so a bare connection from the chat is
  // allowed and does not count.
  EXPECT_TRUE(fake.requests().empty());
  ASSERT_TRUE(assist::delete_key("local", "openai").ok());
}

// Locking cannot be undone without a prompter, so this runs in its own keyring.
TEST(AssistKeyringLocked, EveryKeyCommandAndEveryProviderAnswersTheLock) {
  // The key is stored while the keyring is still open, so the attempts below fail on the lock and
  // not for want of an item.
  ASSERT_TRUE(assist::set_key("local", "openai", "sk-locked").ok());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  // The list only borrows the collection: g_list_free releases the nodes, and the collection needs
  // its own unref.
  GList* objects = g_list_append(nullptr, collection);
  // Returns how many objects were locked, so 1 proves that the default collection really is.
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  FakeProvider fake({});
  OfficialAt official(fake);
  tavelo::AssistState state;
  // Each chat gets a fresh page end, while all of them share one state, so a failed chat must not
  // spoil the next.
  const auto chat_to = [&](const std::string& provider, const std::optional<std::string>& base) {
    PageEnd page;
    return assist::chat_command(state, {"r", "local", provider, base, "m", "", {{"user", "Hi"}}, {}}, page.channel());
  };

  // Wrapped in functions so that nothing runs before the loop. A provider without a key and a
  // blank key are included because neither may turn the lock into "false" or a quiet success.
  const std::vector<std::function<platform::Result<Json>()>> attempts = {
      [] { return assist::has_key_command("local", "openai"); },
      [] { return assist::has_key_command("local", "never"); },
      [] { return assist::delete_key_command("local", "openai"); },
      [] { return assist::set_key_command("local", "openai", " "); },
      [] { return assist::list_models_command("local", "openai", std::nullopt); },
      // Its key is optional, but a locked keyring is still no "no key".
      [] { return assist::list_models_command("local", "compatible", "http://127.0.0.1:9/v1"); },
      // A chat connects while it reads the key; the keyring's answer still comes first, whether
      // the server was there (and got no request) or not.
      [&] { return chat_to("openai", std::nullopt); },
      [&] { return chat_to("compatible", fake.base()); },
      [&] { return chat_to("compatible", std::string("http://127.0.0.1:9")); },
  };
  // The index in the messages tells which attempt failed, as the functions have no names.
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const auto r = attempts[i]();
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error(), "The keyring is locked") << i;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(AssistKeyringWithoutBus, KeyCommandsAndProvidersAnswerTheBusError) {
  const auto has = assist::has_key_command("local", "openai");
  ASSERT_FALSE(has.ok());
  // The wording of the bus error is left open. This first error becomes the reference that the
  // model list and the chat must match.
  EXPECT_FALSE(has.error().empty());
  const auto set = assist::set_key_command("local", "openai", "sk-do-not-show");
  ASSERT_FALSE(set.ok());
  // Only the absence of the key is checked here, since the text of a failed store may differ from
  // that of a failed lookup.
  EXPECT_EQ(set.error().find("sk-do-not-show"), std::string::npos);
  const auto models = assist::list_models_command("local", "compatible", "http://127.0.0.1:9");
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error(), has.error());
  // Nothing listens there either: the keyring's failure is still the answer, not the connection's.
  tavelo::AssistState state;
  PageEnd page;
  const auto chat = assist::chat_command(
      state, {"r", "local", "compatible", "http://127.0.0.1:9", "m", "", {{"user", "Hi"}}, {}}, page.channel());
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.error(), has.error());
}

}  // namespace
