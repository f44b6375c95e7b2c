// A screenshot through org.freedesktop.portal.Screenshot, on a main context of the calling thread.
#include "app/desktop/capture_portal.hpp"

#include <gio/gio.h>

#include <atomic>
#include <vector>

#include "app/desktop/portal.hpp"

namespace tavrine::capture_portal {

namespace {

// One Response heard on the request's path, with who sent it.
struct Answer {
  std::string sender;
  guint32 code = 2;
  std::string uri;
};

struct Waiting {
  GMainLoop* loop = nullptr;
  std::vector<Answer> answers;
  std::string owner;  // the portal's unique name, once known; only its answer counts
  const Answer* taken() const {
    for (const Answer& a : answers)
      if (!owner.empty() && a.sender == owner) return &a;
    return nullptr;
  }
};

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  Answer a;
  a.sender = sender ? sender : "";
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &a.code, &results);
  const gchar* uri = nullptr;
  if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) a.uri = uri;
  if (results) g_variant_unref(results);
  w->answers.push_back(std::move(a));
  if (w->taken()) g_main_loop_quit(w->loop);
}

gboolean on_timeout(gpointer data) {
  g_main_loop_quit(static_cast<Waiting*>(data)->loop);
  return G_SOURCE_REMOVE;
}

Shot refused(std::string reason) { return Shot{Outcome::Refused, {}, std::move(reason)}; }

}  // namespace

std::optional<std::string> local_path(const std::string& uri) {
  if (!uri.starts_with("file://")) return std::nullopt;
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (!path) return std::nullopt;
  std::string out(path);
  g_free(path);
  return out;
}

Shot take(bool interactive, std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Waiting waiting;
  waiting.loop = g_main_loop_new(context, FALSE);
  Shot shot;

  GError* error = nullptr;
  // A connection of its own: its signals are dispatched on this thread's context.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = address
                             ? g_dbus_connection_new_for_address_sync(
                                   address,
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &error)
                             : nullptr;
  g_free(address);
  if (!bus) {
    shot = refused(std::string("the session bus is not reachable: ") + (error ? error->message : "unknown error"));
  } else {
    static std::atomic<unsigned> serial{0};
    std::string token = "tavrine_capture" + std::to_string(++serial);
    std::string request = portal::request_path(bus, token);
    // Subscribed before the call: a fast portal may answer before the call itself returns.
    guint sub = g_dbus_connection_signal_subscribe(bus, portal::kName, "org.freedesktop.portal.Request", "Response",
                                                   request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
                                                   on_response, &waiting, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portal::kName, portal::kPath, "org.freedesktop.portal.Screenshot", "Screenshot",
        g_variant_new("(s@a{sv})", "", g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(limit.count()), nullptr, &error);
    if (!reply) {
      shot = refused(error ? error->message : "the desktop did not answer");
    } else {
      g_variant_unref(reply);
      // The portal runs now (the call started it if need be). Any client may send a signal to us:
      // the file named in an answer is read and deleted, so only the portal's own answer counts.
      waiting.owner = portal::name_owner(bus, portal::kName);
      GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
      g_source_set_callback(timer, on_timeout, &waiting, nullptr);
      g_source_attach(timer, context);
      if (!waiting.taken()) g_main_loop_run(waiting.loop);
      g_source_destroy(timer);
      g_source_unref(timer);
      const Answer* answer = waiting.taken();
      if (!answer) {
        shot = refused("the desktop did not answer in time");
      } else if (answer->code == 1) {
        shot = Shot{Outcome::Cancelled, {}, {}};
      } else if (answer->code != 0) {
        shot = refused("the desktop refused the screenshot");
      } else if (auto path = local_path(answer->uri)) {
        shot = Shot{Outcome::Taken, *path, {}};
      } else {
        shot = refused("the desktop answered without a local file");
      }
    }
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_clear_error(&error);
  g_main_loop_unref(waiting.loop);
  // Signals already queued for this context are dropped with it.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return shot;
}

}  // namespace tavrine::capture_portal
