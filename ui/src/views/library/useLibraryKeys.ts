// The library window's keys: the sidebar, search field, settings and mode shortcuts, Escape's
// steps back, the preview's arrows, the item shortcuts with Ctrl, and the grid's arrows, Space and
// Return. One listener on the window reads the newest state through a ref. The keys that act on
// items act only while the grid is the view shown.

import { useEffect, useRef, type Dispatch, type RefObject, type SetStateAction } from "react";

import type { SearchItem, SearchMode } from "../../shell/types";
import { gridStep, isArrowKey } from "../gridKeys";
import { keyTarget, type Selection } from "./logic";
import { selectedText } from "./useItemActions";
import type { PreviewState } from "./usePreview";
import type { MenuState } from "./useSelection";

// The grid's width when the grid does not say it.
const FALLBACK_COLUMNS = 4;

export interface LibraryKeyState {
  items: SearchItem[];
  // The grid is the view shown (not Clean Up or Duplicates).
  library: boolean;
  selection: Selection;
  // Where the focused item is in the list, -1 when none is focused.
  focusedIndex: number;
  setSelection: Dispatch<SetStateAction<Selection>>;
  preview: PreviewState | null;
  openPreview: (index: number) => void;
  closePreview: () => void;
  stepPreview: (step: -1 | 1) => void;
  menu: MenuState | null;
  setMenu: Dispatch<SetStateAction<MenuState | null>>;
  query: string;
  setQuery: Dispatch<SetStateAction<string>>;
  setMode: Dispatch<SetStateAction<SearchMode>>;
  // While the settings or the tour are shown their own keys apply and these do not.
  settingsOpen: boolean;
  tour: boolean;
  openSettings: () => void;
  toggleSidebar: () => void;
  itemAction: (item: SearchItem, action: string) => void;
  bulkAction: (op: string, value: unknown) => void;
  searchRef: RefObject<HTMLInputElement | null>;
  // The grid, which carries its column count in `data-cols`.
  scrollRef: RefObject<HTMLDivElement | null>;
}

function isField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.closest("input, textarea, select, [contenteditable]:not([contenteditable=false])") !== null;
}

// A control that Space and Return press themselves (a button, a link, a menu entry).
function isControl(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return (
    target.closest("button, a[href], summary, [role=button], [role=menuitem], [role=tab], [role=checkbox], [role=radio], [role=switch]") !==
    null
  );
}

export function useLibraryKeys(state: LibraryKeyState): void {
  const keyState = useRef(state);
  keyState.current = state;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const k = keyState.current;
      if (k.settingsOpen || k.tour) return;
      const mod = event.metaKey || event.ctrlKey;
      const key = event.key;
      const lower = key.length === 1 ? key.toLowerCase() : key;
      const inField = isField(event.target);
      const inSearch = event.target === k.searchRef.current;
      const handled = () => event.preventDefault();

      if (mod && event.altKey && event.code === "KeyS") {
        handled();
        k.toggleSidebar();
        return;
      }
      if (mod && !event.altKey && lower === "f") {
        handled();
        k.closePreview();
        k.searchRef.current?.focus();
        k.searchRef.current?.select();
        return;
      }
      if (mod && key === ",") {
        handled();
        k.openSettings();
        return;
      }
      if (mod && (key === "1" || key === "2" || key === "3")) {
        handled();
        k.setMode((["all", "text", "visual"] as const)[Number(key) - 1]);
        return;
      }
      if (key === "Escape") {
        if (k.preview) k.closePreview();
        else if (k.menu) k.setMenu(null);
        else if (k.selection.selected.size > 0) k.setSelection((s) => ({ ...s, selected: new Set() }));
        else k.setQuery("");
        return;
      }
      if (!k.library) return;
      if (k.preview && !inField && (key === "ArrowLeft" || key === "ArrowRight")) {
        handled();
        k.stepPreview(key === "ArrowLeft" ? -1 : 1);
        return;
      }
      const target = k.preview ? k.preview.item : keyTarget(k.items, k.selection);
      if (mod && !inField) {
        if (lower === "a" && !k.preview) {
          handled();
          k.setSelection((s) => ({ ...s, selected: new Set(k.items.map((item) => item.id)) }));
        } else if (key === "Delete" || key === "Backspace") {
          handled();
          if (event.repeat) return;
          if (k.selection.selected.size > 1) k.bulkAction("trash", null);
          else if (target) k.itemAction(target, "trash");
        } else if (target && lower === "c" && event.shiftKey) {
          handled();
          k.itemAction(target, "copy_markdown");
        } else if (target && lower === "c") {
          // Text selected in the window is copied by the system as usual.
          if (selectedText() !== "") return;
          handled();
          k.itemAction(target, "copy_image");
        } else if (target && lower === "t") {
          handled();
          k.itemAction(target, "copy_text");
        } else if (target && lower === "r") {
          handled();
          k.itemAction(target, "reveal");
        } else if (target && key === "Enter") {
          handled();
          k.itemAction(target, "open");
        }
        return;
      }
      if ((inField && !inSearch) || k.preview) return;
      if (isArrowKey(key) && (!inField || key === "ArrowDown" || key === "ArrowUp")) {
        handled();
        const columns = Number(k.scrollRef.current?.dataset.cols) || FALLBACK_COLUMNS;
        const next = gridStep(key, k.focusedIndex, k.items.length, columns);
        if (next < 0) return;
        const id = k.items[next].id;
        k.setSelection({ selected: new Set([id]), focused: id, anchor: id });
        return;
      }
      // Space and Return on a focused button press that button, as they do anywhere.
      if ((key === " " || key === "Enter") && isControl(event.target)) return;
      if (key === " " && !inField) {
        handled();
        if (k.items.length > 0) k.openPreview(Math.max(0, k.focusedIndex));
        return;
      }
      if (key === "Enter" && !inField && k.focusedIndex >= 0) {
        handled();
        k.openPreview(k.focusedIndex);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
