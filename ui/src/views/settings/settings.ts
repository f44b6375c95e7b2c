// The settings sheet's rules: tabs, the shortcut recorder's text, the recognition-language picker,
// the cache choices. Pure functions, no React.

import { formatBytes } from "../../shell/format";
import { formatShortcut } from "../../shell/keys";
import type { OcrLanguages, UpdateProgress } from "../../shell/types";

export type SettingsTab = "general" | "appearance" | "shortcuts" | "capture" | "library" | "updates";

export const TABS: readonly { id: SettingsTab; label: string }[] = [
  { id: "general", label: "General" },
  { id: "appearance", label: "Appearance" },
  { id: "shortcuts", label: "Shortcuts" },
  { id: "capture", label: "Capture" },
  { id: "library", label: "Library" },
  { id: "updates", label: "Updates" },
];

export const DEFAULT_SHORTCUT = "Option+Shift+Space";
export const DEFAULT_CAPTURE_SHORTCUT = "Option+Shift+2";
export const CHANGELOG_URL = "https://tavrine.app/changelog";
export const CACHE_CHOICES: readonly number[] = [256, 512, 1024, 2048, 4096];

export const CAPTURE_TOOLS: readonly { id: string; label: string }[] = [
  { id: "rectangle", label: "Rectangle" },
  { id: "arrow", label: "Arrow" },
  { id: "highlight", label: "Highlight" },
  { id: "blur", label: "Blur" },
];

// The main window's keys as the shortcuts tab lists them.
export const WINDOW_KEYS: readonly [string, string][] = [
  ["Search", formatShortcut("Control+F")],
  ["All · Text · Visual", `${formatShortcut("Control+1")} · 2 · 3`],
  ["Preview", formatShortcut("Space")],
  ["Open original", formatShortcut("Control+Return")],
  ["Copy image", formatShortcut("Control+C")],
  ["Copy text", formatShortcut("Control+T")],
  ["Copy as Markdown", formatShortcut("Control+Shift+C")],
  ["Show in Files", formatShortcut("Control+R")],
  ["Select all", formatShortcut("Control+A")],
  ["Move to Trash", formatShortcut("Control+Delete")],
];

// 256 MB, 512 MB, 1 GB, 2 GB, 4 GB.
export function cacheLabel(mb: number): string {
  return mb < 1024 ? `${mb} MB` : `${mb / 1024} GB`;
}

// The key press the recorder sees.
export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "AltGraph", "Meta", "OS", "Super", "Hyper"]);

// The shortcut text of a key press, such as "Control+Option+K"; null for a press the recorder
// ignores (a modifier alone, or a key without any modifier). Control and Command stay apart: on
// this system Command is the Super key.
export function shortcutText(press: KeyPress): string | null {
  if (MODIFIER_KEYS.has(press.key)) return null;
  const parts: string[] = [];
  if (press.ctrlKey) parts.push("Control");
  if (press.altKey) parts.push("Option");
  if (press.shiftKey) parts.push("Shift");
  if (press.metaKey) parts.push("Command");
  if (parts.length === 0) return null;
  parts.push(keyName(press));
  return parts.join("+");
}

function keyName(press: KeyPress): string {
  if (press.code === "Space" || press.key === " ") return "Space";
  // Letters and digits by their position, so Option or Shift does not change them.
  const letter = /^Key([A-Z])$/.exec(press.code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(press.code);
  if (digit) return digit[1];
  if ([...press.key].length === 1) return press.key.toUpperCase();
  return press.code || press.key;
}

// ---- recognition languages ----

export type { OcrLanguages };

// The languages in use: the saved list, or while it is empty (matching the computer's languages)
// the active ones that native code resolved.
export function languagesInUse(saved: readonly string[], answer: OcrLanguages | null): string[] {
  if (saved.length > 0) return [...saved];
  return answer ? [...answer.active] : [];
}

export function languageName(code: string, locale?: string): string {
  try {
    const names = new Intl.DisplayNames(locale ? [locale] : undefined, {
      type: "language",
      languageDisplay: "standard",
      fallback: "code",
    });
    // A language that has no name of its own keeps its code, not a half-translated form.
    const language = code.split(/[-_]/)[0];
    if ((names.of(language) ?? language).toLowerCase() === language.toLowerCase()) return code;
    return names.of(code) ?? code;
  } catch {
    return code;
  }
}

export function languageHint(saved: readonly string[], answer: OcrLanguages | null, locale?: string): string {
  const inUse = languagesInUse(saved, answer);
  const names = inUse.length > 0 ? inUse.map((c) => languageName(c, locale)).join(", ") : "English";
  return saved.length === 0 ? `Your computer’s languages: ${names}` : names;
}

// The list after ticking or unticking one language; null when the change would leave none.
export function toggleLanguage(inUse: readonly string[], code: string, on: boolean): string[] | null {
  if (on) return inUse.includes(code) ? [...inUse] : [...inUse, code];
  const next = inUse.filter((c) => c !== code);
  return next.length === 0 ? null : next;
}

// ---- updates ----

// The update section's message while an install downloads: the bytes so far, and the size when the
// server announced one.
export function updateProgressText(progress: UpdateProgress): string {
  const done = formatBytes(progress.downloaded);
  const text = typeof progress.total === "number" ? `${done} of ${formatBytes(progress.total)}` : done;
  return `Downloading and verifying… ${text}`;
}
