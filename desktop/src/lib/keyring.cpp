#include "lib/keyring.h"

#include <libsecret/secret.h>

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

}  // namespace

Result<std::optional<std::string>> read_secret(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  if (error) return error_from(error);
  if (secret) {
    std::optional<std::string> value(secret);
    secret_password_free(secret);
    return value;
  }
  auto locked = default_collection_locked();
  if (!locked) return Error{locked.error()};
  if (locked.value()) return Error{"The keyring is locked"};
  return std::optional<std::string>();
}

Result<void> store_secret(const std::string& service, const std::string& account, const std::string& label,
                          const std::string& secret) {
  GError* error = nullptr;
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                             "service", service.c_str(), "account", account.c_str(), nullptr);
  if (error) return error_from(error);
  return {};
}

Result<void> delete_secret(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove, which is what was asked.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) return error_from(error);
  return {};
}

}  // namespace tavelo
