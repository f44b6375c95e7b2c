// Deep links, last-screenshot actions, notifications and the library window.
#include "app/desktop/automation.hpp"

#include <system_error>
#include <thread>

#include "app/desktop/quick.hpp"
#include "app/desktop/shortcuts.hpp"
#include "app/runtime/events.hpp"
#include "engine/text/json.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::automation {

namespace {

constexpr std::string_view kProduct = "Tavrine";
constexpr size_t kMaxQuery = 500;  // characters

// The main-thread half of a deep-link search: the window first, then its query. Sending the query
// only after "focus-search" lets the page reset its field before it fills it.
void search_on_main(const App& app, const std::string& query) {
  if (!app.shell.windows.show_quick(QuickToggle::Keep)) return;
  std::string payload;
  json::put_string(payload, query);  // the query reaches the page only as JSON data
  (void)app.shell.windows.emit(kQuickQuery, payload);
}

std::string cut_to_characters(const std::string& text, size_t count) {
  std::u32string cps = unicode::code_points(text);
  if (cps.size() <= count) return text;
  cps.resize(count);
  return unicode::to_utf8(cps);
}

}  // namespace

void compose(App& app) {
  app.shell.windows.show_quick = [&app](QuickToggle toggle) { return quick::show_quick(app.shell, toggle); };
  app.shell.session.swap_shortcut = [&app](std::string_view old_text, std::string_view new_text, ShortcutKind kind) {
    return shortcuts::swap_shortcut(app, old_text, new_text, kind);
  };
  app.shell.session.shortcut_place = [&app](ShortcutKind kind, std::string_view text) {
    return session_keys::place(app.keys, kind, text, app.program);
  };
  if (app.keys != session_keys::Route::KeyGrab) {
    app.shell.session.shortcut_registered = [](std::string_view text) { return session_keys::bound(text); };
    app.shell.session.unregister_shortcut = [](std::string_view text) { return session_keys::unbind(text); };
  }
}

void notify(const App& app, std::string_view text) {
  if (app.shell.session.notify) app.shell.session.notify(kProduct, text);
}

void show_main(const App& app) {
  if (!app.shell.windows.has_window("main")) return;
  if (app.shell.windows.show_window("main")) (void)app.shell.windows.focus_window("main");
}

Result<void> last_action(const App& app, std::string_view action) {
  std::optional<int64_t> id;
  if (app.engine) {
    auto db = app.engine->database.lock();
    if (auto found = db->newest_screenshot()) id = *found;
  }
  if (!id) return fail("No screenshots indexed yet");
  const PerformAction& perform = app.perform_action ? app.perform_action : app.shell.actions.perform_action;
  if (!perform) return fail("Item actions are not available");
  return perform(*app.engine, *id, action, std::nullopt);
}

void run_last(const App& app, std::string action, std::string success) {
  try {
    std::thread([app, action = std::move(action), success = std::move(success)] {
      auto done = last_action(app, action);
      notify(app, done ? std::string_view(success) : std::string_view(err_text(done.error())));
    }).detach();
  } catch (const std::system_error& e) {
    notify(app, "Unable to start the action: " + std::string(e.what()));
  }
}

std::string deep_link_action(const url::Url& u) {
  std::string action = u.host.value_or("") + u.path;
  // Without a host the action is the path alone: "tavrine:open" reaches us as "tavrine:///open"
  // when the desktop's file layer (gvfs) has parsed the address on the way.
  if (u.host.value_or("").empty()) action.erase(0, action.find_first_not_of('/'));
  while (!action.empty() && action.back() == '/') action.pop_back();
  return action;
}

std::string search_query(const url::Url& u) {
  if (!u.query) return {};
  for (auto& [name, value] : url::form_pairs(*u.query))
    if (name == "q") return cut_to_characters(value, kMaxQuery);
  return {};
}

void handle_url(const App& app, std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed || parsed->scheme != "tavrine") return;
  std::string action = deep_link_action(*parsed);
  if (action.empty() || action == "open") {
    show_main(app);
  } else if (action == "search") {
    app.shell.process.run_on_main([app, query = search_query(*parsed)] { search_on_main(app, query); });
  } else if (action == "quick/toggle") {
    // What a desktop's own shortcut opens: the quick search shortcut's press, toggling.
    shortcuts::handler(app, ShortcutKind::QuickSearch)();
  } else if (action == "capture") {
    if (app.start_capture) app.start_capture();
  } else if (action == "last/text") {
    run_last(app, "copy_text", "Text from last screenshot copied");
  } else if (action == "last/image") {
    run_last(app, "copy_image", "Last screenshot copied");
  } else if (action == "last/markdown") {
    run_last(app, "copy_markdown", "Markdown from last screenshot copied");
  }
}

DeepLinkListener install_deep_links(const App& app) {
  return [app](const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) handle_url(app, address);
  };
}

}  // namespace tavrine::automation
