#pragma once
// The application handle of the tray, shortcuts and deep links over the recording shell and an
// Engine with items, with the shell's show_quick and swap_shortcut composed from the desktop's own
// logic, and a command handler over that same shell.

#include <chrono>
#include <thread>

#include "app/desktop/automation.hpp"
#include "tests/support/commands_fixture.hpp"

namespace tavrine::desktoptest {

// Polls until `done` holds or a generous deadline passes; answers whether it held.
template <class F>
bool wait_for(F&& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Desk {
  cmdtest::Surface s;
  automation::App app;
  std::mutex mutex;
  std::vector<std::string> actions;  // "copy_text 12", in call order
  int captures = 0;
  std::optional<std::string> action_failure;

  Desk() : s(commands::HandlerOptions{}, false) {
    app.shell = make_shell(s.shell);
    app.engine = s.f.engine;
    app.start_capture = [this] {
      std::lock_guard lock(mutex);
      ++captures;
    };
    app.perform_action = [this](Engine&, int64_t id, std::string_view action,
                                std::optional<std::string> text) -> Result<void> {
      std::lock_guard lock(mutex);
      actions.push_back(std::string(action) + " " + std::to_string(id) + (text ? " with text" : ""));
      if (action_failure) return fail(*action_failure);
      return {};
    };
    automation::compose(app);
    s.handler = std::make_unique<commands::Handler>(app.shell);
    commands::manage(*s.handler, s.f.engine);
  }

  FakeShell& shell() { return s.shell; }

  std::vector<std::string> performed() {
    std::lock_guard lock(mutex);
    return actions;
  }
  int captured() {
    std::lock_guard lock(mutex);
    return captures;
  }
};

}  // namespace tavrine::desktoptest
