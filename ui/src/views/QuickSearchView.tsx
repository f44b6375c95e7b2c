// The quick-search panel. Its search comes with a later version; until then it says so plainly and
// hides again on Escape.

import { Search } from "lucide-react";
import { useEffect } from "react";

import { inShell, invokeCommand } from "../shell/transport";
import { useWindowTheme } from "./useWindowTheme";

export function QuickSearchView() {
  useWindowTheme();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && inShell) invokeCommand("dismiss_quick_search").catch(() => {});
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="quick-panel" data-view="quick">
      <div className="quick-field">
        <Search size={18} aria-hidden="true" />
        <span className="quick-title">Quick Search</span>
      </div>
      <p className="placeholder-text">
        Searching from this panel is not available in this version yet. Open the library window to see your
        library.
      </p>
      <p className="placeholder-hint">
        Press <kbd className="keycap">Esc</kbd> to close.
      </p>
    </div>
  );
}
