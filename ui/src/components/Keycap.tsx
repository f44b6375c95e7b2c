import type { ReactNode } from "react";

// A key cap as shortcuts are shown beside menu entries and hints, with the system's key symbols (⌘ ⌥ ⇧ ⌃ ↩).
export function Keycap({ children }: { children: ReactNode }) {
  return <kbd className="keycap">{children}</kbd>;
}
