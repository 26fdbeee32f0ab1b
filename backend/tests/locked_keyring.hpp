// The locked keyring of the secret-store tests: a watch on gnome-keyring's
// prompter (the user who would type the password) and the lock of the
// default collection. For a test's own private D-Bus session only.
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>

namespace velnor::test {

// Owns the names under which gnome-keyring looks for its prompter and counts the
// calls it receives: any call means the keyring tried to prompt the user. A
// silent watch swallows the calls, like a prompt the user never answers;
// otherwise they are refused at once (no such object).
class PromptWatch {
 public:
  explicit PromptWatch(bool silent = false) : silent_(silent) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    g_dbus_connection_add_filter(bus_, &PromptWatch::filter, this, nullptr);
    for (const char* name :
         {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"}) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        owned_ += 1;
        g_variant_unref(reply);
      }
    }
  }
  bool ready() const { return owned_ == 2; }
  int calls() const { return calls_.load(); }
  void reset() { calls_ = 0; }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    auto* watch = static_cast<PromptWatch*>(self);
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      ++watch->calls_;
      if (watch->silent_) {
        g_object_unref(message);
        return nullptr;
      }
    }
    return message;
  }
  bool silent_ = false;
  GDBusConnection* bus_ = nullptr;
  int owned_ = 0;
  std::atomic<int> calls_{0};
};

inline bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  if (!collection) return false;
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  const bool ok = locked == 1 && secret_collection_get_locked(collection);
  g_object_unref(collection);
  g_object_unref(service);
  return ok;
}

}  // namespace velnor::test
