// Every event native code sends to the pages, with its payload. `EVENT_NAMES` lists the names at
// run time for the bridge test, which compares them with the native side; the type check keeps that
// list and the map equal.

import type { Assert, ExactKeys } from "./exact";
import type { Status, UpdateInfo, UpdateProgress } from "./types";

export interface Events {
  // At most once a second while the library indexes.
  "indexing-progress": Status;
  // While the recognition models download, and once at the end.
  "model-download-progress": Status;
  // For every received chunk of an update's download.
  "update-progress": UpdateProgress;
  // A downloaded and verified update waits to be installed.
  "update-ready": UpdateInfo;
  "library-changed": null;
  "settings-changed": null;
  // The quick-search window was shown; its field starts afresh.
  "focus-search": null;
  // The query text a deep link brings to the quick-search window.
  "quick-query": string;
  // The error text of a failed region capture.
  "capture-error": string;
  // A new capture waits in the editor.
  "editor-load": null;
  // The error text of a quick-search shortcut that could not show its window.
  "shortcut-error": string;
  // A step of a touchpad pinch on this window: the scale since the pinch began (1 at "begin").
  "pinch-zoom": { phase: "begin" | "update" | "end"; scale: number };
}

export type EventName = keyof Events;

export const EVENT_NAMES = [
  "indexing-progress",
  "model-download-progress",
  "update-progress",
  "update-ready",
  "library-changed",
  "settings-changed",
  "focus-search",
  "quick-query",
  "capture-error",
  "editor-load",
  "shortcut-error",
  "pinch-zoom",
] as const;

// Fails the type check when the list and the map differ by a name.
export type EventNamesMatch = Assert<ExactKeys<Events, typeof EVENT_NAMES>>;
