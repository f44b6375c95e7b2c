/*
 * Computes the object path of a portal request's answer and asks the bus daemon who owns a name.
 */
#include "app/desktop/portal.hpp"

namespace tavrine::portal {

// For a connection named ":1.42" and the token "t1" the path ends in "/request/1_42/t1".
std::string request_path(GDBusConnection* bus, std::string_view token) {
  // The caller's unique name without its leading ':', its dots made underscores.
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPath) + "/request/" + sender + "/" + std::string(token);
}

std::string name_owner(GDBusConnection* bus, const char* name, int timeout_ms) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!reply) return {};
  const gchar* owner = nullptr;
  // "&s" points into the reply, so the name is copied before the reply is released.
  g_variant_get(reply, "(&s)", &owner);
  std::string out(owner ? owner : "");
  g_variant_unref(reply);
  return out;
}

}  // namespace tavrine::portal
