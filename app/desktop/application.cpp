// The desktop application: start-up and setup, window and run events, the exit handler.
#include "app/desktop/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "app/commands/dispatch.hpp"
#include "app/desktop/entry.hpp"
#include "app/desktop/gtk_shell.hpp"
#include "app/desktop/theme.hpp"
#include "app/runtime/engine.hpp"
#include "app/runtime/loop.hpp"
#include "engine/db.hpp"
#include "engine/files.hpp"
#include "engine/vectors.hpp"

namespace tavrine::desktop {

namespace {

constexpr int kStartFailed = 1;
// How long the exit waits for an idle background loop to notice `stopping`, so the library is
// closed cleanly; a loop in the middle of a job is not waited for.
constexpr auto kLoopGrace = std::chrono::milliseconds(500);

struct App {
  context::Context context;
  GtkApplication* gtk = nullptr;
  std::unique_ptr<Desktop> desktop;
  Shell shell;
  std::unique_ptr<commands::Handler> handler;
  std::shared_ptr<Engine> engine;

  std::shared_ptr<loop::Wake> wake;
  std::thread loop_thread;
  std::future<void> loop_ended;

  bool failed = false;
};

// ---- seams of the parts that come with later work ----

// Start-up steps 7 to 10: the quick-search and capture shortcuts, the tray and the deep-link
// listener. Until they exist, start-up goes on without them and the status keeps no shortcut note.
void install_integrations(App&, Engine&, const Settings&) {}

// The background update task; none yet.
void start_update_task(App&, const std::shared_ptr<Engine>&) {}

// Installs an update downloaded and verified earlier when automatic updates are on; none yet.
void install_ready_update(App&) {}

// `tavrine:` addresses given to this instance or forwarded by a second launch; handled once deep
// links exist.
void handle_deep_links(App&, const std::vector<std::string>&) {}

// ---- start-up ----

void report(const Error& e) { std::fprintf(stderr, "Tavrine could not start: %s\n", err_text(e).c_str()); }

Result<void> start_loop(App& app, std::shared_ptr<Engine> engine) {
  loop::Options options;
  options.emit = [shell = app.shell](std::string_view name, std::string payload) { (void)shell.emit(name, payload); };
  app.wake = std::make_shared<loop::Wake>();
  std::promise<void> ended;
  app.loop_ended = ended.get_future();
  try {
    app.loop_thread = std::thread([engine = std::move(engine), options = std::move(options), wake = app.wake,
                                   ended = std::move(ended)]() mutable {
      loop::run(std::move(engine), std::move(options), std::move(wake));
      ended.set_value();
    });
  } catch (const std::system_error& e) {
    return fail(wrap(Error{e.what(), {}}, "Unable to start the background loop"));
  }
  return {};
}

// The setup handler, in start-up order; the first failure ends start-up. The data folder exists
// already: the windows keep their pages' storage in it.
Result<void> setup(App& app) {
  const std::string& root = app.desktop->data_folder;
  Database db = TRY(Database::open(root));
  Settings settings = TRY(db.settings());
  theme::apply(settings.theme);
  Vectors vectors = TRY(Vectors::open(files::join(root, "embeddings.bin")));
  std::shared_ptr<Engine> engine = Engine::build(root, std::move(db), std::move(vectors));
  install_integrations(app, *engine, settings);
  (void)engine->database.lock()->retry_failed();  // a failure leaves the jobs failed, nothing more
  commands::manage(*app.handler, engine);
  app.engine = engine;
  start_update_task(app, engine);
  TRY(start_loop(app, engine));
  return {};
}

gboolean on_signal(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

// The application data folder, private to the user; made before the windows, whose pages keep
// their storage in it.
Result<std::string> make_data_folder(const context::Context& context) {
  std::string root = TRY(context::data_folder(context.identifier, ocr::process_env()));
  TRY_CTX("Unable to create the application data folder " + root, files::create_dirs(root, 0700));
  return root;
}

void on_startup(GApplication* gapp, gpointer data) {
  App& app = *static_cast<App*>(data);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_signal, gapp);
  auto folder = make_data_folder(app.context);
  if (!folder) {
    report(folder.error());
    app.failed = true;
    return g_application_quit(gapp);
  }
  app.desktop = create(app.context, *std::move(folder), app.gtk);
  app.shell = make_shell(*app.desktop);
  app.handler = std::make_unique<commands::Handler>(app.shell);
  app.desktop->handler = app.handler.get();

  // The windows exist before setup runs; the visible ones are shown once it has succeeded, so a
  // start-up that fails (a library open in another process) never flashes a window.
  for (context::WindowDefinition def : app.context.windows) {
    def.visibility = context::Visibility::Hidden;
    if (auto made = create_window(*app.desktop, def); !made) {
      report(made.error());
      app.failed = true;
      return g_application_quit(gapp);
    }
  }
  if (auto ready = setup(app); !ready) {
    report(ready.error());
    app.failed = true;
    return g_application_quit(gapp);
  }
  for (const auto& def : app.context.windows)
    if (def.visibility == context::Visibility::Shown) (void)show_window(*app.desktop, def.label);
}

// A launch without addresses, here or forwarded from a second launch: show the library window.
void on_activate(GApplication*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.failed || !app.desktop) return;
  (void)show_window(*app.desktop, "main");
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.failed || !app.desktop) return;
  std::vector<std::string> addresses;
  for (gint k = 0; k < count; ++k) {
    char* uri = g_file_get_uri(files[k]);
    if (uri) addresses.emplace_back(uri);
    g_free(uri);
  }
  handle_deep_links(app, addresses);
}

