// Small formatters that every view shares. Pure functions: no React, no shell.

import type { ItemName, Rect } from "./types";

// The text a view shows for a failure: an error's message, else the value itself as text.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}

// The last part of a path, after the last slash or backslash; the whole path when that is empty.
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const tail = path.slice(cut + 1);
  return tail === "" ? path : tail;
}

// The name a person sees for an item: its file's name, with the page of a PDF page.
export function displayName(item: ItemName): string {
  const name = baseName(item.source ? item.source : item.path);
  return item.page > 0 ? `${name} · p. ${item.page}` : name;
}

// A text region's rectangle (0..1 of the image) as absolute-position percentages.
export function regionStyle(rect: Rect): { left: string; top: string; width: string; height: string } {
  const pct = (v: number) => `${v * 100}%`;
  const [x, y, width, height] = rect;
  return { left: pct(x), top: pct(y), width: pct(width), height: pct(height) };
}

// A count and its noun as English writes it: "1 item", "2 items", "1,200 items" (the number in the
// system locale's format). `plural` for nouns that do not simply take an "s".
export function counted(n: number, singular: string, plural = `${singular}s`): string {
  return `${n.toLocaleString()} ${n === 1 ? singular : plural}`;
}

const BYTE_UNITS = ["bytes", "KB", "MB", "GB", "TB"];

// Decimal sizes: 1 KB is 1,000 bytes; one decimal below 100 except for plain bytes.
export function formatBytes(n: number): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n <= 0) return "0 KB";
  const index = Math.max(0, Math.min(4, Math.floor(Math.log(n) / Math.log(1000))));
  const value = n / 1000 ** index;
  if (index === 0) return counted(Math.round(value), "byte");
  const text = value >= 100 ? Math.round(value).toString() : value.toFixed(1);
  return `${text} ${BYTE_UNITS[index]}`;
}

// Building a locale formatter is far dearer than using one (toLocaleDateString builds one on every
// call), and a grid formats a date for every tile it draws: one formatter per options, kept.
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = JSON.stringify(options);
  let kept = formatters.get(key);
  if (!kept) {
    kept = new Intl.DateTimeFormat(undefined, options);
    formatters.set(key, kept);
  }
  return kept;
}

// A file time (seconds since 1970) as a local date in the system locale: numeric year, short month
// name, numeric day.
export function formatDate(seconds: number): string {
  return formatter({ year: "numeric", month: "short", day: "numeric" }).format(new Date(seconds * 1000));
}

// A file time as a local date and time in the system locale, both in their medium and short styles.
export function formatDateTime(seconds: number): string {
  return formatter({ dateStyle: "medium", timeStyle: "short" }).format(new Date(seconds * 1000));
}

// Key labels live with the other key rules; shared page functions still reach them here.
export { formatShortcut } from "./keys";
