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

// Async keyring calls waited for on a main context of the calling thread's
// own, so that several can be in flight at once from any thread.
class Calls {
 public:
  Calls() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Calls() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  void started() { ++pending_; }
  void answered() { --pending_; }
  void wait() {
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
  }

 private:
  GMainContext* context_;
  int pending_ = 0;
};

// The Secret Service answers for the default collection under a fixed object
// path too, so its Locked property takes one call where resolving the alias
// and building a collection proxy takes three.
constexpr const char* kDefaultCollectionPath = "/org/freedesktop/secrets/aliases/default";

// The default collection's Locked property; nullopt when the fixed path gave
// no answer (a keyring without it, no default collection) and the alias has
// to be asked.
struct LockAnswer {
  Calls* calls;
  std::optional<bool> locked;
};

void on_locked(GObject* connection, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<LockAnswer*>(data);
  answer->calls->answered();
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
  if (!reply) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) answer->locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void ask_locked(SecretService* service, LockAnswer& answer) {
  answer.calls->started();
  g_dbus_connection_call(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)),
                         g_dbus_proxy_get_name(G_DBUS_PROXY(service)), kDefaultCollectionPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_locked, &answer);
}

// Whether the default collection is locked; no default collection counts as
// unlocked, since then there is simply nothing stored.
Result<bool> default_collection_locked(SecretService* service, const LockAnswer& asked) {
  if (asked.locked) return *asked.locked;
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) return error_from(error);
  if (!collection) return false;
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked;
}

// A locked keyring hides its items from lookups and removals alike, so an
// empty answer from either means nothing until the lock is ruled out.
Result<void> refuse_when_locked(SecretService* service, const LockAnswer& asked) {
  auto locked = default_collection_locked(service, asked);
  if (!locked) return Error{locked.error()};
  if (locked.value()) return Error{"The keyring is locked"};
  return {};
}

// The library keeps one service connection (and its session) for the process.
Result<SecretService*> secret_service(SecretServiceFlags flags) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(flags, nullptr, &error);
  if (!service) return error_from(error);
  return service;
}

Result<void> refuse_when_locked() {
  auto keyring = secret_service(SECRET_SERVICE_NONE);
  if (!keyring) return Error{keyring.error()};
  LockAnswer lock;
  {
    Calls calls;
    lock.calls = &calls;
    ask_locked(keyring.value(), lock);
    calls.wait();
  }
  auto unlocked = refuse_when_locked(keyring.value(), lock);
  g_object_unref(keyring.value());
  return unlocked;
}

struct SecretAnswer {
  Calls* calls;
  SecretValue* value = nullptr;
  GError* error = nullptr;
};

void on_secret(GObject* service, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<SecretAnswer*>(data);
  answer->calls->answered();
  answer->value = secret_service_lookup_finish(SECRET_SERVICE(service), result, &answer->error);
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
  auto keyring = secret_service(SECRET_SERVICE_OPEN_SESSION);
  if (!keyring) return Error{keyring.error()};
  SecretService* s = keyring.value();
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  SecretAnswer secret;
  LockAnswer lock;
  {
    // The lock is asked beside the lookup: an empty lookup means nothing
    // until it is ruled out, and asking only then would add a round trip to
    // every chat without a key.
    Calls calls;
    secret.calls = &calls;
    lock.calls = &calls;
    calls.started();
    secret_service_lookup(s, schema(), attributes, nullptr, on_secret, &secret);
    ask_locked(s, lock);
    calls.wait();
  }
  g_hash_table_unref(attributes);
  Result<std::optional<std::string>> out = std::optional<std::string>();
  if (secret.error) {
    out = error_from(secret.error);
  } else if (const gchar* text = secret.value ? secret_value_get_text(secret.value) : nullptr) {
    out = std::optional<std::string>(text);
  } else if (auto unlocked = refuse_when_locked(s, lock); !unlocked) {
    out = Error{unlocked.error()};
  }
  if (secret.value) secret_value_unref(secret.value);
  g_object_unref(s);
  return out;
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
