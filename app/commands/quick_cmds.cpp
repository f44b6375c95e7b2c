// The quick-search window's commands: opening it, dismissing it, and its compact and expanded
// sizes.
#include "app/commands/dispatch.hpp"

namespace tavrine::commands {

Result<std::string> open_quick_search(Handler& h, const Request&) {
  TRY(h.shell.windows.show_quick(QuickToggle::Keep));
  return std::string("null");
}

Result<std::string> dismiss_quick_search(Handler& h, const Request&) {
  if (!h.shell.windows.has_window("quick")) return fail("Search window unavailable");
  TRY(h.shell.windows.hide_window("quick"));
  return std::string("null");
}

Result<std::string> resize_quick_search(Handler& h, const Request& r) {
  bool expanded = TRY(arg_bool(r, "expanded"));
  if (r.window != "quick") return fail("Only compact search can resize");
  TRY(h.shell.windows.resize_window(r.window, 720, expanded ? 540 : 72));
  return std::string("null");
}

}  // namespace tavrine::commands
