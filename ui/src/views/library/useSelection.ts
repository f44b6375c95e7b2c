// The grid's selection and its context menu: a click selects (Shift for a range, Ctrl to toggle),
// a right click selects the tile unless it is already selected and opens the menu at the pointer.
// The selection, the focus and the menu hold items by id, and an item that leaves the list leaves
// the selection too, so keys and bulk actions never reach an item that is no longer shown.

import { useCallback, useEffect, useMemo, useState, type Dispatch, type MouseEvent, type SetStateAction } from "react";

import type { SearchItem } from "../../shell/types";
import { indexOfId, keepListed, NO_SELECTION, selectTile, type Selection } from "./logic";

export interface MenuState {
  x: number;
  y: number;
  // The id of the item the menu is for.
  id: number;
}

export interface SelectionHook {
  selection: Selection;
  setSelection: Dispatch<SetStateAction<Selection>>;
  // Where the focused item is in the list, -1 when none is focused.
  focusedIndex: number;
  // Unselects every item; the focus stays.
  unselectAll: () => void;
  menu: MenuState | null;
  setMenu: Dispatch<SetStateAction<MenuState | null>>;
  onSelect: (index: number, event: MouseEvent) => void;
  onContext: (index: number, event: MouseEvent) => void;
}

export function useSelection(items: SearchItem[]): SelectionHook {
  const [stored, setSelection] = useState<Selection>(NO_SELECTION);
  const [menu, setMenu] = useState<MenuState | null>(null);

  // What is shown and acted on never holds an item the list no longer has; the stored record
  // follows, so that a later click does not bring a removed item back.
  const selection = useMemo(() => keepListed(stored, items), [stored, items]);
  useEffect(() => {
    if (selection !== stored) setSelection((s) => keepListed(s, items));
  }, [selection, stored, items]);
  const focusedIndex = useMemo(() => indexOfId(items, selection.focused), [items, selection.focused]);

  const unselectAll = useCallback(() => setSelection((s) => ({ ...s, selected: new Set() })), []);
  const onSelect = useCallback(
    (index: number, event: MouseEvent) => {
      setMenu(null);
      const modifier = event.shiftKey ? "range" : event.metaKey || event.ctrlKey ? "toggle" : "none";
      setSelection((s) => selectTile(keepListed(s, items), items, index, modifier));
    },
    [items],
  );
  const onContext = useCallback(
    (index: number, event: MouseEvent) => {
      const item = items[index];
      if (!item) return;
      setSelection((s) => (s.selected.has(item.id) ? { ...s, focused: item.id } : { ...s, selected: new Set([item.id]), focused: item.id }));
      setMenu({ x: event.clientX, y: event.clientY, id: item.id });
    },
    [items],
  );

  return { selection, setSelection, focusedIndex, unselectAll, menu, setMenu, onSelect, onContext };
}
