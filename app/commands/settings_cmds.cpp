// The settings and shell commands: save_settings, shortcut_status, open_url, app_version and quit.
#include "app/commands/dispatch.hpp"
#include "app/commands/folder_rule.hpp"
#include "app/runtime/events.hpp"
#include "engine/text/url.hpp"

namespace tavrine::commands {

namespace {

// The maker's web site: the only host `open_url` opens.
constexpr std::string_view kWebSiteHost = "tavrine.app";
constexpr std::string_view kVersionText = TAVRINE_VERSION;

constexpr std::string_view kDefaultShortcut = "Option+Shift+Space";
constexpr std::string_view kAlternatives[] = {"Option+Shift+Space", "Control+Shift+Space", "Control+Option+Space"};

// Puts both shortcuts back to the stored record's after a later step failed, capture first, so the
// registrations always match what is stored; failures are ignored, as there is nothing else to try.
void restore_shortcuts(const Shell& shell, const Settings& previous, const Settings& next) {
  (void)shell.session.swap_shortcut(next.capture_shortcut, previous.capture_shortcut, ShortcutKind::Capture);
  (void)shell.session.swap_shortcut(next.shortcut, previous.shortcut, ShortcutKind::QuickSearch);
}

void key(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  json::put_string(out, name);
  out += ':';
}

}  // namespace

Result<std::string> save_settings(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  Settings next = TRY(arg_settings(r, "value"));
  if (next.cache_mb < 64 || next.cache_mb > 4096) return fail("Cache must be 64\u20134096 MB");
  Settings previous = TRY(engine->database.lock()->settings());
  if (next.shortcut == next.capture_shortcut) return fail("Quick search and capture need different shortcuts");
  // A newly chosen capture folder must be one that captures may go to. The stored one is not judged
  // again: it may be on a disk that is away now, and saving a capture falls back from it anyway.
  if (next.capture_folder && next.capture_folder != previous.capture_folder)
    TRY(folder_rule::allowed(h.options.env, *next.capture_folder, engine->data, folder_rule::Use::Captures));

  const Shell& shell = h.shell;
  TRY(shell.session.swap_shortcut(previous.shortcut, next.shortcut, ShortcutKind::QuickSearch));
  if (auto swapped =
          shell.session.swap_shortcut(previous.capture_shortcut, next.capture_shortcut, ShortcutKind::Capture);
      !swapped) {
    (void)shell.session.swap_shortcut(next.shortcut, previous.shortcut, ShortcutKind::QuickSearch);
    return fail(swapped.error());
  }
  if (auto switched = shell.session.set_launch_at_login(next.launch_at_login); !switched) {
    restore_shortcuts(shell, previous, next);
    return fail(switched.error());
  }
  if (auto saved = engine->database.lock()->save_settings(next); !saved) {
    (void)shell.session.set_launch_at_login(previous.launch_at_login);
    restore_shortcuts(shell, previous, next);
    return fail(saved.error());
  }

  // Workers read their languages when they start, so the running ones end and the next request
  // starts them again. One slot at a time, never under the database lock, and never waiting for a
  // busy worker: this runs on the main thread.
  if (next.ocr_languages != previous.ocr_languages) {
    retire_worker(engine->index_slot);
    retire_worker(engine->query_slot);
  }
  shell.windows.apply_theme(next.theme);
  (void)emit(shell, kSettingsChanged);
  return std::string("null");
}

Result<std::string> shortcut_status(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  Settings s = TRY(engine->database.lock()->settings());
  const Shell::Session& session = h.shell.session;
  // Where each shortcut lives; empty when that is simply the application itself.
  auto place = [&session](ShortcutKind kind, std::string_view text) {
    return session.shortcut_place ? session.shortcut_place(kind, text) : std::string();
  };
  std::string out = "{";
  key(out, "alternatives");
  out += '[';
  for (size_t i = 0; i < std::size(kAlternatives); ++i) {
    if (i) out += ',';
    json::put_string(out, kAlternatives[i]);
  }
  out += ']';
  key(out, "capture");
  json::put_string(out, s.capture_shortcut);
  key(out, "capture_default");
  json::put_string(out, default_capture_shortcut());
  key(out, "capture_place");
  json::put_string(out, place(ShortcutKind::Capture, s.capture_shortcut));
  key(out, "capture_registered");
  json::put(out, session.shortcut_registered(s.capture_shortcut));
  key(out, "default");
  json::put_string(out, kDefaultShortcut);
  key(out, "place");
  json::put_string(out, place(ShortcutKind::QuickSearch, s.shortcut));
  key(out, "registered");
  json::put(out, session.shortcut_registered(s.shortcut));
  key(out, "shortcut");
  json::put_string(out, s.shortcut);
  // Without a way to ask, nothing is said about the tray.
  key(out, "tray_host");
  json::put(out, !session.tray_host || session.tray_host());
  return out + "}";
}

Result<std::string> open_url(Handler& h, const Request& r) {
  std::string text = TRY(arg_string(r, "url"));
  url::Url parsed = TRY(url::parse(text));
  if (parsed.scheme != "https" || parsed.host != kWebSiteHost)
    return fail("Only " + std::string(kWebSiteHost) + " links can be opened");
  // The opener gets the parsed address written out again, never the page's own text.
  TRY(h.shell.files.open_in_browser(url::serialize(parsed)));
  return std::string("null");
}

Result<std::string> app_version(Handler&, const Request&) {
  std::string out;
  json::put_string(out, kVersionText);
  return out;
}

Result<std::string> quit(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  engine->stopping.store(true);
  h.shell.process.exit(0);
  return std::string("null");
}

}  // namespace tavrine::commands
