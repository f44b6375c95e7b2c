// The library window's pure pieces: grid geometry, scopes, selection, the tidy-up arithmetic and the
// texts that depend on state. No React and no shell here, so the unit tests import them as they are.

import { ALL_ITEMS, CATEGORY_LABELS } from "../../shell/constants";
import { baseName, counted } from "../../shell/format";
import type { SearchScope } from "../../shell/search";
import type { Collection, Facets, Folder, SearchItem, Status } from "../../shell/types";

// ---- grid geometry ----

export type Density = "small" | "medium" | "large";

// The smallest column width of each density.
export const TILE_WIDTHS: Readonly<Record<Density, number>> = { small: 150, medium: 210, large: 300 };
export const GRID_GAP = 16;
export const TILE_PADDING = 12; // 6 px on each side
export const CAPTION_HEIGHT = 44;
export const MEDIA_RATIO = 0.68;
// Rows drawn beyond those in view: ahead in the direction of the scroll, and behind it.
export const OVERSCAN_ROWS = 4;
export const BEHIND_ROWS = 1;
export const ASSUMED_WIDTH = 900;
// Loading the next page starts when the rendered rows reach this close to the end.
export const END_ROWS = 3;

export interface GridGeometry {
  columns: number;
  columnWidth: number;
  media: { width: number; height: number };
  rowHeight: number;
  rows: number;
}

export function gridGeometry(width: number, density: Density, items: number): GridGeometry {
  const min = TILE_WIDTHS[density] ?? TILE_WIDTHS.medium;
  const columns = Math.max(1, Math.floor((width + GRID_GAP) / (min + GRID_GAP)));
  const columnWidth = (width - GRID_GAP * (columns - 1)) / columns;
  const media = {
    width: Math.max(0, Math.floor(columnWidth - TILE_PADDING)),
    height: Math.max(0, Math.round((columnWidth - TILE_PADDING) * MEDIA_RATIO)),
  };
  return {
    columns,
    columnWidth,
    media,
    rowHeight: media.height + TILE_PADDING + CAPTION_HEIGHT,
    rows: Math.ceil(items / columns),
  };
}

// The stage inside a media box that restores the item's proportions (1.4 when they are unknown).
export function fitMedia(
  item: { width: number; height: number },
  box: { width: number; height: number },
): { width: number; height: number } {
  const ratio = item.width > 0 && item.height > 0 ? item.width / item.height : 1.4;
  const boxRatio = box.height > 0 ? box.width / box.height : ratio;
  if (ratio > boxRatio) return { width: box.width, height: Math.round(box.width / ratio) };
  return { width: Math.round(box.height * ratio), height: box.height };
}

// Thumbnails are 480 x 360, drawn stretched over the stage. A stage of no more device pixels than
// half of that on both sides asks for the half-size copy: the page then holds a quarter of the
// decoded pixels for the tile, and the copy is still drawn no larger than it is.
export const THUMBNAIL_SIZE = { width: 480, height: 360 } as const;

export function thumbnailSize(stage: { width: number; height: number }, pixelRatio: number): "full" | "half" {
  const ratio = pixelRatio > 0 ? pixelRatio : 1;
  return stage.width * ratio <= THUMBNAIL_SIZE.width / 2 && stage.height * ratio <= THUMBNAIL_SIZE.height / 2
    ? "half"
    : "full";
}

// The width of a highlight's outline and its outer corner radius, in pixels.
export const HIGHLIGHT_BORDER = 2;
export const HIGHLIGHT_RADIUS = 3;

