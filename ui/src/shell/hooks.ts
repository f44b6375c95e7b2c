// The React side of the shell: following native events and applying the theme.

import { useEffect, useLayoutEffect, useRef } from "react";

import type { EventName, Events } from "./events";
import { applyTheme, DARK_QUERY } from "./theme";
import { inShell, subscribe, type Unlisten } from "./transport";

// Listens to a native event while the view is mounted and calls the newest handler with each
// payload. The handler is read through a ref, so a new handler on each render never subscribes
// again: there is one subscription per event name.
export function useShellEvent<K extends EventName>(name: K, handler: (payload: Events[K]) => void): void {
  const current = useRef(handler);
  useLayoutEffect(() => {
    current.current = handler;
  });
  useEffect(() => {
    if (!inShell) return;
    let gone = false;
    let stop: Unlisten | null = null;
    subscribe(name, (payload) => current.current(payload)).then(
      (unlisten) => {
        // Subscribing finishes later; a view that went away meanwhile ends it as soon as it exists.
        if (gone) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
      stop = null;
    };
  }, [name]);
}

// Applies the theme now, again whenever the system appearance changes, and again when any of the
// three values changes.
export function useTheme(theme?: string | null, accent?: string | null, surface?: string | null): void {
  useEffect(() => {
    const apply = () => {
      applyTheme(theme, accent, surface);
    };
    apply();
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [theme, accent, surface]);
}
