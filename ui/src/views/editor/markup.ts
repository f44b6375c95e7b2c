// The capture editor's model: shapes, tools, units, thresholds, bounds and hit tests, history and
// the blur block size. Pure functions over plain records, no canvas and no React, so the rules can
// be tested on their own.

export type ToolId = "select" | "rect" | "arrow" | "highlight" | "blur" | "number" | "text" | "crop";
export type SizeId = "s" | "m" | "l";

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type Shape =
  | ({ t: "rect"; color: string; size: SizeId } & Box)
  | { t: "arrow"; x1: number; y1: number; x2: number; y2: number; color: string; size: SizeId }
  | ({ t: "highlight"; color: string } & Box)
  | ({ t: "blur" } & Box)
  | { t: "number"; x: number; y: number; n: number; color: string; size: SizeId }
  | { t: "text"; x: number; y: number; text: string; color: string; size: SizeId };

export interface Tool {
  id: ToolId;
  label: string;
  key: string;
}

export const TOOLS: readonly Tool[] = [
  { id: "select", label: "Select", key: "V" },
  { id: "rect", label: "Rectangle", key: "R" },
  { id: "arrow", label: "Arrow", key: "A" },
  { id: "highlight", label: "Highlight", key: "H" },
  { id: "blur", label: "Blur", key: "B" },
  { id: "number", label: "Step number", key: "N" },
  { id: "text", label: "Text", key: "T" },
  { id: "crop", label: "Crop", key: "C" },
];

export const COLOURS: readonly string[] = [
  "#ff3b30",
  "#ffffff",
  "#ff9500",
  "#ffcc00",
  "#34c759",
  "#0a84ff",
  "#af52de",
  "#1c1c1e",
];

export const SIZES: readonly SizeId[] = ["s", "m", "l"];
export const SIZE_FACTOR: Readonly<Record<SizeId, number>> = { s: 1, m: 1.7, l: 2.8 };

// Shorter drags than these are taken as slips of the pointer and add nothing.
export const MIN_ARROW_LENGTH = 6;
export const MIN_SHAPE_SIDE = 4;
export const MIN_CROP_SIDE = 8;
// A pick with the Select tool forgives this many units around a shape.
export const PICK_SLACK_UNITS = 4;
// Undo keeps this many earlier states before a push (so one more after it).
export const UNDO_LIMIT = 80;

// The first tool of each capture, from the saved setting.
export function toolForSetting(captureTool: string | null | undefined): ToolId {
  switch (captureTool) {
    case "arrow":
      return "arrow";
    case "highlight":
      return "highlight";
    case "blur":
      return "blur";
    default:
      return "rect";
  }
}

export function toolForKey(key: string): ToolId | null {
  const upper = key.toUpperCase();
  return TOOLS.find((t) => t.key === upper)?.id ?? null;
}

// Strokes, radii and type are multiples of the unit, so markup looks alike on small and large
// captures.
export function unitOf(naturalWidth: number): number {
  return Math.max(2, naturalWidth / 520);
}

export function strokeWidth(unit: number, size: SizeId): number {
  return 1.6 * unit * SIZE_FACTOR[size];
}

export function numberRadius(unit: number, size: SizeId): number {
  return 7 * unit * SIZE_FACTOR[size];
}

export function textPx(unit: number, size: SizeId): number {
  return 9 * unit * SIZE_FACTOR[size];
}

// The rectangle between two corners, with the smaller corner first and no negative side.
export function normalize(a: Point, b: Point): Box {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) };
}

// Whether a dragged-out shape is large enough to keep.
export function keepsShape(shape: Shape): boolean {
  if (shape.t === "arrow") return Math.hypot(shape.x2 - shape.x1, shape.y2 - shape.y1) > MIN_ARROW_LENGTH;
  if (shape.t === "rect" || shape.t === "highlight" || shape.t === "blur")
    return shape.w > MIN_SHAPE_SIDE && shape.h > MIN_SHAPE_SIDE;
  return true;
}

export function keepsCrop(crop: Box): boolean {
  return crop.w > MIN_CROP_SIDE && crop.h > MIN_CROP_SIDE;
}

// Step numbers count the markers present, so deleting one lets the next take its place.
export function nextNumber(shapes: readonly Shape[]): number {
  return shapes.filter((s) => s.t === "number").length + 1;
}