// One SVG path of every region of a tile, in pixels of its stage: each region a rounded rectangle
// traced along the middle of its outline, so that a stroke of HIGHLIGHT_BORDER draws the outline
// inside the region and the fill the region's inside. It draws what an outlined box per region
// would: edges on whole pixels, at least two outlines wide and high, corners that shrink on boxes
// too small for them. One element per tile instead of one per region keeps the elements, their
// styles and the garbage of a page of results small.
export function highlightPath(
  regions: readonly { rect: readonly number[] }[],
  stage: { width: number; height: number },
  origin: { x: number; y: number } = { x: 0, y: 0 },
): string {
  const half = HIGHLIGHT_BORDER / 2;
  const least = 2 * HIGHLIGHT_BORDER;
  let d = "";
  for (const { rect } of regions) {
    const [x, y, width, height] = rect;
    const left = Math.round(origin.x + x * stage.width) - Math.round(origin.x);
    const top = Math.round(origin.y + y * stage.height) - Math.round(origin.y);
    const w = Math.max(least, Math.round(origin.x + (x + width) * stage.width) - Math.round(origin.x) - left) - HIGHLIGHT_BORDER;
    const h = Math.max(least, Math.round(origin.y + (y + height) * stage.height) - Math.round(origin.y) - top) - HIGHLIGHT_BORDER;
    // The outer corner keeps its radius while both sides fit two of them, then shrinks with the box.
    const outer = Math.min(HIGHLIGHT_RADIUS, (w + HIGHLIGHT_BORDER) / 2, (h + HIGHLIGHT_BORDER) / 2);
    const r = Math.max(0, outer - half);
    const arc = (dx: number, dy: number) => (r > 0 ? `a${r} ${r} 0 0 1 ${dx} ${dy}` : "");
    d +=
      `M${left + half + r} ${top + half}h${w - 2 * r}${arc(r, r)}v${h - 2 * r}${arc(-r, r)}` +
      `h${2 * r - w}${arc(-r, -r)}v${2 * r - h}${arc(r, -r)}z`;
  }
  return d;
}

// ---- page preferences in local storage ----

export const DENSITY_KEY = "tavrine-density";
export const SIDEBAR_KEY = "tavrine-sidebar-hidden";
export const WELCOME_KEY = "tavrine-welcome-seen";

// Storage may be missing or refuse access; every failure gives the default.
function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A preference that cannot be stored is simply not remembered.
  }
}

export function readDensity(): Density {
  const value = readStorage(DENSITY_KEY);
  return value === "small" || value === "large" || value === "medium" ? value : "medium";
}

export function readFlag(key: string): boolean {
  return readStorage(key) === "1";
}

export function writeFlag(key: string, value: boolean): void {
  writeStorage(key, value ? "1" : "0");
}

// ---- scopes and views ----

export interface Scope extends SearchScope {
  id: string;
  label: string;
}

export type View = { type: "library"; scope: Scope } | { type: "cleanup" } | { type: "duplicates" };

export const ALL_SCOPE: Scope = { id: ALL_ITEMS.id, label: ALL_ITEMS.label };
export const LIBRARY_VIEW = { type: "library", scope: ALL_SCOPE } as const satisfies View;

export interface ScopeRow {
  scope: Scope;
  icon: string; // what the icon shows; the sidebar maps it to an icon
  count: number;
}

const kindCount = (facets: Facets, kind: string) => facets.kinds[kind] ?? 0;

// The "Library" group: all items, the kinds, favourites.
export function libraryRows(status: Status, facets: Facets): ScopeRow[] {
  const rows: ScopeRow[] = [
    { scope: ALL_SCOPE, icon: "grid", count: status.indexed },
    {
      scope: { id: "screenshots", label: "Screenshots", kind: "screenshot" },
      icon: "monitor",
      // The search returns captures for the screenshots scope, so they count here too.
      count: kindCount(facets, "screenshot") + kindCount(facets, "capture"),
    },
    { scope: { id: "captures", label: "Tavrine Captures", kind: "capture" }, icon: "camera", count: kindCount(facets, "capture") },
    { scope: { id: "photos", label: "Photos", kind: "photo" }, icon: "image", count: kindCount(facets, "photo") },
  ];
  if (kindCount(facets, "pdf") > 0)
    rows.push({ scope: { id: "pdfs", label: "PDF Pages", kind: "pdf" }, icon: "pdf", count: kindCount(facets, "pdf") });
  rows.push({ scope: { id: "favourites", label: "Favourites", favorite: true }, icon: "star", count: 0 });
  return rows;
}

