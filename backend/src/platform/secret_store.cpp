#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace velnor::secret_store {
namespace {

// Items are found by their two attributes alone, whatever schema name another
// tool stored them under.
const SecretSchema kSchema = {
    "app.velnor.desktop.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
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
    nullptr,
};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

Error from_gerror(GError* raw, const char* what) {
  ErrorPtr error(raw);
  std::string text = std::string(what) + ": ";
  text += error ? error->message : "unknown failure";
  return fail(std::move(text));
}

std::string value_text(SecretValue* value) {
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  return std::string(data, length);
}

}  // namespace

Status store(std::string_view service, std::string_view account, std::string_view label,
             std::string_view secret) {
  const std::string service_text(service), account_text(account), label_text(label);
  // Stored as bytes with an explicit length, so the secret comes back exactly.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, label_text.c_str(), value.get(), nullptr, &error,
      "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
  if (!stored || error) return from_gerror(error, "could not store the secret");
  return {};
}

Lookup lookup(std::string_view service, std::string_view account) {
  const std::string service_text(service), account_text(account);
  GError* error = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service",
                                                    service_text.c_str(), "account",
                                                    account_text.c_str(), nullptr));
  if (error) {
    g_error_free(error);
    return {LookupState::kUnavailable, {}};
  }
  if (value) return {LookupState::kFound, value_text(value.get())};
  // A dismissed unlock prompt also ends in "nothing found"; tell the two apart.
  return lookup_without_prompt(service, account);
}

Lookup lookup_without_prompt(std::string_view service, std::string_view account) {
  const std::string service_text(service), account_text(account);
  GError* error = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> secrets(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!secrets || error) {
    if (error) g_error_free(error);
    return {LookupState::kUnavailable, {}};
  }
  std::unique_ptr<GHashTable, TableUnref> attributes(secret_attributes_build(
      &kSchema, "service", service_text.c_str(), "account", account_text.c_str(), nullptr));
  // No SECRET_SEARCH_UNLOCK: locked items are returned as they are, without a prompt,
  // and only the secrets of unlocked items are loaded.
  GList* items = secret_service_search_sync(
      secrets.get(), &kSchema, attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  if (error) {
    g_error_free(error);
    g_list_free_full(items, g_object_unref);
    return {LookupState::kUnavailable, {}};
  }
  Lookup result{items ? LookupState::kLocked : LookupState::kMissing, {}};
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) continue;
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    result = {LookupState::kFound, value_text(value.get())};
    break;
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

Status remove(std::string_view service, std::string_view account) {
  const std::string service_text(service), account_text(account);
  GError* error = nullptr;
  const gboolean deleted =
      secret_password_clear_sync(&kSchema, nullptr, &error, "service", service_text.c_str(),
                                 "account", account_text.c_str(), nullptr);
  if (error) return from_gerror(error, "could not delete the secret");
  if (deleted) return {};
  // FALSE without an error means either that nothing matched, which is what
  // deleting wants, or that the matching items stayed locked (an unlock prompt was
  // dismissed or could not be shown): then the secret is still there.
  const LookupState left = lookup_without_prompt(service, account).state;
  if (left == LookupState::kMissing) return {};
  return fail("could not delete the secret: the keyring is locked or unavailable");
}

}  // namespace velnor::secret_store
