#pragma once
// The command harness's HTTP mode: a browser on this machine loads the embedded page from
// http://127.0.0.1:PORT/ and calls the commands at /ipc/<command> through the same handler and the
// same sender rule as the desktop's ipc scheme; files granted to the asset protocol are served at
// /asset/<path>. It exists so that browser tests run the real page against a real library.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"
#include "tests/support/shell_fake.hpp"

namespace tavrine::http_serve {

// A listening socket on 127.0.0.1; port 0 picks a free one.
struct Listener {
  files::Fd fd;
  uint16_t port = 0;
};
Result<Listener> listen_local(uint16_t port);

// The origin a browser reports for pages of this listener: "http://127.0.0.1:<port>".
std::string origin_of(const Listener& listener);

struct Server {
  Listener listener;
  std::string origin;
  commands::Handler* handler = nullptr;
  FakeShell* fake = nullptr;
  // Calls into the handler are made one at a time under this lock, as the desktop makes them on
  // its one main thread; the harness's own command lines take it too.
  std::mutex* main_thread = nullptr;
  // What the folder dialog answers in this mode: this folder, or null (cancelled) without one.
  std::optional<std::string> chosen_folder;

  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex connections_mutex;
  std::vector<int> open_fds;
  std::vector<std::thread> connections;
  // Connections whose thread has served its request, joined when the next one comes in, so that a
  // long session of one-request connections does not keep a thread for each.
  std::vector<std::thread::id> finished;
};

// Serves until `stop`. The handler must accept `origin_of(listener)` among its page origins.
// `chosen_folder` is what every "choose_folder" call answers (none: as if cancelled).
std::unique_ptr<Server> start(Listener listener, commands::Handler& handler, FakeShell& fake, std::mutex& main_thread,
                              std::optional<std::string> chosen_folder = std::nullopt);
void stop(Server& server);

}  // namespace tavrine::http_serve