// The "Kinds" group: labelled categories with items, the largest first; equal counts keep the
// order in which the facets list them.
export function categoryRows(facets: Facets): ScopeRow[] {
  return Object.entries(facets.categories)
    .filter(([name, count]) => CATEGORY_LABELS[name] !== undefined && count > 0)
    .map(([name, count], order) => ({ name, count, order }))
    .sort((a, b) => b.count - a.count || a.order - b.order)
    .map(({ name, count }) => ({
      scope: { id: `cat-${name}`, label: CATEGORY_LABELS[name], category: name },
      icon: name,
      count,
    }));
}

export function collectionScope(collection: Collection): Scope {
  return { id: `col-${collection.id}`, label: collection.name, collection: collection.id };
}

export function folderScope(folder: Folder): Scope {
  return { id: `folder-${folder.path}`, label: baseName(folder.path), folder: folder.path };
}

// The part of a scope that decides what a search returns; two scopes with the same key search alike.
export function scopeKey(scope: Scope): string {
  return JSON.stringify([scope.kind ?? null, scope.favorite === true, scope.collection ?? null, scope.folder ?? null, scope.category ?? null]);
}

// ---- texts ----

export const count = (n: number) => n.toLocaleString();

// Indexing takes no job while the recognition models are missing: the images wait for them.
export function waitingForModels(status: Pick<Status, "models_ready" | "pending">): boolean {
  return !status.models_ready && status.pending > 0;
}

export function indexingText(status: Status): string {
  if (status.paused) return "Indexing paused";
  if (waitingForModels(status)) return `Waiting for the models · ${count(status.pending)} left`;
  if (status.pending > 0) return `Indexing · ${count(status.pending)} left`;
  // Files that failed for good are not "up to date": the footer says how many.
  if (status.failed > 0) return `Up to date · ${counted(status.failed, "file")} could not be read`;
  return "Up to date";
}

// The footer's dot: pulsing while indexing, grey while nothing can move, amber over failed files.
export function indexingDot(status: Status): "active" | "paused" | "failed" | "idle" {
  if (status.active) return "active";
  if (status.paused || waitingForModels(status)) return "paused";
  if (status.pending === 0 && status.failed > 0) return "failed";
  return "idle";
}

// The scopes whose items the person puts there: an empty one waits for them, not for indexing.
export type EmptyScope = "favourites" | "collection" | "other";

export function emptyScope(scope: SearchScope): EmptyScope {
  if (scope.favorite) return "favourites";
  if (scope.collection != null) return "collection";
  return "other";
}

export function emptyHeading(state: { busy: boolean; query: string; pending: number; folders: number; scope?: EmptyScope }): string {
  if (state.busy) return "Searching…";
  if (state.query !== "") return "No matches";
  if (state.scope === "favourites") return "No favourites yet";
  if (state.scope === "collection") return "This collection is empty";
  if (state.pending > 0) return "Your library is being indexed";
  if (state.folders > 0) return "Nothing here yet";
  return "Add a folder to begin";
}

export function emptyText(state: { query: string; mode: string; folders: number; scope?: EmptyScope }): string {
  if (state.query !== "" && state.mode === "visual") return "Describe the picture differently, or try All.";
  if (state.query !== "") return "Try one distinctive word, or switch to Visual and describe it.";
  if (state.scope === "favourites") return "Images you mark with a star appear here.";
  if (state.scope === "collection") return "Add images with Add to Collection, or drag them onto the collection in the sidebar.";
  if (state.folders > 0) return "New images appear here as they are indexed.";
  return "Tavrine searches the folders you choose. Your files stay where they are.";
}

export const KIND_LABELS: Readonly<Record<string, string>> = {
  pdf: "PDF page",
  screenshot: "Screenshot",
  photo: "Photo",
};

export function kindLabel(kind: string): string {
  return KIND_LABELS[kind] ?? "Image";
}

const BULK_TOASTS: Readonly<Record<string, string>> = {
  favorite: "Added to Favourites",
  collect: "Added to collection",
  uncollect: "Removed from collection",
  tag: "Tag added",
  trash: "Moved to Trash",
  archive: "Archived",
};

