#include "lib/keyring.h"

#include <libsecret/secret.h>

#include <initializer_list>

namespace tavelo {
namespace {

using platform::Error;
using platform::Result;

const SecretSchema* schema() {
  static const SecretSchema s = {"app.tavelo.desktop.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes the GError's message as the answer and frees it.
Error error_from(GError* error) {
  Error e{error->message};
  g_error_free(error);
  return e;
}

// Whether the default collection is locked; no default collection counts as
// unlocked, since then there is simply nothing stored.
Result<bool> default_collection_locked() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return error_from(error);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (error) return error_from(error);
  if (!collection) return false;
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked;
}

// A locked keyring hides its items from lookups and removals alike, so an
// empty answer from either means nothing until the lock is ruled out.
Result<void> refuse_when_locked() {
  auto locked = default_collection_locked();
  if (!locked) return Error{locked.error()};
  if (locked.value()) return Error{"The keyring is locked"};
  return {};
}

// The keyring takes C strings: a NUL would cut a name or a secret short, and
// a cut name is another item.
bool holds_nul(std::initializer_list<const std::string*> texts) {
  for (const auto* t : texts) {
    if (t->find('\0') != std::string::npos) return true;
  }
  return false;
}

constexpr const char* kNulInName = "A keyring item's name cannot hold a NUL character";

}  // namespace

Result<std::optional<std::string>> read_secret(const std::string& service, const std::string& account) {
  if (holds_nul({&service, &account})) return Error{kNulInName};
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  if (error) return error_from(error);
  if (secret) {
    std::optional<std::string> value(secret);
    secret_password_free(secret);
    return value;
  }
  if (auto unlocked = refuse_when_locked(); !unlocked) return Error{unlocked.error()};
  return std::optional<std::string>();
}

Result<void> store_secret(const std::string& service, const std::string& account, const std::string& label,
                          const std::string& secret) {
  if (holds_nul({&service, &account, &label})) return Error{kNulInName};
  if (holds_nul({&secret})) return Error{"A secret holding a NUL character cannot be stored"};
  GError* error = nullptr;
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                             "service", service.c_str(), "account", account.c_str(), nullptr);
  if (error) return error_from(error);
  return {};
}

Result<void> delete_secret(const std::string& service, const std::string& account) {
  if (holds_nul({&service, &account})) return Error{kNulInName};
  GError* error = nullptr;
  // FALSE without an error means nothing was removed: there was nothing, or it is behind the lock.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) return error_from(error);
  return refuse_when_locked();
}

}  // namespace tavelo
