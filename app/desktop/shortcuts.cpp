// The shortcut grammar, the shortcut handlers and the replacement of a registered shortcut.
#include "app/desktop/shortcuts.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/runtime/events.hpp"
#include "engine/text/json.hpp"

namespace tavrine::shortcuts {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Modifier bits in the order they are written into the accelerator.
enum Modifier : unsigned { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

unsigned modifier(std::string_view name) {
  static constexpr std::pair<std::string_view, unsigned> kNames[] = {
      {"option", kAlt},     {"alt", kAlt},     {"command", kSuper},
      {"cmd", kSuper},      {"super", kSuper}, {"control", kCtrl},
      {"ctrl", kCtrl},      {"shift", kShift}, {"commandorcontrol", kCtrl},
      {"cmdorctrl", kCtrl},
  };
  for (auto [n, bit] : kNames)
    if (n == name) return bit;
  return 0;
}

// The X keysym name of a key, from its name in lower case; empty for an unknown key.
std::string keysym(std::string_view key) {
  if (key.size() == 1) {
    char c = key[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(key);
    static constexpr std::pair<char, std::string_view> kPunctuation[] = {
        {'-', "minus"},      {'=', "equal"},       {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
        {';', "semicolon"},  {'\'', "apostrophe"}, {',', "comma"},       {'.', "period"},       {'/', "slash"},
        {'`', "grave"},      {'!', "exclam"},      {'@', "at"},          {'#', "numbersign"},   {'$', "dollar"},
        {'%', "percent"},    {'^', "asciicircum"}, {'&', "ampersand"},   {'*', "asterisk"},     {'(', "parenleft"},
        {')', "parenright"}, {'_', "underscore"},  {'{', "braceleft"},   {'}', "braceright"},   {'|', "bar"},
        {':', "colon"},      {'"', "quotedbl"},    {'<', "less"},        {'>', "greater"},      {'?', "question"},
        {'~', "asciitilde"},
    };
    for (auto [ch, name] : kPunctuation)
      if (ch == c) return std::string(name);
    return {};
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return {};
      n = n * 10 + (c - '0');
    }
    if (key[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"space", "space"},         {"arrowup", "Up"},     {"up", "Up"},          {"arrowdown", "Down"},
      {"down", "Down"},           {"arrowleft", "Left"}, {"left", "Left"},      {"arrowright", "Right"},
      {"right", "Right"},         {"enter", "Return"},   {"return", "Return"},  {"tab", "Tab"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},  {"escape", "Escape"},  {"esc", "Escape"},
      {"home", "Home"},           {"end", "End"},        {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
      {"insert", "Insert"},
  };
  for (auto [n, sym] : kNamed)
    if (n == key) return std::string(sym);
  return {};
}

// What a part of a shortcut text is called on screen, by its lower-case name: the stored text names
// the modifiers after another system, a person here presses Ctrl, Alt and Super.
std::string_view display_name(std::string_view part) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"control", "Ctrl"},   {"ctrl", "Ctrl"},        {"commandorcontrol", "Ctrl"},
      {"cmdorctrl", "Ctrl"}, {"option", "Alt"},       {"alt", "Alt"},
      {"shift", "Shift"},    {"command", "Super"},    {"cmd", "Super"},
      {"super", "Super"},    {"meta", "Super"},       {"space", "Space"},
      {"enter", "Return"},   {"return", "Return"},    {"escape", "Esc"},
      {"esc", "Esc"},        {"delete", "Delete"},    {"backspace", "Backspace"},
      {"tab", "Tab"},        {"arrowup", "Up"},       {"arrowdown", "Down"},
      {"arrowleft", "Left"}, {"arrowright", "Right"},
  };
  for (auto [n, shown] : kNames)
    if (n == part) return shown;
  return {};
}

}  // namespace

std::string display(std::string_view text) {
  text = trim_spaces(text);
  // A plus sign at the end after another one (or alone) is the plus key itself: "Control++".
  bool plus_key = text == "+";
  if (!plus_key && text.ends_with('+')) {
    std::string_view before = trim_spaces(text.substr(0, text.size() - 1));
    if (before.ends_with('+')) {
      plus_key = true;
      text = before.substr(0, before.size() - 1);
    }
  }
  if (text == "+") text = {};
  std::string out;
  auto add = [&out](std::string_view shown) {
    if (!out.empty()) out += '+';
    out += shown;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t plus = text.find('+', start);
    std::string_view written = trim_spaces(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (!written.empty()) {
      std::string name = lower(written);
      std::string_view shown = display_name(name);
      bool function_key = name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
                          std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!shown.empty()) {
        add(shown);
      } else if (written.size() == 1 || function_key) {
        std::string upper(written);
        for (char& c : upper)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        add(upper);
      } else {
        add(written);
      }
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (plus_key) add("+");
  return out;
}

std::string refused(std::string_view text) { return display(text) + " is invalid or already used by another app"; }

Result<std::string> accelerator(std::string_view text) {
  unsigned modifiers = 0;
  std::string key;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    bool last = plus == std::string_view::npos;
    std::string part = lower(trim_spaces(text.substr(start, last ? std::string_view::npos : plus - start)));
    if (last) {
      key = keysym(part);
      if (key.empty()) return fail(refused(text));
      break;
    }
    unsigned bit = modifier(part);
    if (bit == 0 || (modifiers & bit)) return fail(refused(text));
    modifiers |= bit;
    start = plus + 1;
  }
  std::string out;
  if (modifiers & kCtrl) out += "<Ctrl>";
  if (modifiers & kAlt) out += "<Alt>";
  if (modifiers & kShift) out += "<Shift>";
  if (modifiers & kSuper) out += "<Super>";
  return out + key;
}

std::function<void()> handler(const App& app, ShortcutKind kind) {
  if (kind == ShortcutKind::Capture) {
    return [start = app.start_capture] {
      if (start) start();
    };
  }
  return [shell = app.shell] {
    // Window operations belong to the main thread; the handler only hands the work over.
    shell.process.run_on_main([shell] {
      if (auto shown = shell.windows.show_quick(QuickToggle::Hide); !shown) {
        std::string payload;
        json::put_string(payload, err_text(shown.error()));
        (void)shell.windows.emit(kShortcutError, payload);
      }
    });
  };
}

Result<void> register_shortcut(const App& app, std::string_view text, ShortcutKind kind) {
  if (app.keys == session_keys::Route::KeyGrab) return app.shell.session.register_shortcut(text, handler(app, kind));
  return session_keys::bind(app.keys, kind, text, app.program, handler(app, kind));
}

Result<void> swap_shortcut(const App& app, std::string_view old_text, std::string_view new_text, ShortcutKind kind) {
  // Where only the person can bind the shortcut, the choice is kept and the settings sheet says
  // what to bind: refusing it would refuse every other setting saved with it.
  if (app.keys == session_keys::Route::Unavailable) return {};
  bool registered = new_text == old_text && app.shell.session.shortcut_registered(new_text);
  // The registration's own error is dropped: the page shows one sentence naming the shortcut.
  if (!registered && !register_shortcut(app, new_text, kind)) return fail(refused(new_text));
  if (new_text != old_text) (void)app.shell.session.unregister_shortcut(old_text);
  if (kind == ShortcutKind::QuickSearch && app.engine) app.engine->clear_note(StatusNote::ShortcutUnavailable);
  return {};
}

}  // namespace tavrine::shortcuts