export function bulkToast(op: string, changed: number): string {
  return `${BULK_TOASTS[op] ?? "Done"} · ${count(changed)}`;
}

// The question asked before a bulk trash or archive of several items; none for one item.
export function bulkQuestion(op: string, n: number): string | null {
  if (n <= 1) return null;
  if (op === "trash") return `Move ${counted(n, "item")} to the Trash?`;
  if (op === "archive") return `Archive ${counted(n, "item")}?`;
  return null;
}

// The tags field's text as the list it stands for: split at every comma, pieces as typed.
export function splitTags(text: string): string[] {
  return text.split(",");
}

// ---- paging ----

// A further page after the list: its items not yet listed, in their order; the same list when it
// adds none. Sets the size of the page, not of the list: a set of every listed id made for each
// page is garbage that grows with the list and brings long collections while paging.
export function appendPage<T extends { id: number }>(list: T[], page: readonly T[]): T[] {
  const pageIds = new Set(page.map((item) => item.id));
  const seen = new Set<number>();
  for (const item of list) if (pageIds.has(item.id)) seen.add(item.id);
  const fresh = page.filter((item) => !seen.has(item.id) && seen.add(item.id));
  return fresh.length > 0 ? [...list, ...fresh] : list;
}

// The tags field after Return committed it: the tags as they are stored (trimmed, blank ones
// left out), joined, and a separator after them so that what is typed next is a tag of its own.
export function tagsAfterCommit(text: string): string {
  const tags = splitTags(text)
    .map((tag) => tag.trim())
    .filter((tag) => tag !== "");
  return tags.length > 0 ? `${tags.join(", ")}, ` : "";
}

// ---- selection ----

export interface Selection {
  selected: ReadonlySet<number>;
  // The focused item and the range's anchor by id, null for none: ids rather than places in the
  // list, so that both stay on their items when the list is reloaded, extended or shortened.
  focused: number | null;
  anchor: number | null;
}

export const NO_SELECTION: Selection = { selected: new Set(), focused: null, anchor: null };

export type ClickModifier = "none" | "range" | "toggle";

// Where the item with `id` is in the list, -1 when it is not there (or no id is given).
export function indexOfId(items: readonly { id: number }[], id: number | null): number {
  return id === null ? -1 : items.findIndex((item) => item.id === id);
}

// A click on the tile at `index`: Shift selects from the anchor, Command toggles, a plain click
// selects the tile alone.
export function selectTile(state: Selection, items: readonly { id: number }[], index: number, modifier: ClickModifier): Selection {
  const id = items[index]?.id;
  if (id === undefined) return state;
  const anchor = indexOfId(items, state.anchor);
  if (modifier === "range" && anchor >= 0) {
    const [from, to] = anchor <= index ? [anchor, index] : [index, anchor];
    const selected = new Set<number>();
    for (let i = from; i <= to; i++) selected.add(items[i].id);
    return { selected, focused: id, anchor: state.anchor };
  }
  if (modifier === "toggle") {
    const selected = new Set(state.selected);
    if (selected.has(id)) selected.delete(id);
    else selected.add(id);
    return { selected, focused: id, anchor: id };
  }
  return { selected: new Set([id]), focused: id, anchor: id };
}

// The selection with only the items still listed: an item that left the list (trashed, archived,
// or not in a reloaded list) is no longer selected, focused or the anchor. The same record when
// nothing left.
export function keepListed(state: Selection, items: readonly { id: number }[]): Selection {
  const listed = new Set(items.map((item) => item.id));
  const gone = (id: number | null) => id !== null && !listed.has(id);
  const selectedGone = [...state.selected].some((id) => !listed.has(id));
  if (!selectedGone && !gone(state.focused) && !gone(state.anchor)) return state;
  return {
    selected: selectedGone ? new Set([...state.selected].filter((id) => listed.has(id))) : state.selected,
    focused: gone(state.focused) ? null : state.focused,
    anchor: gone(state.anchor) ? null : state.anchor,
  };
}