// A text's width as a rough estimate, for hit tests that must not depend on fonts.
export function estimateTextWidth(text: string, px: number): number {
  return text.length * px * 0.55;
}

// The box a shape occupies. `measure` gives a text's drawn width; without it the estimate is used.
export function shapeBounds(shape: Shape, unit: number, measure?: (text: string, px: number) => number): Box {
  switch (shape.t) {
    case "arrow":
      return normalize({ x: shape.x1, y: shape.y1 }, { x: shape.x2, y: shape.y2 });
    case "number": {
      const half = numberRadius(unit, shape.size);
      return { x: shape.x - half, y: shape.y - half, w: 2 * half, h: 2 * half };
    }
    case "text": {
      const r = textPx(unit, shape.size);
      const w = measure ? measure(shape.text, r) : estimateTextWidth(shape.text, r);
      return { x: shape.x, y: shape.y - r, w, h: 1.3 * r };
    }
    default:
      return { x: shape.x, y: shape.y, w: shape.w, h: shape.h };
  }
}

export function grow(box: Box, by: number): Box {
  return { x: box.x - by, y: box.y - by, w: box.w + 2 * by, h: box.h + 2 * by };
}

export function contains(box: Box, p: Point): boolean {
  return p.x >= box.x && p.x <= box.x + box.w && p.y >= box.y && p.y <= box.y + box.h;
}

// The index of the topmost shape under a point, or -1.
export function hitTest(shapes: readonly Shape[], p: Point, unit: number): number {
  for (let i = shapes.length - 1; i >= 0; i--) {
    if (contains(grow(shapeBounds(shapes[i], unit), PICK_SLACK_UNITS * unit), p)) return i;
  }
  return -1;
}

export function moveShape(shape: Shape, dx: number, dy: number): Shape {
  if (shape.t === "arrow") return { ...shape, x1: shape.x1 + dx, y1: shape.y1 + dy, x2: shape.x2 + dx, y2: shape.y2 + dy };
  return { ...shape, x: shape.x + dx, y: shape.y + dy };
}

export function hasColour(shape: Shape): shape is Exclude<Shape, { t: "blur" }> {
  return shape.t !== "blur";
}

// The pixelation block of a blurred area: coarse enough to hide text in small areas and on wide
// captures.
export function blurBlock(box: Box, naturalWidth: number): number {
  return Math.max(10, Math.round(Math.min(box.w, box.h) / 2.5), Math.round(naturalWidth / 90));
}

// The size of the shrunken copy that pixelates an area.
export function blurGrid(box: Box, block: number): { w: number; h: number } {
  return { w: Math.max(1, Math.ceil(box.w / block)), h: Math.max(1, Math.ceil(box.h / block)) };
}

// The folder as the footer names it: inside a home folder the rest of the path ("Desktop"), the
// home folder itself "Home", anything else in full.
export function folderShortForm(path: string): string {
  const match = /^\/(?:Users|home)\/[^/]+(?:\/(.*))?$/.exec(path);
  if (!match) return path;
  const rest = (match[1] ?? "").replace(/\/+$/, "");
  return rest === "" ? "Home" : rest;
}

// ---- history ----

export interface Snapshot {
  shapes: Shape[];
  crop: Box | null;
}

export interface History {
  undo: Snapshot[];
  redo: Snapshot[];
}

export const EMPTY_HISTORY: History = { undo: [], redo: [] };

export interface Step {
  history: History;
  current: Snapshot;
}

// A new state: the current one goes onto the undo list (at most UNDO_LIMIT kept before the push),
// and the redo list is cleared.
export function commit(history: History, current: Snapshot, next: Snapshot): Step {
  return { history: { undo: [...history.undo.slice(-UNDO_LIMIT), current], redo: [] }, current: next };
}

export function undo(history: History, current: Snapshot): Step | null {
  if (history.undo.length === 0) return null;
  const previous = history.undo[history.undo.length - 1];
  return { history: { undo: history.undo.slice(0, -1), redo: [current, ...history.redo] }, current: previous };
}

export function redo(history: History, current: Snapshot): Step | null {
  if (history.redo.length === 0) return null;
  const [next, ...rest] = history.redo;
  return { history: { undo: [...history.undo, current], redo: rest }, current: next };
}