// The exit handler: runs once when the event loop has ended, whatever ended it.
void on_shutdown(GApplication*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.desktop) store_clipboard(*app.desktop);
  if (!app.engine) return;
  install_ready_update(app);
  app.engine->stopping.store(true);
  // Only free slots are emptied, one after the other: a worker in the middle of a request is
  // left to end when its input closes with this process.
  try_empty_slot(app.engine->index_slot);
  try_empty_slot(app.engine->query_slot);
  if (app.wake) {
    {
      std::lock_guard lock(app.wake->mutex);
      app.wake->stop = true;
    }
    app.wake->cv.notify_all();
  }
}

bool commands_idle(commands::Handler& handler) {
  std::lock_guard lock(handler.flight_mutex);
  return handler.in_flight == 0;
}

// Ends the process: cleanly when the background loop and every command have finished, else at
// once, without waiting for work that cannot be interrupted.
int finish(App& app, int status) {
  bool loop_ended = !app.loop_thread.joinable() || app.loop_ended.wait_for(kLoopGrace) == std::future_status::ready;
  if (loop_ended && (!app.handler || commands_idle(*app.handler))) {
    if (app.loop_thread.joinable()) app.loop_thread.join();
    if (app.desktop) app.desktop->handler = nullptr;
    app.handler.reset();
    app.engine.reset();
    return status;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int run_application(context::Context context, std::span<const std::string_view> args) {
  // Global shortcuts and window placement need X11; on a Wayland session GTK uses XWayland.
  gdk_set_allowed_backends("x11");
  // The user's locale, quietly falling back to C when it is not installed; numbers read and
  // written by libraries stay in the C form.
  gtk_disable_setlocale();
  if (!std::setlocale(LC_ALL, "")) std::setlocale(LC_ALL, "C");
  std::setlocale(LC_NUMERIC, "C");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Tavrine needs a graphical session: no display found.\n", stderr);
    return kStartFailed;
  }

  App app;
  app.context = std::move(context);
  app.gtk = gtk_application_new(app.context.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app.gtk, "startup", G_CALLBACK(on_startup), &app);
  g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
  g_signal_connect(app.gtk, "open", G_CALLBACK(on_open), &app);
  g_signal_connect(app.gtk, "shutdown", G_CALLBACK(on_shutdown), &app);

  std::vector<std::string> kept = entry::framework_args(args);
  std::vector<char*> argv;
  for (auto& a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app.gtk), static_cast<int>(kept.size()), argv.data());
  if (app.failed)
    status = kStartFailed;
  else if (status == 0 && app.desktop)
    status = app.desktop->exit_code;
  return finish(app, status);
}

}  // namespace tavrine::desktop
