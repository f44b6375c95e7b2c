// The grid's selection and its context menu: a click selects (Shift for a range, Ctrl to toggle),
// a right click selects the tile unless it is already selected and opens the menu at the pointer.

import { useCallback, useState, type Dispatch, type MouseEvent, type SetStateAction } from "react";

import type { SearchItem } from "../../shell/types";
import { NO_SELECTION, selectTile, type Selection } from "./logic";

export interface MenuState {
  x: number;
  y: number;
  index: number;
}

export interface SelectionHook {
  selection: Selection;
  setSelection: Dispatch<SetStateAction<Selection>>;
  // Unselects every item; the focus stays.
  unselectAll: () => void;
  menu: MenuState | null;
  setMenu: Dispatch<SetStateAction<MenuState | null>>;
  onSelect: (index: number, event: MouseEvent) => void;
  onContext: (index: number, event: MouseEvent) => void;
}

export function useSelection(items: SearchItem[]): SelectionHook {
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [menu, setMenu] = useState<MenuState | null>(null);

  const unselectAll = useCallback(() => setSelection((s) => ({ ...s, selected: new Set() })), []);
  const onSelect = useCallback(
    (index: number, event: MouseEvent) => {
      setMenu(null);
      const modifier = event.shiftKey ? "range" : event.metaKey || event.ctrlKey ? "toggle" : "none";
      setSelection((s) => selectTile(s, items, index, modifier));
    },
    [items],
  );
  const onContext = useCallback(
    (index: number, event: MouseEvent) => {
      const item = items[index];
      if (!item) return;
      setSelection((s) => (s.selected.has(item.id) ? { ...s, focused: index } : { ...s, selected: new Set([item.id]), focused: index }));
      setMenu({ x: event.clientX, y: event.clientY, index });
    },
    [items],
  );

  return { selection, setSelection, unselectAll, menu, setMenu, onSelect, onContext };
}
