#pragma once
// System notifications on a thread of their own. Showing one is a synchronous call to the
// notification server over the session bus, which may take long or time out; posting only
// queues, so no caller (the main thread, a holder of the database lock) ever waits for it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavrine::notifier {

struct Note {
  std::string title;
  std::string body;
};

// Shows one notification; runs on the notifier thread only.
using Show = std::function<void(const Note& note)>;

struct Notifier {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Note> queue;
  bool stopping = false;
  Show show;
  std::thread thread;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Stops the thread after the notification being shown, if any; notes still queued are dropped,
  // so the end of the process never waits on the notification server.
  ~Notifier();
};

// Starts the notifier thread with `show`, or with libnotify under the application name when
// `show` is empty. Fails only when the thread cannot start (an empty pointer then).
std::unique_ptr<Notifier> start(std::string application_name, Show show = {});

// Queues a notification; never blocks on the server.
void post(Notifier& n, std::string_view title, std::string_view body);

// The body as the server should get it: escaped when the server reads markup in bodies, so a
// file name like "<b>" shows as written.
std::string body_text(std::string_view text, bool server_reads_markup);

}  // namespace tavrine::notifier
