// What the user does to items: one item's actions (trash, copies, open, reveal), favourites, and
// the bulk operations over the selection, each keeping the grid and the preview in step with the
// answer and saying what happened in a toast.

import { useCallback, type Dispatch, type SetStateAction } from "react";

import { confirmed } from "../../components/confirm";
import { invoke } from "../../shell/transport";
import type { SearchItem } from "../../shell/types";
import { actionTargets, bulkQuestion, bulkToast, NO_SELECTION, type Selection, type View } from "./logic";
import type { PreviewState } from "./usePreview";

// The text the user has selected in the window, empty when none.
export function selectedText(): string {
  return window.getSelection()?.toString() ?? "";
}

const DONE_TOASTS: Readonly<Record<string, string>> = {
  copy_image: "Image copied",
  copy_text: "Text copied",
  copy_markdown: "Markdown copied",
};

export interface ItemActionsInput {
  items: SearchItem[];
  setItems: Dispatch<SetStateAction<SearchItem[]>>;
  selection: Selection;
  setSelection: Dispatch<SetStateAction<Selection>>;
  setPreview: Dispatch<SetStateAction<PreviewState | null>>;
  view: View;
  // Runs the search again keeping the items shown (and so the selection among them).
  refresh: () => void;
  fail: (error: unknown) => void;
  showToast: (text: string) => void;
}

export interface ItemActions {
  itemAction: (item: SearchItem, action: string) => void;
  toggleFavorite: (item: SearchItem) => void;
  // A bulk operation over the given ids, else over the selection (or the focused item).
  bulkAction: (op: string, value: unknown, given?: number[]) => void;
}

export function useItemActions(input: ItemActionsInput): ItemActions {
  const { items, setItems, selection, setSelection, setPreview, view, refresh, fail, showToast } = input;

  // Items that left the library leave the grid, and the preview when it shows one of them.
  const removeFromGrid = useCallback(
    (ids: readonly number[]) => {
      const gone = new Set(ids);
      setItems((list) => list.filter((item) => !gone.has(item.id)));
      setPreview((p) => (p && gone.has(p.item.id) ? null : p));
    },
    [setItems, setPreview],
  );

  const itemAction = useCallback(
    (item: SearchItem, action: string) => {
      if (action === "trash") {
        invoke("image_action", { id: item.id, action, text: null }).then(() => {
          removeFromGrid([item.id]);
          showToast("Moved to Trash");
        }, fail);
        return;
      }
      const chosen = selectedText();
      const text = action === "copy_text" && chosen !== "" ? chosen : null;
      invoke("image_action", { id: item.id, action, text }).then(() => {
        if (DONE_TOASTS[action]) showToast(DONE_TOASTS[action]);
      }, fail);
    },
    [fail, removeFromGrid, showToast],
  );

  const toggleFavorite = useCallback(
    (item: SearchItem) => {
      const value = !item.favorite;
      invoke("set_favorite", { id: item.id, value }).then(() => {
        setItems((list) => list.map((i) => (i.id === item.id ? { ...i, favorite: value } : i)));
        setPreview((p) => (p && p.item.id === item.id ? { ...p, item: { ...p.item, favorite: value } } : p));
      }, fail);
    },
    [fail, setItems, setPreview],
  );

  const bulkAction = useCallback(
    (op: string, value: unknown, given?: number[]) => {
      const ids = given ?? actionTargets(items, selection).map((item) => item.id);
      if (ids.length === 0) return;
      const question = bulkQuestion(op, ids.length);
      if (question && !confirmed(question)) return;
      const inCollection = view.type === "library" && view.scope.collection != null;
      invoke("bulk", { ids, op, value }).then((changed) => {
        showToast(bulkToast(op, Number(changed) || 0));
        if (op === "trash" || op === "archive" || (op === "uncollect" && inCollection)) {
          removeFromGrid(ids);
          setSelection(NO_SELECTION);
        } else {
          refresh();
        }
      }, fail);
    },
    [items, selection, view, fail, showToast, removeFromGrid, setSelection, refresh],
  );

  return { itemAction, toggleFavorite, bulkAction };
}
