// The update commands: checking for a newer version, installing one (downloading it first when it is
// not the one waiting), installing the waiting download, and whether one waits. The updater, the
// download and the install are the update module's; these bodies drive them and restart the
// application after a successful install.
#include "app/commands/dispatch.hpp"

namespace tavrine::commands {

namespace {

// Restarts after a successful install; the answer may never reach the page.
Result<std::string> restart(Handler& h) {
  if (h.shell.process.restart) h.shell.process.restart();
  return std::string("null");
}

}  // namespace

updates::App update_app(Handler& h) {
  updates::App app;
  app.config = h.options.updates;
  app.state = h.update_state;
  app.emit = [&h](std::string_view name, std::string payload) { (void)h.shell.windows.emit(name, payload); };
  app.notify = [&h](std::string_view title, std::string_view body) {
    if (h.shell.session.notify) h.shell.session.notify(title, body);
  };
  app.engine = [&h]() -> std::shared_ptr<Engine> {
    std::lock_guard lock(h.state_mutex);
    return h.engine;
  };
  return app;
}

void check_updates(Handler& h, Request, Respond respond) {
  async_command<std::string>(
      h, std::move(respond), []() -> Args<> { return std::tuple{}; },
      [&h]() -> Result<std::string> {
        updates::Updater u = TRY(updates::updater(update_app(h)));
        std::optional<updates::Update> found = TRY(updates::check(u));
        std::string out;
        json::Object o(out);
        o.field("available", found.has_value());
        if (found) o.field("notes", found->notes).field("version", found->version);
        o.close();
        return out;
      });
}

void install_update(Handler& h, Request r, Respond respond) {
  async_command<std::string>(
      h, std::move(respond),
      [&]() -> Args<std::string> {
        auto version = TRY(arg_string(r, "version"));
        return std::tuple{version};
      },
      [&h](std::string version) -> Result<std::string> {
        updates::App app = update_app(h);
        bool waiting;
        {
          auto ready = app.state->ready.lock();
          waiting = *ready && (*ready)->update.version == version;
        }
        if (!waiting) {
          updates::Updater u = TRY(updates::updater(app));
          std::optional<updates::Update> found = TRY(updates::check(u));
          if (!found) return fail("No update is available.");
          if (found->version != version) return fail("The available update changed. Check for updates again.");
          TRY(updates::download(app, *found));
        }
        TRY(updates::apply(app));
        return restart(h);
      });
}

// The install waits for the scan lock, which a job or a scan may hold for a while: it runs on the
// blocking pool, never on the window's thread that called it.
void install_ready(Handler& h, Request, Respond respond) {
  async_command<std::string>(
      h, std::move(respond), []() -> Args<> { return std::tuple{}; },
      [&h]() -> Result<std::string> {
        TRY(updates::apply(update_app(h)));
        return restart(h);
      });
}

Result<std::string> update_state(Handler& h, const Request&) {
  std::optional<std::string> description;
  {
    auto ready = h.update_state->ready.lock();
    if (*ready) description = updates::describe((*ready)->update);
  }
  return "{\"ready\":" + description.value_or("null") + "}";
}

}  // namespace tavrine::commands
