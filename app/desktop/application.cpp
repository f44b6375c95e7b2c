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
#include "app/desktop/automation.hpp"
#include "app/desktop/capture.hpp"
#include "app/desktop/capture_picker.hpp"
#include "app/desktop/entry.hpp"
#include "app/desktop/gtk_shell.hpp"
#include "app/desktop/main_loop.hpp"
#include "app/desktop/session_keys.hpp"
#include "app/desktop/session_type.hpp"
#include "app/desktop/shortcuts.hpp"
#include "app/desktop/theme.hpp"
#include "app/desktop/tray.hpp"
#include "app/runtime/engine.hpp"
#include "app/runtime/loop.hpp"
#include "app/runtime/updates.hpp"
#include "app/runtime/usage.hpp"
#include "engine/store/db.hpp"
#include "engine/store/vectors.hpp"
#include "engine/sys/files.hpp"
#include "ui/page.hpp"

namespace tavrine::desktop {

namespace {

// Any failure to build the shell (no display, a window, the setup handler) ends the process
// with this status and one line "Unable to start Tavrine: {error}".
constexpr int kStartFailed = 101;
constexpr int kRestartFailed = 1;
// How long the exit waits for an idle background loop to notice `stopping`, so the library is
// closed cleanly; a loop in the middle of a job is not waited for.
constexpr auto kLoopGrace = std::chrono::milliseconds(500);
// How long the start waits for the session bus to take it in: as long as the bus libraries wait
// for any answer of a bus.
constexpr unsigned kBusWaitSeconds = 25;

struct App {
  context::Context context;
  std::vector<std::string> args;  // the process's own, for a restart
  GtkApplication* gtk = nullptr;
  std::unique_ptr<Desktop> desktop;
  // The handle of the tray, the shortcuts and the deep links. Its shell's `show_quick` and
  // `swap_shortcut` refer to it, so it is made once, before any copy of the shell, and never moves.
  std::unique_ptr<automation::App> automation;
  automation::DeepLinkListener deep_links;
  Shell shell;
  std::unique_ptr<commands::Handler> handler;
  std::shared_ptr<Engine> engine;

  std::shared_ptr<loop::Wake> wake;
  std::thread loop_thread;
  std::future<void> loop_ended;
  std::unique_ptr<updates::Background> update_task;

  bool failed = false;
  // Set when the exit handler starts: launches forwarded from now on are not acted on.
  bool quitting = false;
};

// ---- start-up steps 7 to 10 and the exit's update ----

// The quick-search and capture shortcuts, the tray and the deep-link listener. A quick-search
// shortcut that cannot be had leaves a note in the status for the page; only the tray can fail.
Result<void> install_integrations(App& app, const std::shared_ptr<Engine>& engine, const Settings& settings) {
  automation::App& handle = *app.automation;
  handle.engine = engine;
  handle.start_capture = [&handle] {
    if (handle.shell.actions.start_capture && handle.engine) handle.shell.actions.start_capture(handle.engine);
  };
  if (!shortcuts::register_shortcut(handle, settings.shortcut, ShortcutKind::QuickSearch))
    engine->show_note(StatusNote::ShortcutUnavailable, shortcuts::kQuickShortcutUnavailable);
  (void)shortcuts::register_shortcut(handle, settings.capture_shortcut, ShortcutKind::Capture);

  std::string icon;
  if (const page::File* file = page::find("/icon.png")) {
    auto bytes = page::decompress(*file);
    if (bytes) icon = *std::move(bytes);
  }
  TRY(tray::install_tray(handle, icon, files::join(app.desktop->data_folder, "tray")));
  app.deep_links = automation::install_deep_links(handle);
  return {};
}

// Installs an update downloaded and verified earlier when automatic updates are on. The install
// waits for the scan lock, which a job holds for a whole document (up to 200 PDF pages): the
// windows are hidden first and the wait happens off the main thread, so quitting never shows a
// frozen window. The ready slot is only looked at here; `apply` takes it again itself.
void install_ready_update(App& app) {
  if (!app.handler) return;
  bool held = false;
  {
    auto ready = app.handler->update_state->ready.lock();
    held = ready->has_value();
  }
  if (!held) return;
  updates::App handle = commands::update_app(*app.handler);
  if (!updates::automatic(handle)) return;
  if (app.desktop) {
    for (const auto& w : app.desktop->windows) gtk_widget_hide(GTK_WIDGET(w->window));
    gdk_display_flush(gdk_display_get_default());
  }
  main_loop::run_beside([&handle] { (void)updates::apply(handle); });
}

// ---- start-up ----

void report(const Error& e) { std::fprintf(stderr, "Unable to start Tavrine: %s\n", err_text(e).c_str()); }

struct BusReach {
  GDBusConnection* bus = nullptr;
  bool done = false;
};

// Connects to the session bus before anything else asks it: the accessibility bridge and the
// single-instance registration wait on it without a time limit, so a bus that takes the
// connection and never answers would hold the start for ever. No bus at all is no failure (the
// answer is then none): the application runs without one, its library lock keeping a second copy
// out. The connection is the one GLib shares with every later user of the session bus.
Result<GDBusConnection*> reach_session_bus() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  BusReach reach;
  g_bus_get(
      G_BUS_TYPE_SESSION, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<BusReach*>(data);
        r->bus = g_bus_get_finish(result, nullptr);
        r->done = true;
      },
      &reach);
  GSource* timer = g_timeout_source_new_seconds(kBusWaitSeconds);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(data));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, context);
  while (!reach.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  bool timed_out = !reach.bus && g_cancellable_is_cancelled(cancel);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (timed_out) return fail("The session bus did not answer within " + std::to_string(kBusWaitSeconds) + " seconds");
  return reach.bus;
}

