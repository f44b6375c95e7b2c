// The quick-search panel's rules: its search request, the typing wait, the focus after an answer,
// the grid's width and the preview's zoom. Pure functions, no React.

import { buildSearchRequest } from "../../shell/search";
import type { SearchMode, SearchRequest } from "../../shell/types";

export const QUICK_LIMIT = 24;
export const QUICK_COLUMNS = 4;
export const TYPING_WAIT_MS = 110;
export const DISMISS_AFTER_COPY_MS = 450;
export const NOTICE_MS = 1800;
export const FOCUS_FIELD_MS = 10;

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 6;
export const ZOOM_IN = 1.25;
export const ZOOM_OUT = 0.8;
export const WHEEL_IN = 1.08;
export const WHEEL_OUT = 0.93;

// Without a query the panel shows the newest screenshots; with one, the best matches.
export function quickRequest(query: string, mode: SearchMode): SearchRequest {
  const blank = query.trim() === "";
  return buildSearchRequest(
    query,
    mode,
    blank ? { kind: "screenshot" } : {},
    { from: "", to: "", sort: blank ? "date" : "" },
    0,
    QUICK_LIMIT,
  );
}

// Typing waits before it searches; clearing the field searches at once.
export function searchDelay(query: string): number {
  return query === "" ? 0 : TYPING_WAIT_MS;
}

export function resultKey(mode: SearchMode, query: string): string {
  return `${mode}:${query}`;
}

// The focus after an answer: back to the first result for a new search. The same search answered
// again (a reload) keeps the focused item focused wherever it now stands, since new items may come
// before it; when it is gone the focus keeps its place, within the list.
export function focusAfterAnswer(
  previousKey: string,
  key: string,
  focus: number,
  focusedId: number | null,
  items: readonly { id: number }[],
): number {
  if (key !== previousKey) return 0;
  const found = focusedId === null ? -1 : items.findIndex((item) => item.id === focusedId);
  if (found >= 0) return found;
  return Math.max(0, Math.min(focus, items.length - 1));
}

// The field after a showing's reset: the text that was there before this showing goes, and keys
// typed since the window came up (they may land before the reset arrives) stay.
export function queryAfterReset(query: string, beforeShowing: string): string {
  if (beforeShowing === "") return query;
  return query.startsWith(beforeShowing) ? query.slice(beforeShowing.length) : "";
}

export function zoomBy(zoom: number, factor: number): number {
  const next = Math.round(zoom * factor * 100) / 100;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
}

export function wheelFactor(deltaY: number): number {
  return deltaY < 0 ? WHEEL_IN : WHEEL_OUT;
}

export const COPY_NOTICES: Readonly<Record<string, string>> = {
  copy_image: "Image copied",
  copy_text: "Text copied",
  copy_markdown: "Markdown copied",
};

// WebKitGTK shows neither TIFF nor HEIC, so such a preview falls back to the thumbnail.
const UNSHOWABLE = /\.(tiff?|heic|heif)$/i;

export function previewPath(item: { preview: string; thumbnail: string }): string {
  return item.preview && !UNSHOWABLE.test(item.preview) ? item.preview : item.thumbnail;
}

// An item's width over its height, 1.5 when either is unknown.
export function aspectOf(item: { width: number; height: number }): number {
  return item.width > 0 && item.height > 0 ? item.width / item.height : 1.5;
}

// The size of an image fitted into a box at its aspect ratio, then widened by the zoom.
export function fitted(box: { w: number; h: number }, aspect: number, zoom: number): { w: number; h: number } {
  const w = Math.min(box.w, box.h * aspect);
  return { w: w * zoom, h: (w * zoom) / aspect };
}
