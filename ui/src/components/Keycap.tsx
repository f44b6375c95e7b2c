import type { ReactNode } from "react";

// A key cap as shortcuts are shown beside menu entries and hints, written as formatShortcut renders them ("Ctrl+C").
export function Keycap({ children }: { children: ReactNode }) {
  return <kbd className="keycap">{children}</kbd>;
}