Result<void> start_loop(App& app, std::shared_ptr<Engine> engine) {
  loop::Options options;
  options.emit = [shell = app.shell](std::string_view name, std::string payload) {
    (void)shell.windows.emit(name, payload);
  };
  options.usage_ping = usage::pinger();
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
  TRY(install_integrations(app, engine, settings));
  (void)engine->database.lock()->retry_failed();  // a failure leaves the jobs failed, nothing more
  commands::manage(*app.handler, engine);
  app.engine = engine;
  updates::Background task = TRY(updates::start_background(commands::update_app(*app.handler), engine));
  app.update_task = std::make_unique<updates::Background>(std::move(task));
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
  std::string root = TRY(context::data_folder(context.identifier, sys::real_env()));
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
  app.automation = std::make_unique<automation::App>();
  app.automation->shell = make_shell(*app.desktop);
  // On Wayland the shortcuts and the capture go through the desktop; X11 keeps its own ways.
  session_type::Kind session = session_type::current();
  app.automation->keys = session_keys::choose(session);
  app.automation->program = updates::relaunch_program(app.desktop->updates);
  if (session == session_type::Kind::Wayland)
    capture::compose(app.automation->shell, capture::PortalWay{capture_picker::pick, capture_picker::crop, {}});
  app.automation->shell.session.tray_host = [] { return tray::host_available(); };
  automation::compose(*app.automation);
  app.shell = app.automation->shell;
  app.handler = std::make_unique<commands::Handler>(app.shell);
  app.desktop->handler = app.handler.get();
  app.desktop->updates = app.handler->options.updates;
  // Followed from now on by a watch on the bus, so a tray host that starts after the application
  // still counts, and a close never waits for the bus.
  tray::watch_host();
  app.desktop->closing_main_quits = [] { return !tray::host_available(); };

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
  if (app.failed || app.quitting || !app.desktop) return;
  (void)show_window(*app.desktop, "main");
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.failed || app.quitting || !app.desktop) return;
  std::vector<std::string> addresses;
  for (gint k = 0; k < count; ++k) {
    char* uri = g_file_get_uri(files[k]);
    if (uri) addresses.emplace_back(uri);
    g_free(uri);
  }
  if (app.deep_links) app.deep_links(addresses);
}

// The exit handler: runs once when the event loop has ended, whatever ended it.
void on_shutdown(GApplication*, gpointer data) {
  App& app = *static_cast<App*>(data);
  app.quitting = true;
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

// Stops the update task when it ends within the grace period; a check or download under way is
// not waited for longer (the task is then left to the end of the process).
bool update_task_stopped(App& app) {
  if (!app.update_task) return true;
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  try {
    std::thread([task = app.update_task.get(), stopped] {
      task->stop();
      stopped->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (done.wait_for(kLoopGrace) != std::future_status::ready) {
    (void)app.update_task.release();  // still running: its thread uses it until the process ends
    return false;
  }
  app.update_task.reset();
  return true;
}

// Starts the installed application again in place of this process; returns only on failure.
int relaunch(App& app) {
  std::fflush(stdout);
  std::fflush(stderr);
  Error e = updates::relaunch(app.desktop->updates, app.args);
  std::fprintf(stderr, "Tavrine could not restart: %s\n", err_text(e).c_str());
  return kRestartFailed;
}

// Ends the process: cleanly when the background loop, the update task and every command have
// finished, else at once, without waiting for work that cannot be interrupted. After a restart
// request the installed application starts again instead; its library lock, like every
// descriptor of ours, closes with the exec.
int finish(App& app, int status) {
  bool restart = app.desktop && app.desktop->restart;
  bool loop_ended = !app.loop_thread.joinable() || app.loop_ended.wait_for(kLoopGrace) == std::future_status::ready;
  bool clean = loop_ended && (!app.handler || commands_idle(*app.handler)) && update_task_stopped(app);
  if (clean) {
    if (app.loop_thread.joinable()) app.loop_thread.join();
    if (app.desktop) app.desktop->handler = nullptr;
    app.handler.reset();
    app.engine.reset();
    if (!restart) return status;
  }
  if (restart) status = relaunch(app);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int run_application(context::Context context, std::span<const std::string_view> args) {
  // Window placement and keep-above need X11; on a Wayland session GTK uses XWayland, and the
  // shortcuts and the capture go through the desktop (session_type.hpp).
  gdk_set_allowed_backends("x11");
  // The user's locale, quietly falling back to C when it is not installed; numbers read and
  // written by libraries stay in the C form.
  gtk_disable_setlocale();
  if (!std::setlocale(LC_ALL, "")) std::setlocale(LC_ALL, "C");
  std::setlocale(LC_NUMERIC, "C");
  Result<GDBusConnection*> bus = reach_session_bus();
  if (!bus) {
    report(bus.error());
    return kStartFailed;
  }
  // Held until the end, so that every user of the session bus finds this connection open.
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> held_bus(*bus, g_object_unref);
  bool started = gtk_init_check(nullptr, nullptr);
  // A Wayland session may start us without an X display (a desktop's shortcut command launched by a
  // service that was never told it): GDK's Wayland backend still carries a launch to the running
  // instance, and a first instance then works without placing its windows.
  if (!started && session_type::current() == session_type::Kind::Wayland) {
    gdk_set_allowed_backends("wayland");
    started = gtk_init_check(nullptr, nullptr);
  }
  if (!started) {
    report(Error{"Tavrine needs a graphical session: no display found.", {}});
    return kStartFailed;
  }

  App app;
  app.context = std::move(context);
  app.args.assign(args.begin(), args.end());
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
