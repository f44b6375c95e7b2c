import type { ReactNode } from "react";
import "./controls.css";

// A key as printed on the keyboard, with the system's key symbols (⌘ ⌥ ⇧ ⌃ ↩).
export function KeyCap({ children }: { children: ReactNode }) {
  return <kbd className="keycap">{children}</kbd>;
}