// The items an action applies to: the selection in grid order, else the focused item.
export function actionTargets<T extends { id: number }>(items: readonly T[], selection: Selection): T[] {
  if (selection.selected.size > 0) return items.filter((item) => selection.selected.has(item.id));
  const focused = items[indexOfId(items, selection.focused)];
  return focused ? [focused] : [];
}

// The item the window's keys act on when no preview is open: the focused item, unless something
// else is selected; then the focused item only while it is one of them, else the first of them in
// grid order. An item the person just unselected is never the target while others are selected.
export function keyTarget<T extends { id: number }>(items: readonly T[], selection: Selection): T | undefined {
  const focused = items[indexOfId(items, selection.focused)];
  if (selection.selected.size === 0 || (focused && selection.selected.has(focused.id))) return focused;
  return items.find((item) => selection.selected.has(item.id));
}

// What a drop on a collection adds: the dragged tile with the rest of the selection when it is
// selected, the dragged tile alone when it is not; without a tile being dragged, the action
// targets.
export function dropTargets(items: readonly { id: number }[], selection: Selection, dragged: number | null): number[] {
  if (dragged !== null && !selection.selected.has(dragged)) return [dragged];
  return actionTargets(items, selection).map((item) => item.id);
}

// The collection scope's label as the collection is named now (a rename keeps the scope).
export function scopeLabel(scope: Scope, collections: readonly Collection[]): string {
  if (scope.collection == null) return scope.label;
  return collections.find((collection) => collection.id === scope.collection)?.name ?? scope.label;
}

// Stepping the preview wraps from the last item to the first and back.
export function wrapIndex(index: number, step: number, length: number): number {
  return length === 0 ? -1 : (((index + step) % length) + length) % length;
}

// ---- preview zoom ----

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;

export function clampZoom(zoom: number): number {
  if (!Number.isFinite(zoom)) return MIN_ZOOM;
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));
}

// A notch of a mouse wheel arrives as one event of 87 px (WebKitGTK) or 100 px (Chromium), and
// e^(0.006 × that) zoomed 1.7x a notch. One event moves the zoom by at most 30 px' worth (1.2x);
// a touchpad's small steps follow the curve as they come.
export const WHEEL_STEP_PX = 30;

export function wheelZoom(zoom: number, deltaY: number, deltaMode = 0): number {
  const px = deltaMode === 1 ? deltaY * 16 : deltaMode === 2 ? deltaY * 800 : deltaY;
  const step = Math.max(-WHEEL_STEP_PX, Math.min(WHEEL_STEP_PX, px));
  return clampZoom(zoom * Math.exp(-0.006 * step));
}

// A touchpad pinch that arrives as a wheel with Ctrl held (as Chromium sends it): deltaY is
// -100 × ln(scale), so the image follows the fingers.
export function pinchWheelZoom(zoom: number, deltaY: number): number {
  return clampZoom(zoom * Math.exp(-deltaY / 100));
}

// WebKitGTK shows neither TIFF nor HEIC; such previews fall back to the thumbnail.
export function previewSource(item: Pick<SearchItem, "preview" | "path" | "thumbnail">): string {
  const full = item.preview || item.path;
  return /\.(tiff?|hei[cf])$/i.test(full) ? item.thumbnail : full;
}

// ---- Clean Up and Duplicates ----

export const CLEANUP_AGES = [30, 90, 180, 365] as const;

export function ageLabel(days: number): string {
  return days === 365 ? "1 year" : `${days} days`;
}

// Every candidate is selected unless the user excluded it, those beyond the shown tiles included.
export function cleanupSelection(ids: readonly number[], excluded: ReadonlySet<number>): number[] {
  return ids.filter((id) => !excluded.has(id));
}

// Every item of a group but its first (the newest) is a surplus copy.
export function duplicateCopies<T extends { size: number }>(groups: readonly (readonly T[])[]): { copies: T[]; bytes: number } {
  const copies = groups.flatMap((group) => group.slice(1));
  return { copies, bytes: copies.reduce((sum, item) => sum + (Number.isFinite(item.size) ? item.size : 0), 0) };
}
