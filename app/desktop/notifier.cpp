// The notifier thread and its libnotify backend.
#include "app/desktop/notifier.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include <system_error>

namespace tavrine::notifier {

namespace {

// Separates posting from showing: posting appends to a queue under a mutex and signals, while one
// thread takes notes off in order and shows them with the mutex released. The built-in way of
// showing goes through libnotify and escapes bodies according to the capabilities the server
// reports. Destruction raises a flag under the same mutex and joins the thread.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

Show libnotify_show(std::string application_name) {
  // The server's capabilities are asked once, on the first notification, on this thread.
  return [name = std::move(application_name), asked = false, markup = false](const Note& note) mutable {
    // A failed initialisation drops this note only; the next one tries again.
    if (!notify_is_initted() && !notify_init(name.c_str())) return;
    if (!asked) {
      markup = server_reads_markup();
      asked = true;
    }
    std::string body = body_text(note.body, markup);
    NotifyNotification* n = notify_notification_new(note.title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) asked = false;  // a new server may have other capabilities
    g_clear_error(&error);
    g_object_unref(n);
  };
}

void run(Notifier& n) {
  std::unique_lock lock(n.mutex);
  while (true) {
    // The condition is tested under the lock before sleeping, so a note posted before the thread
    // gets here is not missed.
    n.wake.wait(lock, [&] { return n.stopping || !n.queue.empty(); });
    if (n.stopping) return;
    // Moved out before unlocking, because callers may change the queue while this note is being
    // shown.
    Note note = std::move(n.queue.front());
    n.queue.pop_front();
    lock.unlock();
    n.show(note);
    lock.lock();
  }
}

}  // namespace

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

std::unique_ptr<Notifier> start(std::string application_name, Show show) {
  auto n = std::make_unique<Notifier>();
  // Set before the thread starts, since the thread reads it without the lock.
  n->show = show ? std::move(show) : libnotify_show(std::move(application_name));
  try {
    // The raw pointer stays valid for the thread because the destructor joins it before the
    // members go.
    n->thread = std::thread([raw = n.get()] { run(*raw); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return n;
}

void post(Notifier& n, std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(n.mutex);
    n.queue.push_back(Note{std::string(title), std::string(body)});
  }
  n.wake.notify_one();
}

std::string body_text(std::string_view text, bool server_reads_markup) {
  if (!server_reads_markup) return std::string(text);
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace tavrine::notifier
